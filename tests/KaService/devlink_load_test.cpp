// Load on the firewall link: many firewalls at once receive every change in order, and one
// that stops reading (its writes blocked) stalls nobody else.
#include "KaService/MappingTable/MsgUids.h"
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
    // One firewall asks for a table far larger than the socket buffers can hold and then never
    // reads again: its table job blocks in a write holding the connection's write lock, and its
    // connection thread blocks behind it as soon as an update is due.
    constexpr size_t kStalledTable = 40000;
    for (size_t k = 0; k < kStalledTable; ++k)
        m_host.m_table.emplace_back("10.9." + std::to_string(k / 256 % 256) + "." + std::to_string(k % 256),
                                    "corp\\stalled" + std::to_string(k));
    {
        CMsgUids* probe = CMsgUids::CreateInstance();
        probe->Init(&m_host.m_alloc);
        for (int k = 0; k < kPerMessage; ++k)
            probe->AddEntry(m_host.m_table[k].first.c_str(), m_host.m_table[k].second.c_str(), 1, 60, 1, 1);
        ASSERT_EQ(probe->Compose(), 0);
        const qrv_user_msg* m = probe->GetMsg();
        const size_t tableBytes = (QRV_USER_MSG_HDR_SIZE + m->msg_len + m->body_len) * (kStalledTable / kPerMessage);
        probe->Release();
        // The agent asks for 1 MiB send buffers, which the kernel doubles; the peer's receive
        // buffer is small.
        ASSERT_GT(tableBytes, 2u * (2u << 20));
    }
    auto stalled = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(stalled);
    int small = 4096;
    setsockopt(stalled->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(stalled->Handshake());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> hold(m_host.m_lock);
        m_host.m_table.clear();  // the other firewalls' tables are empty
    }

    std::vector<std::unique_ptr<FakeFirewall>> fws;
    for (int i = 0; i < kFirewalls; ++i) {
        auto fw = Connect(&TestCerts::Shared().client);
        ASSERT_TRUE(fw) << i;
        ASSERT_TRUE(fw->Handshake()) << i;
        fws.push_back(std::move(fw));
    }
    // Every connection is ready once its (empty) table job ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<std::vector<std::string>> received(kFirewalls);
    std::vector<std::thread> readers;
    for (int i = 0; i < kFirewalls; ++i) {
        readers.emplace_back([&, i] {
            while (static_cast<int>(received[i].size()) < kChanges) {
                auto msg = fws[i]->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 120000);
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
