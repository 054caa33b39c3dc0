#pragma once
// What the firewall link asks of the rest of the agent: the service object's fingerprints,
// pool and send interval, the mapping table, the domain table, the credential filters, the
// group queries, the XML API server's files and the monitors' status refresh.
//
// The service object (or whoever starts the link) derives from CDevLinkHost and hands it to
// CDevLink::SetHost before Start. Every operation has a default that answers as an absent
// service does: no fingerprints, no mappings, no domains, no filters, no group queries, no
// XML API server, no LDAP search, no NTLM relay. Calls come from the link's threads and from
// pool workers, so an implementation guards what it reads with the owner's locks.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CDevConnection;
namespace kestrin {
class Event;
}
struct qrv_thread_pool;
struct qrv_alloc_stats;
struct qrv_user_msg;

// One running group query as the status reply lists it.
struct KaGroupQueryInfo {
    std::string m_id;
    std::string m_name;
    uint32_t m_state = 0;  // 1 IDLE, 2 ACTING, 3 ERROR
    std::string m_message;
    std::string m_resultDigest;
    uint32_t m_lastStart = 0;
    uint32_t m_lastFinish = 0;
};

// One credential filter as the status and bloomfilter replies report it.
struct KaCredFilterInfo {
    bool m_enabled = false;     // credential detection is configured on
    uint32_t m_users = 0;       // patterns in the filter
    std::string m_md5;          // 32 lower-case hexadecimal digits
    std::string m_base64;       // filled only when asked for
};

class CDevLinkHost {
public:
    virtual ~CDevLinkHost() = default;

    // SHA-256 fingerprints of "QRVClientDefaultCert.pem" and "QRVClientRootCA.pem" (64
    // upper-case hexadecimal digits), empty when absent. They do not change while the link runs.
    virtual std::string GetDefaultCertFingerprint() { return std::string(); }
    virtual std::string GetRootCaFingerprint() { return std::string(); }
    // The service's send interval in milliseconds (10 to 200).
    virtual uint32_t GetSendInterval() { return 100; }
    // The pool that runs full-table sends ("svc pool"); null sends the table on the calling
    // thread's own job-less path (no pool: the request is refused with its Error line).
    virtual qrv_thread_pool* GetSvcPool() { return nullptr; }
    // Statistics that the link's messages count into (null: none).
    virtual qrv_alloc_stats* GetAllocStats() { return nullptr; }

    // Writes the whole mapping table to the connection, stopping when its stop event is set.
    virtual int GetAllUids(CDevConnection* device)
    {
        (void)device;
        return 0;
    }
    // Writes the mappings of the given addresses to the connection.
    virtual void GetQueryUids(const std::vector<std::string>& members, CDevConnection* device)
    {
        (void)members;
        (void)device;
    }
    // Deletes the mapping of the address for the name, whatever source made it.
    virtual void DeleteMapping(const char* address, const char* name)
    {
        (void)address;
        (void)name;
    }

    // The table of DNS domain names and their NetBIOS names, copied under its lock.
    virtual void GetDomainPairs(std::vector<std::pair<std::string, std::string>>& out) { out.clear(); }
    // The running group queries, copied under the group-query lock.
    virtual void GetGroupQueries(std::vector<KaGroupQueryInfo>& out) { out.clear(); }
    // Filter 0 (credential version 1.0) or 1 (1.1), read under the filters' lock; withBase64
    // also fills its Base64 form.
    virtual void GetCredFilter(int filter, bool withBase64, KaCredFilterInfo& out)
    {
        (void)filter;
        (void)withBase64;
        out = KaCredFilterInfo();
    }
    // The ignore-user lists as text.
    virtual void GetIgnoreUserText(std::string& out) { out.clear(); }
    // Sets the status-refresh flags of the monitors and the XML API server that exist.
    virtual void RefreshStatuses() {}

    // The XML API server: whether it runs; saves its registered addresses when they changed;
    // its dynamic-group and HIP-report folders.
    virtual bool XmlApiRunning() { return false; }
    virtual void XmlApiSaveRegisteredIps() {}
    virtual std::string XmlApiDynGroupDir() { return std::string(); }
    virtual std::string XmlApiHipReportDir() { return std::string(); }

    // Group mapping. set and clear group_query send no reply. get group and get group_users
    // fill the reply completely and return a hold that the link gives back with
    // ReleaseGroupQuery after sending (null: nothing held). The default knows no query.
    virtual void GroupQuerySet(qrv_user_msg* request, int slot)
    {
        (void)request;
        (void)slot;
    }
    virtual void GroupQueryClear(qrv_user_msg* request, int slot)
    {
        (void)request;
        (void)slot;
    }
    virtual void* GroupQueryGet(uint32_t cmd, qrv_user_msg* request, qrv_user_msg* reply, int slot);
    virtual void ReleaseGroupQuery(void* hold) { (void)hold; }
    // Runs an LDAP search for get ldap_search into the reply: 0 ready to send, -1 nothing to send.
    // stop: the connection's stop event; once set, the search ends within a fraction of a second.
    virtual int LdapProxySearch(qrv_user_msg* request, qrv_user_msg* reply, int slot, const kestrin::Event* stop)
    {
        (void)request;
        (void)reply;
        (void)slot;
        (void)stop;
        return -1;
    }
    // Relays one NTLM message (get ntlm, raw body) of the connection in slot into the reply:
    // 0 ready to send, -1 nothing to send.
    virtual int NtlmRelay(qrv_user_msg* request, qrv_user_msg* reply, int slot)
    {
        (void)request;
        (void)reply;
        (void)slot;
        return -1;
    }
    // The connection in slot has ended and its slot is about to be freed (listening thread).
    virtual void ConnectionEnded(int slot) { (void)slot; }
};
