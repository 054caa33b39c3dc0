#pragma once
// A running firewall link on a free loopback port over a temporary install folder: the server
// certificate in "ca-cert.pem", the test CA in the trust folder, a host with a small mapping
// table, and fake firewalls to talk to it.
#include "KaService/DevLink/DevLink.h"
#include "KaService/DevLink/DeviceThread.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/peers/FakeFirewall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct qrv_thread_pool;

// The rest of the agent as the tests script it.
class TestLinkHost : public CDevLinkHost {
public:
    TestLinkHost();
    ~TestLinkHost() override;

    std::string GetDefaultCertFingerprint() override { return m_defaultFingerprint; }
    uint32_t GetSendInterval() override { return m_sendInterval; }
    qrv_thread_pool* GetSvcPool() override { return m_pool; }
    qrv_alloc_stats* GetAllocStats() override { return &m_alloc; }
    // Writes the table in update messages of at most 31 entries.
    int GetAllUids(CDevConnection* device) override;
    void DeleteMapping(const char* address, const char* name) override;
    void GetDomainPairs(std::vector<std::pair<std::string, std::string>>& out) override { out = m_domains; }
    bool XmlApiRunning() override { return m_xmlApi.load(); }
    std::string XmlApiHipReportDir() override { return m_hipDir; }

    std::mutex m_lock;  // guards m_table and m_deleted
    std::vector<std::pair<std::string, std::string>> m_table;  // address, user
    std::vector<std::pair<std::string, std::string>> m_deleted;
    std::vector<std::pair<std::string, std::string>> m_domains;
    std::string m_defaultFingerprint;
    std::atomic<uint32_t> m_sendInterval{10};
    std::atomic<bool> m_xmlApi{false};    // the XML API files follow the table
    std::string m_hipDir;                 // the HIP-report folder sent with them; set before connecting
    std::atomic<int> m_tableSends{0};     // full-table sends started
    qrv_alloc_stats m_alloc{};
    qrv_thread_pool* m_pool = nullptr;
};

class DevLinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A connected fake firewall (from 127.0.0.2; the console connects from 127.0.0.1).
    std::unique_ptr<kestrin::test::FakeFirewall> Connect(const kestrin::test::PemPair* cert,
                                                         bool asConsole = false);
    // Posts one update message with the given user adds (or deletes), again while the server
    // queue is full.
    int PostAdds(const std::vector<std::pair<std::string, std::string>>& adds, bool isAdd = true);
    // Waits until the connection asked for the table (its table send has started).
    bool WaitTableSends(int count);

    KaTestDir m_dir;
    TestLinkHost m_host;
    CDevLink* m_link = nullptr;
    int m_port = 0;
};
