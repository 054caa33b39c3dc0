#pragma once
// A scripted LDAP server for tests, built on liblber: it answers simple binds and searches from
// a table of rules, and can do what a real directory server rarely does on demand: return
// ranged attributes ("member;range=0-1499"), fail in the middle of paging, stall, or answer
// with malformed bytes. Listens on a loopback port of its own; one thread per connection.
#include "KaService/GroupMapping/qrv_ldap_entry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct berelement BerElement;

namespace kestrin::test {

// How one kind of search request is answered.
struct ScriptedRule {
    std::string base;       // the request's base DN (ASCII case ignored); empty: any base
    std::string askedAttr;  // only requests that ask for this attribute; empty: any request
    std::vector<qrv_ldap_mem_entry> entries;
    int resultCode = 0;     // the result code that ends the search
    // With the paged results control, the entries go out in pages of the requested size; the
    // page numbered failPage (from 1) ends with failCode instead of a next page.
    uint32_t failPage = 0;
    int failCode = 0;
    bool stall = false;     // read the request and never answer it
    // Paged answers that never end, as a broken or hostile server sends them: repeatCookie
    // answers every page with the first page's entries and the same cookie ("again");
    // endlessPages goes on with a new cookie after the last entry, with pages that hold none.
    bool repeatCookie = false;
    bool endlessPages = false;
    // Paging as Samba's AD DC does it: the same cookie on every page of the search, the place
    // kept by the server for the connection; only the last page ends with an empty cookie.
    bool sameCookie = false;
    // The connection is closed right after this search's answer (an idle time-out, a restart
    // or a load balancer between two requests): the next request needs a new connection.
    bool closeAfterAnswer = false;
    // Bytes sent in place of an answer (given the request's message id); the connection is
    // closed afterwards when closeAfterRaw is set.
    std::function<std::string(int msgid)> raw;
    bool closeAfterRaw = false;
};

class ScriptedLdap {
public:
    // Listens on 127.0.0.1 on a free port. Binds succeed with any DN and `password`.
    explicit ScriptedLdap(std::vector<ScriptedRule> rules, std::string password = "Bind-Pass1");
    // A server that accepts connections and then says nothing: it reads what it is sent (a TLS
    // hello, a bind, a StartTLS request) and never answers, as a hung directory does.
    static std::unique_ptr<ScriptedLdap> Silent();
    // Closes the listening socket and every connection, then joins the threads.
    ~ScriptedLdap();
    ScriptedLdap(const ScriptedLdap&) = delete;
    ScriptedLdap& operator=(const ScriptedLdap&) = delete;

    uint16_t Port() const { return m_port; }
    uint32_t Searches() const { return m_searches.load(); }
    uint32_t Abandons() const { return m_abandons.load(); }
    uint32_t PagedSearches() const { return m_paged.load(); }  // searches with a paging control
    uint32_t Connections() const { return m_accepted.load(); }
    uint32_t Binds() const { return m_binds.load(); }
    // Stops accepting connections, as a server that hangs or a firewall that drops packets:
    // connections already made stay; a new connect gets no answer at all (its SYN is dropped
    // once the listening socket's queue is full, which this fills).
    void StopAccepting();

    // One encoded LDAP message: an entry, and a search result with an optional paging cookie.
    static std::string EncodeEntry(int msgid, const qrv_ldap_mem_entry& entry);
    static std::string EncodeDone(int msgid, int code, const std::string* cookie = nullptr);
    // The bytes of a message built with ber_printf; frees the element.
    static std::string Flatten(BerElement* ber);

private:
    void AcceptLoop();
    void Serve(int fd);
    const ScriptedRule* Match(const std::string& base, const std::vector<std::string>& attrs) const;

    std::vector<ScriptedRule> m_rules;
    std::string m_password;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint32_t> m_searches{0};
    std::atomic<uint32_t> m_abandons{0};
    std::atomic<uint32_t> m_paged{0};
    std::atomic<uint32_t> m_accepted{0};
    std::atomic<uint32_t> m_binds{0};
    std::atomic<bool> m_holding{false};
    std::vector<int> m_fillers;  // StopAccepting's own connections (caller's thread)
    bool m_silent = false;
    std::thread m_acceptThread;
    // Guards m_conns and m_connThreads; taken by the accept thread and the destructor only.
    std::mutex m_lock;
    std::vector<int> m_conns;
    std::vector<std::thread> m_connThreads;
};

}  // namespace kestrin::test
