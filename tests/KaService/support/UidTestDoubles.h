#pragma once
// Test doubles for the mapping table's neighbours: a firewall link that records what is posted
// to it, a connection that records what is written to it, fake monitors and XML API, and a
// reader of update-message bodies.
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Service/Neighbours.h"
#include "common/platform/DcLocator.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One entry of an ip_users body, with the list it stood in.
struct UidEntry {
    std::string list;  // add_list, del_list, machine_add_list, machine_del_list
    std::string ip;
    std::string user;
    std::string primary;  // primary_user_name, empty when absent
    std::string timestamp;
    std::string timeout;  // empty when the element is absent
    bool hasTimeout = false;
};

// Reads an ip_users XML body into its entries in document order; the list elements' order is
// returned in listOrder when given.
std::vector<UidEntry> ParseUidBody(const std::string& body, std::vector<std::string>* listOrder = nullptr);

// A written or posted update message.
struct UidMessage {
    uint32_t op = 0;
    uint32_t cmd = 0;
    uint32_t status = 0;
    uint32_t isXml = 0;
    std::string body;
    std::vector<UidEntry> entries;
};

// Records the body of every posted update message and every domain pair, then releases them.
class RecordingDevLink : public CDevLinkPost {
public:
    RecordingDevLink() { g_pDevLinkPost = this; }
    ~RecordingDevLink() { g_pDevLinkPost = nullptr; }

    int SendUids(CMsgUids* msg) override;
    int SendServerStatus(CStrPairUpdate* pair) override;
    int SendSourceStatus(CStrPairUpdate* pair) override;
    int SendDomainMap(CStrPairUpdate* pair) override;

    std::mutex lock;
    // Update posts still to refuse as a full queue would (the message stays the caller's).
    std::atomic<int> refuse{0};
    std::vector<UidMessage> messages;
    std::vector<std::pair<std::string, std::string>> domainPairs;
    std::vector<std::pair<std::string, std::string>> serverStatuses;  // name, status
    std::vector<std::pair<std::string, std::string>> sourceStatuses;  // VM source name, status
};

// A connection that records every message written to it.
class RecordingConnection : public CDevConnection {
public:
    bool IsStopSignalled() override { return stop.load(); }
    int GetSlot() const override { return 7; }
    const char* GetPeerAddress() const override { return "127.0.0.1"; }
    const char* GetPeerPort() const override { return "5007"; }
    int WriteMsg(qrv_user_msg* msg) override;

    std::atomic<bool> stop{false};
    // Set stop after this many writes (0: never).
    size_t stopAfterWrites = 0;
    std::vector<UidMessage> messages;
};

// Records the addresses the table asks to probe.
class FakeAD : public CKaADIf {
public:
    FakeAD() { g_pAD = this; }
    ~FakeAD() override { g_pAD = nullptr; }
    void ProbeIp(const char* address) override { probed.emplace_back(address); }
    std::vector<std::string> probed;
};

// Records the removals the table reports to the eDirectory monitor.
class FakeEdir : public CKaEdirIf {
public:
    FakeEdir() { g_pEdir = this; }
    ~FakeEdir() override { g_pEdir = nullptr; }
    void RemoveUser(const char* address, const char* name) override
    {
        removed.emplace_back(address, name);
    }
    std::vector<std::pair<std::string, std::string>> removed;
};

// An XML API whose HIP reports live in a folder of the test; records the reports handed to it.
class FakeXmlApi : public COpenLdapIf {
public:
    explicit FakeXmlApi(std::string dir) : m_dir(std::move(dir)) { g_pOpenLdap = this; }
    ~FakeXmlApi() override { g_pOpenLdap = nullptr; }
    std::string GetHipReportsDir() const override { return m_dir; }
    void HipReportProc(qrv_obj* hipReport, const char* user, const char* address) override;
    std::vector<std::pair<std::string, std::string>> reports;  // user, address

private:
    std::string m_dir;
};

// A domain-controller locator with a fixed answer per domain; counts its lookups.
class FakeDcLocator : public kestrin::IDcLocator {
public:
    FakeDcLocator() { kestrin::SetDcLocator(this); }
    ~FakeDcLocator() override { kestrin::SetDcLocator(nullptr); }
    uint32_t DsGetDcName(const std::string& domain, unsigned flags, kestrin::DcInfo& out) override;
    std::map<std::string, std::string> flatNames;  // domain -> flat name
    std::map<std::string, int> lookups;
};
