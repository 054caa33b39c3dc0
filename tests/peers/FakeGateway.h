#pragma once
// A test gateway: the client side of the device-management service's gateway link. It is the
// fake firewall speaking the service's framed messages (its op and cmd tables and limits).
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/peers/FakeFirewall.h"

#include <string>
#include <vector>

namespace kestrin::test {

class FakeGateway : public FakeFirewall {
public:
    FakeGateway() { UseProfile(&qrv_user_msg_mdm_profile); }
};

// One entry of a reply devices message.
struct GwDeviceEntry {
    std::string udid;
    std::string user;
    std::string name;
    std::string type;
};

// The entries of a reply devices message's body (devices > add_list > entry), in order.
inline std::vector<GwDeviceEntry> ParseDeviceEntries(const FwMessage& msg)
{
    std::vector<GwDeviceEntry> out;
    qrv_objdb* db = msg.BodyDb();
    qrv_obj* root = db != nullptr ? qrv_objdb_get_root_obj(db) : nullptr;
    qrv_obj* list = root != nullptr ? qrv_obj_find_tag(root, "add_list") : nullptr;
    if (list == nullptr)
        return out;
    auto text = [](qrv_obj* entry, const char* name) {
        qrv_obj* child = qrv_obj_find_tag(entry, name);
        const char* value = child != nullptr ? qrv_obj_get_value(child) : nullptr;
        return std::string(value != nullptr ? value : "");
    };
    qrv_obj_iter* it = qrv_obj_iter_construct(list);
    qrv_obj* entry = nullptr;
    while (it != nullptr && qrv_obj_iter_find(it, "entry", &entry) == 0)
        out.push_back(GwDeviceEntry{text(entry, "udid"), text(entry, "user"), text(entry, "name"), text(entry, "type")});
    if (it != nullptr)
        qrv_obj_iter_destruct(it);
    return out;
}

// The text of an element of a post hip_info's body (mobile-id, cksum, last-checkin-time,
// action), "" when it has none.
inline std::string HipInfoValue(const FwMessage& msg, const std::string& name)
{
    const std::string body = msg.Body();
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 2;
    return body.substr(from, body.find("</" + name + ">", from) - from);
}

}  // namespace kestrin::test
