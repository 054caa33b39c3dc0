/*
 * Serves LDAP over loopback TCP for tests. The constructor binds a listening socket and starts an
 * accept thread, which gives each accepted socket its own Serve thread. Serve reads BER messages
 * with liblber and answers binds by comparing the credential with m_password. It answers searches
 * from the first matching ScriptedRule, with EncodeEntry and EncodeDone building the replies and
 * Flatten releasing their elements. Counters are atomics read from the test's thread. m_conns and
 * m_connThreads are filled under m_lock by the accept thread, and the destructor reads them only
 * after joining that thread.
 */
#include "tests/peers/ScriptedLdap.h"

#include <arpa/inet.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace kestrin::test {

namespace {

// Forwards to the class's Flatten, so the helpers below share its ownership rule: the element is
// freed in every case.
std::string Flatten(BerElement* ber)
{
    return ScriptedLdap::Flatten(ber);
}

// A result with an empty matched DN and message: message id, then the op-tagged sequence of
// enumerated code and two strings. Bind replies and the extended-request refusal use it.
std::string Simple(int msgid, ber_tag_t op, int code)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess}}", static_cast<ber_int_t>(msgid), op, static_cast<ber_int_t>(code), "", "");
    return Flatten(ber);
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE. A false return makes callers drop the connection.
bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The parts of a search that Match and the paging logic read. paged stays false unless a
// paged-results control with a decodable value was found.
struct SearchRequest {
    std::string base;
    std::vector<std::string> attrs;
    bool paged = false;
    ber_int_t pageSize = 0;
    std::string cookie;
};

// Reads a search body starting at its op tag. The 'm' scans point into the element's buffer, so
// req copies them before the element is freed. A missing or unknown control is not an error.
bool ParseSearch(BerElement* ber, SearchRequest* req)
{
    struct berval base = {0, nullptr};
    ber_int_t scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0, typesOnly = 0;
    // Opens the request sequence and leaves it open, so the filter and attribute list can be read
    // next.
    if (ber_scanf(ber, "{meeiib", &base, &scope, &deref, &sizeLimit, &timeLimit, &typesOnly) == LBER_ERROR)
        return false;
    // bv_val may be null for an empty base; the empty literal keeps assign valid with length 0.
    req->base.assign(base.bv_val ? base.bv_val : "", base.bv_len);
    struct berval filter;
    // The filter is skipped whole, whatever its form, because no rule looks at it.
    if (ber_skip_element(ber, &filter) == LBER_DEFAULT)
        return false;
    ber_len_t len = 0;
    char* last = nullptr;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        struct berval a;
        if (ber_scanf(ber, "m", &a) == LBER_ERROR)
            return false;
        req->attrs.emplace_back(a.bv_val, a.bv_len);
    }
    if (ber_peek_tag(ber, &len) != LDAP_TAG_CONTROLS)
        return true;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        struct berval oid = {0, nullptr}, value = {0, nullptr};
        if (ber_scanf(ber, "{m", &oid) == LBER_ERROR)
            return false;
        if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) {
            ber_int_t crit;
            ber_scanf(ber, "b", &crit);
        }
        if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING)
            ber_scanf(ber, "m", &value);
        // Only a paged-results control that has a value is decoded; any other control is read past
        // and ignored.
        if (std::string(oid.bv_val, oid.bv_len) != LDAP_CONTROL_PAGEDRESULTS || !value.bv_val)
            continue;
        // The control value is itself BER, a sequence of page size and cookie. The cookie points
        // into v's buffer, so it is copied before v is freed.
        BerElement* v = ber_init(&value);
        struct berval cookie = {0, nullptr};
        if (v && ber_scanf(v, "{im}", &req->pageSize, &cookie) != LBER_ERROR) {
            req->paged = true;
            req->cookie.assign(cookie.bv_val ? cookie.bv_val : "", cookie.bv_len);
        }
        if (v)
            ber_free(v, 1);
    }
    return true;
}

}  // namespace

