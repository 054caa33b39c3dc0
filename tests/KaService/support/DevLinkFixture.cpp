/*
 * Runs a CDevLink in the test process on a port the link picks, with `TestLinkHost` answering its
 * host calls from vectors the tests fill. `SetUp` installs the stop event and semaphore globals,
 * writes the certificates, then initializes the link and starts it before reading its port. Tests
 * connect fake firewalls with `Connect` and push updates with `PostAdds`. `TearDown` stops the
 * link, cleans it up and deletes it, in that order.
 */
#include "tests/KaService/support/DevLinkFixture.h"

#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/platform/Paths.h"
#include "common/runtime/qrv_thread_pool.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

using kestrin::test::FakeFirewall;
using kestrin::test::PemPair;
using kestrin::test::TestCerts;

TestLinkHost::TestLinkHost()
{
    m_pool = qrv_thread_pool_construct(&m_alloc, "svc pool", 4, 50, nullptr, nullptr, 0);
}

TestLinkHost::~TestLinkHost()
{
    qrv_thread_pool_destruct(m_pool);
}

int TestLinkHost::GetAllUids(CDevConnection* device)
{
    // Counted when the send starts, so `WaitTableSends` sees the request even if the device stops
    // partway.
    ++m_tableSends;
    std::vector<std::pair<std::string, std::string>> table;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The table is copied under the lock, so the sending below does not hold `m_lock`.
        table = m_table;
    }
    size_t at = 0;
    while (at < table.size() && !device->IsStopSignalled()) {
        CMsgUids* msg = CMsgUids::CreateInstance();
        msg->Init(&m_alloc);
        for (; at < table.size(); ++at) {
            // A nonzero result means the message is full; `at` is not advanced, so that entry
            // starts the next message.
            if (msg->AddEntry(table[at].first.c_str(), table[at].second.c_str(), 1, 60, 1, 1) != 0)
                break;
        }
        msg->Compose();
        device->WriteMsg(msg->GetMsg());
        msg->Release();
    }
    return 0;
}

void TestLinkHost::DeleteMapping(const char* address, const char* name)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_deleted.emplace_back(address, name);
}

void DevLinkTest::SetUp()
{
    // Created once and released on purpose, so the globals stay valid across every test in the
    // process.
    static kestrin::Event* stop = kestrin::Event::Create(true, false).release();
    static kestrin::Semaphore* deviceStop = kestrin::Semaphore::Create(0, DEV_MAX_CONNECTIONS).release();
    g_evStop = stop;
    g_smDeviceStop = deviceStop;
    const TestCerts& certs = TestCerts::Shared();
    m_dir.Write("ca-cert.pem", certs.ServerChainWithKey());
    const std::string trust = kestrin::GetSystemDir() + "trust/";
    ASSERT_EQ(kestrin::MakeDirs(trust), 0);
    m_dir.Write("system/trust/ca.pem", certs.ca.cert);

    m_link = CDevLink::CreateInstance();
    ASSERT_NE(m_link, nullptr);
    ASSERT_EQ(m_link->Init(), 0);
    m_link->SetHost(&m_host);
    // A port of "0" lets the link choose a free port, which is read back below.
    m_link->m_portOverride = "0";
    ASSERT_EQ(m_link->Start(), 0);
    m_port = m_link->GetListeningPort();
    ASSERT_GT(m_port, 0);
}

void DevLinkTest::TearDown()
{
    if (m_link != nullptr) {
        m_link->Stop();
        m_link->Cleanup();
        delete m_link;
    }
}

std::unique_ptr<FakeFirewall> DevLinkTest::Connect(const PemPair* cert, bool asConsole)
{
    auto fw = std::make_unique<FakeFirewall>();
    if (!fw->Connect("127.0.0.1", m_port, cert, TestCerts::Shared().ca.cert, 0, 0, asConsole ? "" : "127.0.0.2"))
        return nullptr;
    return fw;
}

int DevLinkTest::PostAdds(const std::vector<std::pair<std::string, std::string>>& adds, bool isAdd)
{
    CMsgUids* msg = CMsgUids::CreateInstance();
    msg->Init(&m_host.m_alloc);
    for (const auto& [ip, user] : adds)
        msg->AddEntry(ip.c_str(), user.c_str(), 1, 60, isAdd ? 1 : 0, 1);
    msg->Compose();
    // A full server queue leaves the message here: it is posted again, as the change pass does.
    int rc;
    // A return of -1 means the server queue was full and the message stays with the caller, so it
    // is posted again every millisecond.
    while ((rc = m_link->SendUids(msg)) == -1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rc;
}

bool DevLinkTest::WaitTableSends(int count)
{
    // Polls at most 3000 times 10 ms, about 30 s.
    for (int i = 0; i < 3000 && m_host.m_tableSends.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_host.m_tableSends.load() >= count;
}
