// Load on the firewall link: many firewalls at once receive every change in order, and one
// that stops reading stalls nobody else.
#include "tests/KaService/support/DevLinkFixture.h"

#include <sys/socket.h>

#include <thread>

using kestrin::test::FakeFirewall;
using kestrin::test::TestCerts;

TEST_F(DevLinkTest, HundredFirewallsReceiveEveryChangeInOrder)
{
    constexpr int kFirewalls = 100;
    constexpr int kChanges = 10000;
    constexpr int kPerMessage = 31;
    std::vector<std::unique_ptr<FakeFirewall>> fws;
    for (int i = 0; i < kFirewalls; ++i) {
        auto fw = Connect(&TestCerts::Shared().client);
        ASSERT_TRUE(fw) << i;
        ASSERT_TRUE(fw->Handshake()) << i;
        fws.push_back(std::move(fw));
    }
    // One more that asks for the table and then never reads again.
    auto stalled = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(stalled);
    int small = 4096;
    setsockopt(stalled->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(stalled->Handshake());
    // Every connection is ready once its (empty) table job ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<std::vector<std::string>> received(kFirewalls);
    std::vector<std::thread> readers;
    for (int i = 0; i < kFirewalls; ++i) {
        readers.emplace_back([&, i] {
            while (static_cast<int>(received[i].size()) < kChanges) {
                auto msg = fws[i]->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 30000);
                if (!msg)
                    return;
                for (const auto& e : kestrin::test::ParseUidEntries(*msg))
                    received[i].push_back(e.ip);
            }
        });
    }
    std::vector<std::string> expected;
    for (int k = 0; k < kChanges; ++k)
        expected.push_back("10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256));
    for (int at = 0; at < kChanges; at += kPerMessage) {
        std::vector<std::pair<std::string, std::string>> adds;
        for (int k = at; k < std::min(kChanges, at + kPerMessage); ++k)
            adds.emplace_back(expected[k], "corp\\u" + std::to_string(k));
        ASSERT_EQ(PostAdds(adds), 0);
    }
    for (auto& t : readers)
        t.join();
    for (int i = 0; i < kFirewalls; ++i)
        ASSERT_EQ(received[i], expected) << "firewall " << i;
}