// Copies the flattened bytes, then frees the berval and the element, buffer included. A failed
// flatten gives an empty string, but the element is still freed, so callers never touch it again.
std::string ScriptedLdap::Flatten(BerElement* ber)
{
    struct berval* bv = nullptr;
    std::string out;
    if (ber_flatten(ber, &bv) == 0 && bv) {
        out.assign(bv->bv_val, bv->bv_len);
        ber_bvfree(bv);
    }
    ber_free(ber, 1);
    return out;
}

// The braces left open after the DN are the attribute list, the entry and the message; the closing
// "}}}" ends them in that order. Each attribute is a sequence of its name and a set of values.
std::string ScriptedLdap::EncodeEntry(int msgid, const qrv_ldap_mem_entry& entry)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s{", static_cast<ber_int_t>(msgid), static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY),
               entry.m_dn.c_str());
    for (const qrv_ldap_mem_attr& attr : entry.m_attrs) {
        // Each value has an explicit length, so binary values with zero bytes go out whole.
        ber_printf(ber, "{s[", attr.m_name.c_str());
        for (const std::string& v : attr.m_values)
            ber_printf(ber, "o", v.data(), static_cast<ber_len_t>(v.size()));
        ber_printf(ber, "]}");
    }
    ber_printf(ber, "}}}");
    return Flatten(ber);
}

// A null cookie sends no control. A non-null empty cookie sends a paged control whose cookie is
// empty, which marks the last page.
std::string ScriptedLdap::EncodeDone(int msgid, int code, const std::string* cookie)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess}", static_cast<ber_int_t>(msgid), static_cast<ber_tag_t>(LDAP_RES_SEARCH_RESULT),
               static_cast<ber_int_t>(code), "", "");
    if (cookie) {
        BerElement* v = ber_alloc_t(LBER_USE_DER);
        ber_printf(v, "{io}", static_cast<ber_int_t>(0), cookie->data(), static_cast<ber_len_t>(cookie->size()));
        // The control value is encoded in its own element first and then embedded as an octet
        // string.
        std::string value = Flatten(v);
        ber_printf(ber, "t{{so}}", static_cast<ber_tag_t>(LDAP_TAG_CONTROLS), LDAP_CONTROL_PAGEDRESULTS,
                   value.data(), static_cast<ber_len_t>(value.size()));
    }
    // Closes the message sequence; the op sequence was already closed after the message string.
    ber_printf(ber, "}");
    return Flatten(ber);
}

