#pragma once
// A test gateway: the client side of the device-management service's gateway link. It is the
// fake firewall speaking the service's framed messages (its op and cmd tables and limits).
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/peers/FakeFirewall.h"

namespace kestrin::test {

class FakeGateway : public FakeFirewall {
public:
    FakeGateway() { UseProfile(&qrv_user_msg_mdm_profile); }
};

}  // namespace kestrin::test
