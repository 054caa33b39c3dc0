#pragma once
// One eDirectory server of the eDirectory monitor and its "Edir Client thread": it connects and
// binds through the LDAP access layer (KaService/GroupMapping/qrv_ldap.h), makes a full search
// of the configured base, then at every eDirectory interval an incremental search for the
// entries modified since the newest modifyTimestamp seen (minus 10 seconds), and hands each
// entry's login name, addresses and login time to KaEdirAddUser. Six failed searches in a row,
// or one that finds the server gone, drop the connection (the status shows it); it is made
// again (connect and bind bounded and stoppable) and the next search is a full one.
//
// Threads: the client thread uses every member; the monitor's timer thread only posts the
// status (m_status under m_statusLock). m_evStop stops the thread, also inside a search.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKaEdir;
namespace kestrin {
class CConfigServer;
}

// Settings of the "edirectory" and "server-monitor" sections as the clients use them, read
// once when the clients are made; empty texts take the section's defaults.
struct KaEdirSettings {
    std::string m_baseDn;
    std::string m_bindDn;
    std::string m_protectedPassword;  // the bind password's protected text
    std::string m_filter;
    std::string m_nameAttr;
    std::string m_addrAttr;
    std::string m_timeAttr;
    std::string m_domainPrefix;
    bool m_useSsl = true;
    uint32_t m_intervalMs = 30000;
};

struct KaEdirClient {
    CKaEdir* m_edir = nullptr;
    const KaEdirSettings* m_settings = nullptr;  // the monitor's; outlives the client

    std::unique_ptr<kestrin::Thread> m_thread;
    std::atomic<uint32_t> m_threadId{0};
    std::unique_ptr<kestrin::Event> m_evStop;  // manual reset: a stop is final
    uint32_t m_index = 0;                      // position in the configuration's server list

    uint32_t m_firstSearch = 1;  // the next search is a full one
    std::string m_strTime;       // newest modifyTimestamp seen; kept across reconnections

    kestrin::CriticalSection m_statusLock;  // guards m_status: status changes and posts
    std::string m_status;

    // From the server entry.
    std::string m_name;
    std::string m_address;
    std::string m_port;

    qrv_ldap_server m_server{};  // m_host points into m_address
    qrv_ldap_bind_info m_bind{}; // TLS choice; DN and password are set per bind only
    qrv_ldap* m_ldap = nullptr;  // the connection; null when there is none

    KaEdirClient() = default;
    ~KaEdirClient();  // frees the connection
    KaEdirClient(const KaEdirClient&) = delete;
    KaEdirClient& operator=(const KaEdirClient&) = delete;

    // Sets the status text and posts it when asked to.
    void SetStatus(const std::string& status, bool post);
};

// Seconds a connect may take, and the wait for a bind's answer.
constexpr time_t KA_EDIR_CONNECT_TIMEOUT = 1;
constexpr time_t KA_EDIR_BIND_TIMEOUT = 5;
// Milliseconds between two attempts of the connect loop.
constexpr uint32_t KA_EDIR_RECONNECT_MS = 10000;
// Searches in a row that may fail before the connection is made again.
constexpr int KA_EDIR_SEARCH_ATTEMPTS = 6;

// Reads the settings from the loaded configuration.
void KaEdirReadSettings(KaEdirSettings* out);

// Copies the server entry into the client and prepares its server description: port 0 (also
// an empty or non-numeric text) means 636 with SSL and 389 without. 0, or -1 when the address
// is no host name or address.
int KaEdirLdapInit(KaEdirClient* client, const kestrin::CConfigServer& server);
// Connects (1 s) and binds. 0 when connected and bound, else a negative qrv_ldap_rc. With
// report set a failure is logged at Warn and posted as the status "Connecting (<reason>)".
int KaEdirConnect(KaEdirClient* client, bool report);
// Whether the client has no session: never made, dropped, or closed by a search that found
// the server gone (the LDAP layer never lets libldap connect again on its own).
bool KaEdirConnectionLost(const KaEdirClient* client);
// Connects until it succeeds, every 10 s; only the first failure is reported. 0 connected,
// -1 stopped.
int KaEdirConnectLoop(KaEdirClient* client);
// Posts the client's status. The firewall link's result, or -1.
int KaEdirPostStatus(KaEdirClient* client);
// One search (full or incremental). 0 searched (or skipped: no usable bound), 1 stopped while
// waiting, negative when the search failed.
int KaEdirSearch(KaEdirClient* client);

// What one directory entry holds for the monitor.
struct KaEdirEntryValues {
    std::vector<uint32_t> m_addrs;  // non-zero IPv4 addresses, directory byte order
    std::string m_loginTime;
    std::string m_name;             // with the domain prefix when one is configured
    std::string m_modifyTime;       // a usable modifyTimestamp, or empty
};
// Reads the entry's attributes (names compared ignoring case). 0, or -1 when the entry is to be
// skipped: a login time or modifyTimestamp that is not exactly one value (logged).
int KaEdirReadEntry(const KaEdirSettings& settings, const qrv_ldap_entry* entry,
                    uint32_t entryNo, uint32_t serverIndex, const char* serverName,
                    KaEdirEntryValues* out);

// Thread body.
void KaEdirClientThread(KaEdirClient* client);