// Port 0 lets the kernel choose, and getsockname reads the choice back. Any socket failure aborts
// the process. The thread starts last, once m_listenFd and m_port are set.
ScriptedLdap::ScriptedLdap(std::vector<ScriptedRule> rules, std::string password)
    : m_rules(std::move(rules)), m_password(std::move(password))
{
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(m_listenFd, 16) != 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        abort();
    m_port = ntohs(a.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

// m_stopping is set before shutdown, so the woken accept loop returns instead of retrying.
// Shutting down each connection wakes its Serve thread from a blocked read, so the joins can
// finish. Descriptors are closed only after the joins, so no thread can read a reused descriptor
// number.
ScriptedLdap::~ScriptedLdap()
{
    m_stopping = true;
    shutdown(m_listenFd, SHUT_RDWR);
    m_acceptThread.join();
    close(m_listenFd);
    for (int fd : m_fillers)
        close(fd);
    // The accept thread has ended: the lists no longer change.
    for (int fd : m_conns)
        shutdown(fd, SHUT_RDWR);
    for (std::thread& t : m_connThreads)
        t.join();
    for (int fd : m_conns)
        close(fd);
}

// Serve checks m_silent when a connection begins, so a silent server drains what it is sent and
// never writes a byte.
std::unique_ptr<ScriptedLdap> ScriptedLdap::Silent()
{
    auto server = std::make_unique<ScriptedLdap>(std::vector<ScriptedRule>{});
    server->m_silent = true;
    return server;
}

void ScriptedLdap::StopAccepting()
{
    // With a backlog of 0 the queue holds one connection. The first filler is taken by the
    // accept thread (blocked in accept), which then accepts no more; the second fills the queue.
    m_holding = true;
    listen(m_listenFd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    for (int i = 0; i < 2; ++i) {
        const uint32_t before = m_accepted.load();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            abort();
        m_fillers.push_back(fd);
        // Only after the first filler: waits up to 500 times 2 ms for the accept thread to count
        // it. Otherwise the second connect could be accepted instead of filling the queue.
        for (int w = 0; i == 0 && w < 500 && m_accepted.load() == before; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Other accept errors are retried; only m_stopping ends the loop. In holding mode the thread keeps
// the accepted socket and parks, so nothing is accepted after it.
void ScriptedLdap::AcceptLoop()
{
    for (;;) {
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping)
                return;
            continue;
        }
        // Counted before the holding check, because StopAccepting polls this counter for its first
        // filler.
        m_accepted++;
        if (m_holding) {
            // Kept open and never served; no further accept until the end.
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_conns.push_back(fd);
            }
            while (!m_stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_conns.push_back(fd);
        m_connThreads.emplace_back([this, fd] { Serve(fd); });
    }
}

// Returns the first rule in m_rules order whose base equals the request's base ignoring ASCII case
// and whose askedAttr, if set, was requested. A catch-all rule placed earlier hides later ones.
// Returns null when none matches.
const ScriptedRule* ScriptedLdap::Match(const std::string& base, const std::vector<std::string>& attrs) const
{
    for (const ScriptedRule& r : m_rules) {
        if (!r.base.empty() && strcasecmp(r.base.c_str(), base.c_str()) != 0)
            continue;
        if (!r.askedAttr.empty()) {
            bool asked = false;
            for (const std::string& a : attrs)
                asked = asked || strcasecmp(a.c_str(), r.askedAttr.c_str()) == 0;
            if (!asked)
                continue;
        }
        return &r;
    }
    return nullptr;
}

// Answers one message at a time with SendAll on fd. It ends when the client closes, a send fails,
// an unbind or unknown request arrives, or a rule asks to close. A stalled search leaves its
// message unanswered while later requests are still read.
void ScriptedLdap::Serve(int fd)
{
    // The socket is read through its own descriptor, so the one in m_conns stays valid (and
    // shut down by the destructor) until the thread has been joined.
    int readFd = dup(fd);
    if (m_silent) {
        char buf[4096];
        while (recv(readFd, buf, sizeof buf, 0) > 0) {
        }
        close(readFd);
        return;
    }
    Sockbuf* sb = ber_sockbuf_alloc();
    // The sockbuf reads from the duplicate descriptor.
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &readFd);
    std::map<const ScriptedRule*, size_t> places;  // sameCookie searches: the next entry
    for (;;) {
        // A new element per message. ber_get_next fills it with one whole message and fails at end
        // of stream or on a read error.
        BerElement* ber = ber_alloc_t(0);
        ber_len_t len = 0;
        if (ber_get_next(sb, &len, ber) == LBER_DEFAULT) {
            ber_free(ber, 1);
            break;
        }
        ber_int_t msgid = 0;
        ber_len_t oplen = 0;
        ber_tag_t op = LBER_DEFAULT;
        // ber_get_next has read the message's own sequence header: the id comes next.
        if (ber_scanf(ber, "i", &msgid) != LBER_ERROR)
            op = ber_peek_tag(ber, &oplen);
        bool keep = true;
        if (op == LDAP_REQ_BIND) {
            ber_int_t version = 0;
            struct berval dn = {0, nullptr}, cred = {0, nullptr};
            int code = LDAP_PROTOCOL_ERROR;
            m_binds++;
            // Only the password decides: any DN and version are accepted. A malformed bind gets
            // protocolError.
            if (ber_scanf(ber, "{imm}", &version, &dn, &cred) != LBER_ERROR)
                code = std::string(cred.bv_val ? cred.bv_val : "", cred.bv_len) == m_password
                           ? LDAP_SUCCESS : LDAP_INVALID_CREDENTIALS;
            keep = SendAll(fd, Simple(msgid, LDAP_RES_BIND, code));
        } else if (op == LDAP_REQ_SEARCH) {
            m_searches++;
            SearchRequest req;
            // A request that does not parse gets the same noSuchObject as an unmatched one.
            // m_paged still counts any request whose paging control was decoded.
            const ScriptedRule* rule = ParseSearch(ber, &req) ? Match(req.base, req.attrs) : nullptr;
            if (req.paged)
                m_paged++;
            if (!rule) {
                keep = SendAll(fd, EncodeDone(msgid, LDAP_NO_SUCH_OBJECT));
            } else if (rule->stall) {
                // no answer
            } else if (rule->raw) {
                keep = SendAll(fd, rule->raw(msgid)) && !rule->closeAfterRaw;
            } else {
                // By default the cookie is the decimal index this server handed out, so cookie "4"
                // resumes at entry 4; a non-numeric one gives 0. repeatCookie always restarts at
                // 0. sameCookie ignores the cookie's text and uses the place kept for this
                // connection.
                size_t first = req.cookie.empty() || rule->repeatCookie ? 0 : strtoul(req.cookie.c_str(), nullptr, 10);
                if (rule->sameCookie)
                    first = req.cookie.empty() ? 0 : places[rule];
                // Example: 10 entries, pageSize 4 and cookie "4" give first 4, page 2, end 8.
                // Without a positive page size, all entries go in one answer.
                size_t size = req.paged && req.pageSize > 0 ? static_cast<size_t>(req.pageSize) : rule->entries.size();
                // Pages number from 1 for failPage. size is 0 only for a rule with no entries and
                // no page size; that counts as page 1.
                uint32_t page = size ? static_cast<uint32_t>(first / size) + 1 : 1;
                // When first is past the last entry, as endlessPages cookies lead to, end falls
                // below first and the page holds no entries.
                size_t end = std::min(rule->entries.size(), first + size);
                // "1.1" alone asks for no attribute: the entries' DNs only.
                const bool dnOnly = req.attrs.size() == 1 && req.attrs[0] == "1.1";
                // The loop stops at the first failed send, and the result branches below are
                // skipped because keep is false.
                for (size_t i = first; keep && i < end; ++i)
                    keep = SendAll(fd, EncodeEntry(msgid, dnOnly ? qrv_ldap_mem_entry{rule->entries[i].m_dn, {}}
                                                                 : rule->entries[i]));
                // Checked first, so a failing page overrides every paging style. Its entries are
                // sent, then failCode with no cookie.
                if (keep && rule->failPage && page == rule->failPage) {
                    keep = SendAll(fd, EncodeDone(msgid, rule->failCode));
                } else if (keep && req.paged && rule->sameCookie) {
                    // Saved before answering, so the next request with this rule continues at end.
                    // Every page but the last carries the same fixed cookie.
                    places[rule] = end;
                    std::string cookie = end < rule->entries.size() ? "MQA=" : std::string();
                    keep = SendAll(fd, EncodeDone(msgid, rule->resultCode, &cookie));
                } else if (keep && req.paged && rule->repeatCookie) {
                    std::string cookie = "again";
                    keep = SendAll(fd, EncodeDone(msgid, rule->resultCode, &cookie));
                } else if (keep && req.paged) {
                    // The next page's first index in decimal: first 4 and size 4 give "8". It is
                    // empty after the last entry unless endlessPages keeps handing out larger
                    // indexes.
                    std::string cookie = end < rule->entries.size() || rule->endlessPages
                                             ? std::to_string(first + size) : std::string();
                    keep = SendAll(fd, EncodeDone(msgid, rule->resultCode, &cookie));
                } else if (keep) {
                    keep = SendAll(fd, EncodeDone(msgid, rule->resultCode));
                }
                // The connection is dropped after a complete answer, even a successful one.
                keep = keep && !rule->closeAfterAnswer;
            }
        } else if (op == LDAP_REQ_ABANDON) {
            // Abandon has no response in LDAP. Since answers are sent synchronously, nothing is in
            // flight to stop.
            m_abandons++;
        } else if (op == LDAP_REQ_EXTENDED) {
            // Every extended request, StartTLS included, is refused while the connection stays
            // open.
            keep = SendAll(fd, Simple(msgid, LDAP_RES_EXTENDED, LDAP_PROTOCOL_ERROR));
        } else {
            keep = false;  // unbind, or a request this server does not know
        }
        ber_free(ber, 1);
        if (!keep)
            break;
    }
    // The connection ends for the client too (fd itself is closed by the destructor).
    shutdown(fd, SHUT_RDWR);
    ber_sockbuf_free(sb);  // closes readFd
}

}  // namespace kestrin::test
