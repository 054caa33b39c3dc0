// The firewall link of the real KaService program, driven by fake firewalls over TLS.
#include "tests/KaService/support/AgentProcess.h"

#include <gtest/gtest.h>

using namespace kestrin::test;

namespace {

TEST(E2eFirewall, TrustedFirewallGetsItsStatusReply)
{
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS));
    auto status = fw->ReadUntil(QRV_USER_MSG_CMD_STATUS);
    ASSERT_NE(status, nullptr) << agent.Why();
    EXPECT_TRUE(status->Success());
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

}  // namespace
