// The LDAP access layer over libldap: connections, binds and paged searches.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <ldap.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitSliceMs = 1000;  // longest single wait, so an abort is seen within a second
constexpr long kTakeMicros = 1000;  // how long one look at libldap may read arriving answers
// A paged search that goes on without end (pages that bring nothing new, whatever cookie they
// carry) is given up: after this many pages in all, or this many pages in a row without a new
// entry. A few empty pages are allowed, since a server may end a page on its own
// time limit before it found an entry of a sparse filter.
constexpr uint32_t kMaxPages = 100000;
constexpr uint32_t kMaxBarrenPages = 10;

struct RcText {
    int rc;
    const char* text;
};
constexpr RcText kRcTexts[] = {
    {QRV_LDAP_OK, "Success"},
    {QRV_LDAP_FAILED, "Operation failed"},
    {QRV_LDAP_BAD_PARAM, "Invalid parameter"},
    {QRV_LDAP_NO_MEMORY, "Out of memory"},
    {QRV_LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {QRV_LDAP_TIMEOUT, "Timed out"},
    {QRV_LDAP_TLS_FAILED, "TLS connection failed"},
    {QRV_LDAP_AUTH_FAILED, "Invalid credentials"},
    {QRV_LDAP_SERVER_ERROR, "Server error"},
    {QRV_LDAP_PROTOCOL, "Malformed answer from the server"},
    {QRV_LDAP_ABORTED, "Search aborted"},
    {QRV_LDAP_NOT_CONNECTED, "Not connected"},
};

void SetErr(char* errbuf, uint32_t errlen, const std::string& text)
{
    if (errbuf && errlen)
        qrv_snprintf(errbuf, errlen, "%s", text.c_str());
}

// The state of one paged search.
struct PageState {
    LDAPMessage* message = nullptr;  // the current page's result chain
    struct berval cookie = {0, nullptr};  // the server's paging cookie (bv_val owned)
    int msgid = -1;                  // the pending request, -1 when none
    bool done = false;               // no further page to ask for
};

void FreePage(PageState& st)
{
    if (st.cookie.bv_val) {
        ldap_memfree(st.cookie.bv_val);
        st.cookie = {0, nullptr};
    }
    if (st.message) {
        ldap_msgfree(st.message);
        st.message = nullptr;
    }
    st.msgid = -1;
}

// libldap, having found the connection of a session gone, opens a new one to the same URI by
// itself at the session's next request: unbound, and without any of the layer's bounds (a
// connect that may block for minutes, inside the LDAP lock). A session whose server is gone is
// therefore closed at once; its user opens and binds a new connection.
void CloseLostSession(qrv_ldap* conn)
{
    KA_LOG_WARN("LDAP connection lost; session closed\r\n");
    qrv_ldap_unbind(conn);
}

// Whether the session still has its connection (under the LDAP lock).
bool SessionConnected(qrv_ldap* conn)
{
    int fd = -1;
    return ldap_get_option(conn->m_session, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0;
}

bool AskAbort(qrv_ldap_search_params* params, const char* line)
{
    if (!params->m_abort_cb || params->m_abort_cb(params->m_cb_arg) == 0)
        return false;
    if (params->m_aborted)
        *params->m_aborted = 1;
    KA_LOG_WARN("%s", line);
    return true;
}

bool MissingBaseAccepted(const qrv_ldap_search_params* params, int code)
{
    return params->m_missing_base_ok &&
           (code == QRV_LDAP_RES_NO_SUCH_OBJECT || code == QRV_LDAP_RES_INVALID_DN_SYNTAX);
}

const char* FilterText(const qrv_ldap_search_params* params)
{
    return params->m_filter ? params->m_filter : "(none)";
}

// Abandons the pending request of a search, if any, and releases the page state.
void Abandon(qrv_ldap* conn, qrv_ldap_search_params* params, PageState& st)
{
    if (st.msgid < 0 || !conn->m_session) {
        KA_LOG_DEBUG("no message to cancel\n\r\n");
        FreePage(st);
        return;
    }
    int rc;
    {
        std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
        rc = ldap_abandon_ext(conn->m_session, st.msgid, nullptr, nullptr);
    }
    KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_abandon", params->m_base,
                 FilterText(params), rc, ldap_err2string(rc));
    FreePage(st);
}

// Waits for the complete result of the pending request. The wait is made of slices of at most
// one second, each a look at what libldap holds and reads within a millisecond (under the LDAP
// lock) followed by a poll of the socket (outside it); the abort test runs between slices. A wait that sees no complete result
// within the search's time-out counts as one time-out; the search fails after max_waits.
int WaitResult(qrv_ldap* conn, qrv_ldap_search_params* params, PageState& st, char* errbuf,
               uint32_t errlen)
{
    const int timeout = params->m_timeout > 0 ? params->m_timeout : QRV_LDAP_DEFAULT_TIMEOUT;
    const uint32_t maxWaits = params->m_max_waits ? params->m_max_waits : QRV_LDAP_DEFAULT_MAX_WAITS;
    uint32_t timeouts = 0;
    auto waitEnd = Clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        if (AskAbort(params, "search group was abort.\n\r\n"))
            return QRV_LDAP_ABORTED;
        if (st.message)
            return QRV_LDAP_OK;
        int rc;
        LDAPMessage* msg = nullptr;
        bool dataReady = false;
        int fd = -1;
        {
            std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
            struct timeval take = {0, kTakeMicros};
            rc = ldap_result(conn->m_session, st.msgid, LDAP_MSG_ALL, &take, &msg);
            if (rc == 0) {
                Sockbuf* sb = nullptr;
                if (ldap_get_option(conn->m_session, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
                    dataReady = ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0;
                ldap_get_option(conn->m_session, LDAP_OPT_DESC, &fd);
            }
        }
        if (rc == -1) {
            int err = LDAP_SERVER_DOWN;
            ldap_get_option(conn->m_session, LDAP_OPT_RESULT_CODE, &err);
            KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_result", err, ldap_err2string(err));
            const int mapped = qrv_ldap_map_rc(err);
            if (mapped == QRV_LDAP_SERVER_DOWN)
                CloseLostSession(conn);
            conn->m_last_rc = mapped;
            SetErr(errbuf, errlen, qrv_ldap_err2string(mapped));
            return mapped;
        }
        if (rc == LDAP_RES_SEARCH_RESULT) {
            st.message = msg;
            continue;
        }
        if (rc > 0) {
            ldap_msgfree(msg);
            KA_LOG_ERROR("Unknown result : %x\n\r\n", rc);
            conn->m_last_rc = QRV_LDAP_PROTOCOL;
            SetErr(errbuf, errlen, qrv_ldap_err2string(QRV_LDAP_PROTOCOL));
            return QRV_LDAP_PROTOCOL;
        }
        if (dataReady)
            continue;
        auto now = Clock::now();
        if (now >= waitEnd) {
            KA_LOG_WARN("Timeout exceeded in ldap_result(%u)\n\r\n", static_cast<unsigned>(timeout));
            if (++timeouts >= maxWaits) {
                KA_LOG_ERROR("Failed to wait for search result.\n\r\n");
                conn->m_last_rc = QRV_LDAP_TIMEOUT;
                SetErr(errbuf, errlen, qrv_ldap_err2string(QRV_LDAP_TIMEOUT));
                return QRV_LDAP_TIMEOUT;
            }
            waitEnd = now + std::chrono::seconds(timeout);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - now).count();
        int slice = static_cast<int>(left < kWaitSliceMs ? left + 1 : kWaitSliceMs);
        if (fd >= 0) {
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, slice);
        } else {
            struct pollfd none = {-1, 0, 0};
            poll(&none, 0, slice);
        }
    }
}

// Sends the request of one page into st (emptied first), after the page whose paging cookie
// is given (null: the first page).
int SendPage(qrv_ldap* conn, qrv_ldap_search_params* params, const struct berval* cookie, PageState& st,
             char* errbuf, uint32_t errlen)
{
    FreePage(st);
    st.done = true;
    LDAPControl* pageCtrl = nullptr;
    const bool paged = params->m_scope != LDAP_SCOPE_BASE;
    if (paged) {
        int rc = ldap_create_page_control(conn->m_session, static_cast<ber_int_t>(params->m_page_size),
                                          cookie && cookie->bv_val ? const_cast<struct berval*>(cookie) : nullptr, 0,
                                          &pageCtrl);
        if (rc != LDAP_SUCCESS) {
            KA_LOG_WARN("failed to create page control: %s\n\r\n", ldap_err2string(rc));
            pageCtrl = nullptr;
        }
    }

    KA_LOG_DEBUG("ldap searching from '%s' with filter '%s'\n\r\n", params->m_base, FilterText(params));
    for (uint32_t i = 0; params->m_attrs && params->m_attrs[i]; ++i)
        KA_LOG_VERBOSE("attribute %u: '%s'\n\r\n", i + 1, params->m_attrs[i]);
    KA_LOG_VERBOSE("ldap_search....\n\r\n");

    LDAPControl* ctrls[2] = {pageCtrl, nullptr};
    int rc;
    {
        std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
        // A request on a session that has lost its connection would make libldap connect again
        // on its own (see CloseLostSession).
        rc = SessionConnected(conn) ? ldap_search_ext(conn->m_session, params->m_base, params->m_scope,
                                                      params->m_filter, params->m_attrs, 0,
                                                      pageCtrl ? ctrls : nullptr, nullptr, nullptr,
                                                      LDAP_NO_LIMIT, &st.msgid)
                                    : LDAP_SERVER_DOWN;
    }
    if (pageCtrl)
        ldap_control_free(pageCtrl);
    if (rc != LDAP_SUCCESS) {
        KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_search", params->m_base,
                     FilterText(params), rc, ldap_err2string(rc));
        st.msgid = -1;
        const int mapped = qrv_ldap_map_rc(rc);
        if (mapped == QRV_LDAP_SERVER_DOWN)
            CloseLostSession(conn);
        conn->m_last_rc = mapped;
        SetErr(errbuf, errlen, ldap_err2string(rc));
        return mapped;
    }
    return QRV_LDAP_OK;
}

// Waits for the result of the page request in st; parses the paging cookie of the answer.
int ReceivePage(qrv_ldap* conn, qrv_ldap_search_params* params, PageState& st, char* errbuf, uint32_t errlen)
{
    const bool paged = params->m_scope != LDAP_SCOPE_BASE;
    int rc = WaitResult(conn, params, st, errbuf, errlen);
    if (rc != QRV_LDAP_OK) {
        KA_LOG_ERROR("qrv_ldap_get_search_result() failed\r\n");
        Abandon(conn, params, st);
        return rc;
    }

    int code = LDAP_SUCCESS;
    char* diag = nullptr;
    LDAPControl** serverCtrls = nullptr;
    rc = ldap_parse_result(conn->m_session, st.message, &code, nullptr, &diag, nullptr, &serverCtrls, 0);
    if (rc != LDAP_SUCCESS) {
        KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_parse_result", params->m_base,
                     FilterText(params), rc, ldap_err2string(rc));
        SetErr(errbuf, errlen, ldap_err2string(rc));
        conn->m_last_rc = QRV_LDAP_PROTOCOL;
        ldap_memfree(diag);
        ldap_controls_free(serverCtrls);
        return QRV_LDAP_PROTOCOL;
    }
    conn->m_server_rc = code;
    if (code != LDAP_SUCCESS && !MissingBaseAccepted(params, code)) {
        // A busy, unavailable, limited or refusing server must not look like an empty directory.
        std::string text = ldap_err2string(code);
        if (diag && *diag)
            text += std::string(" (") + diag + ")";
        KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_search", params->m_base,
                     FilterText(params), code, text.c_str());
        SetErr(errbuf, errlen, text);
        conn->m_last_rc = QRV_LDAP_SERVER_ERROR;
        ldap_memfree(diag);
        ldap_controls_free(serverCtrls);
        return QRV_LDAP_SERVER_ERROR;
    }
    ldap_memfree(diag);

    if (paged && code == LDAP_SUCCESS && serverCtrls) {
        LDAPControl* resp = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverCtrls, nullptr);
        if (resp) {
            ber_int_t estimate = 0;
            struct berval cookie = {0, nullptr};
            rc = ldap_parse_pageresponse_control(conn->m_session, resp, &estimate, &cookie);
            if (rc != LDAP_SUCCESS) {
                // Without the cookie the rest of the entries cannot be asked for: a search that
                // stopped here would look complete.
                KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_parse_page_control",
                             params->m_base, FilterText(params), rc, ldap_err2string(rc));
                SetErr(errbuf, errlen, ldap_err2string(rc));
                conn->m_last_rc = QRV_LDAP_PROTOCOL;
                ldap_controls_free(serverCtrls);
                return QRV_LDAP_PROTOCOL;
            } else if (cookie.bv_val && cookie.bv_len > 0) {
                // The cookie is opaque: a server may send the same one on every page (Samba's
                // AD DC does). Only an empty one ends the search; progress is judged by the
                // entries that arrive (DoLdapSearch).
                st.cookie = cookie;
                st.done = false;
                KA_LOG_DEBUG("more results, estimate %u\n\r\n", static_cast<unsigned>(estimate));
            } else if (cookie.bv_val) {
                ldap_memfree(cookie.bv_val);
            }
        }
    }
    ldap_controls_free(serverCtrls);
    KA_LOG_VERBOSE("ldap_search done\n\r\n");
    return QRV_LDAP_OK;
}

// Fills the entry view from one entry of a result chain; the view points into the message.
int ViewOfEntry(LDAP* ld, LDAPMessage* e, qrv_ldap_entry* view)
{
    qrv_ldap_entry_clear(view);
    BerElement* ber = nullptr;
    struct berval dn = {0, nullptr};
    if (ldap_get_dn_ber(ld, e, &ber, &dn) != LDAP_SUCCESS) {
        if (ber)
            ber_free(ber, 0);
        return -1;
    }
    view->m_dn = std::string_view(dn.bv_val ? dn.bv_val : "", dn.bv_val ? dn.bv_len : 0);
    int rc = 0;
    for (;;) {
        struct berval attr = {0, nullptr};
        struct berval* vals = nullptr;
        if (ldap_get_attribute_ber(ld, e, ber, &attr, &vals) != LDAP_SUCCESS) {
            rc = -1;
            break;
        }
        if (!attr.bv_val)
            break;
        uint32_t first = static_cast<uint32_t>(view->m_values.size());
        uint32_t count = 0;
        for (struct berval* v = vals; v && v->bv_val; ++v, ++count)
            view->m_values.emplace_back(v->bv_val, v->bv_len);
        view->m_attrs.push_back({std::string_view(attr.bv_val, attr.bv_len), first, count});
        if (vals)
            ber_memfree(vals);
    }
    ber_free(ber, 0);
    return rc;
}

// Hands every entry of the current page to the entry callback, once per DN and search (a
// server that sends an entry again, in the same page or a later one, has it skipped); *fresh
// counts the entries handed on. QRV_LDAP_OK or QRV_LDAP_ABORTED.
int WalkPage(qrv_ldap* conn, qrv_ldap_search_params* params, PageState& st, uint32_t& total,
             qrv_ldap_dn_set& seen, uint32_t* fresh)
{
    *fresh = 0;
    int count = ldap_count_entries(conn->m_session, st.message);
    KA_LOG_DEBUG("The number of entries returned was %d\r\n\r\n", count);
    qrv_ldap_entry view;
    for (LDAPMessage* e = ldap_first_entry(conn->m_session, st.message); e;
         e = ldap_next_entry(conn->m_session, e)) {
        if (AskAbort(params, "search was abort.\n\r\n"))
            return QRV_LDAP_ABORTED;
        ++total;
        if (ViewOfEntry(conn->m_session, e, &view) != 0) {
            KA_LOG_WARN("unreadable entry %u skipped\r\n", total);
            continue;
        }
        if (!seen.Insert(view.m_dn)) {
            std::string dn(view.m_dn);
            KA_LOG_WARN("entry '%s' returned again in one search; skipped\r\n", dn.c_str());
            continue;
        }
        ++*fresh;
        if (g_debugLevel >= KA_LOG_LEVEL_VERBOSE) {
            std::string dn(view.m_dn);
            KA_LOG_VERBOSE("search result %u:\n\r\n", total);
            KA_LOG_VERBOSE("Returned dn: %s\n\r\n", dn.c_str());
        }
        if (params->m_entry_cb && params->m_entry_cb(conn, &view, params->m_cb_arg) < 0)
            KA_LOG_ERROR("cb failed\n\r\n");
    }
    return QRV_LDAP_OK;
}

int DoLdapSearch(qrv_ldap* conn, qrv_ldap_search_params* params, char* errbuf, uint32_t errlen)
{
    // The next page is asked for before the current one is walked, so that the server prepares
    // it while the entries of this one are handled (the cookie comes with each page's result).
    PageState pages[2];
    PageState* cur = &pages[0];
    PageState* next = &pages[1];
    uint32_t total = 0;
    uint32_t pageCount = 1;
    uint32_t barren = 0;
    qrv_ldap_dn_set seen;
    int rc = SendPage(conn, params, nullptr, *cur, errbuf, errlen);
    if (rc == QRV_LDAP_OK)
        rc = ReceivePage(conn, params, *cur, errbuf, errlen);
    if (rc != QRV_LDAP_OK) {
        KA_LOG_ERROR("qrv_ldap_search()  failed\r\n");
        Abandon(conn, params, *cur);
        return rc;
    }
    for (;;) {
        const bool more = !cur->done;
        if (more && (rc = SendPage(conn, params, &cur->cookie, *next, errbuf, errlen)) != QRV_LDAP_OK) {
            KA_LOG_ERROR("qrv_ldap_search()  failed\r\n");
            Abandon(conn, params, *cur);
            return rc;
        }
        uint32_t fresh = 0;
        rc = WalkPage(conn, params, *cur, total, seen, &fresh);
        barren = fresh ? 0 : barren + 1;
        if (rc == QRV_LDAP_OK && more && (barren >= kMaxBarrenPages || pageCount >= kMaxPages)) {
            KA_LOG_ERROR("%s(%s, %s): paging gives up after %u pages (%u without a new entry)\r\n", "ldap_search",
                         params->m_base, FilterText(params), pageCount, barren);
            SetErr(errbuf, errlen, "paged search makes no progress");
            conn->m_last_rc = QRV_LDAP_PROTOCOL;
            Abandon(conn, params, *next);
            FreePage(*cur);
            return QRV_LDAP_PROTOCOL;
        }
        if (rc != QRV_LDAP_OK) {
            SetErr(errbuf, errlen, qrv_ldap_err2string(rc));
            conn->m_last_rc = rc;
            Abandon(conn, params, *next);
            Abandon(conn, params, *cur);
            return rc;
        }
        FreePage(*cur);
        if (!more)
            break;
        rc = ReceivePage(conn, params, *next, errbuf, errlen);
        if (rc != QRV_LDAP_OK) {
            KA_LOG_ERROR("qrv_ldap_search()  failed\r\n");
            Abandon(conn, params, *next);
            return rc;
        }
        std::swap(cur, next);
        ++pageCount;
    }
    KA_LOG_DEBUG("total entries returned %u\n\r\n", total);
    return QRV_LDAP_OK;
}

int DoMemorySearch(qrv_ldap* conn, qrv_ldap_search_params* params, char* errbuf, uint32_t errlen)
{
    const qrv_ldap_mem_dir& dir = *conn->m_memory;
    int code = dir.m_result_code;
    conn->m_server_rc = code;
    if (code != 0 && !MissingBaseAccepted(params, code)) {
        KA_LOG_ERROR("%s(%s, %s) return(%d) : %s\n\r\n", "ldap_search", params->m_base,
                     FilterText(params), code, ldap_err2string(code));
        SetErr(errbuf, errlen, ldap_err2string(code));
        conn->m_last_rc = QRV_LDAP_SERVER_ERROR;
        return QRV_LDAP_SERVER_ERROR;
    }
    uint32_t total = 0;
    if (code != 0) {
        KA_LOG_DEBUG("total entries returned %u\n\r\n", total);
        return QRV_LDAP_OK;
    }
    const std::string_view base = params->m_base ? params->m_base : "";
    qrv_ldap_entry view;
    for (const qrv_ldap_mem_entry& entry : dir.m_entries) {
        bool match = dir.m_match ? dir.m_match(*params, entry)
                                 : qrv_ldap_dn_in_scope(entry.m_dn, base, params->m_scope);
        if (!match)
            continue;
        if (AskAbort(params, "search was abort.\n\r\n")) {
            SetErr(errbuf, errlen, qrv_ldap_err2string(QRV_LDAP_ABORTED));
            conn->m_last_rc = QRV_LDAP_ABORTED;
            return QRV_LDAP_ABORTED;
        }
        ++total;
        qrv_ldap_mem_entry_view(entry, &view);
        if (params->m_entry_cb && params->m_entry_cb(conn, &view, params->m_cb_arg) < 0)
            KA_LOG_ERROR("cb failed\n\r\n");
    }
    KA_LOG_DEBUG("total entries returned %u\n\r\n", total);
    return QRV_LDAP_OK;
}

// Compares two DN texts ignoring ASCII case and blanks around "," and "=".
std::string DnKey(std::string_view dn)
{
    std::string out;
    out.reserve(dn.size());
    for (size_t i = 0; i < dn.size(); ++i) {
        char c = dn[i];
        if (c == ' ') {
            size_t j = i;
            while (j < dn.size() && dn[j] == ' ')
                ++j;
            bool nextSep = j == dn.size() || dn[j] == ',' || dn[j] == '=';
            bool prevSep = out.empty() || out.back() == ',' || out.back() == '=';
            if (nextSep || prevSep) {
                i = j - 1;
                continue;
            }
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

const char* qrv_ldap_err2string(int rc)
{
    for (const RcText& t : kRcTexts) {
        if (t.rc == rc)
            return t.text;
    }
    return "Unknown error";
}

kestrin::CriticalSection& qrv_ldap_lock()
{
    static kestrin::CriticalSection lock;
    return lock;
}

int qrv_ldap_map_rc(int ldapRc)
{
    switch (ldapRc) {
    case LDAP_SUCCESS:
        return QRV_LDAP_OK;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE:
        return QRV_LDAP_SERVER_DOWN;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
        return QRV_LDAP_TIMEOUT;
    case LDAP_INVALID_CREDENTIALS:
        return QRV_LDAP_AUTH_FAILED;
    case LDAP_NO_MEMORY:
        return QRV_LDAP_NO_MEMORY;
    case LDAP_PARAM_ERROR:
    case LDAP_FILTER_ERROR:
        return QRV_LDAP_BAD_PARAM;
    case LDAP_DECODING_ERROR:
    case LDAP_ENCODING_ERROR:
    case LDAP_LOCAL_ERROR:
    case LDAP_PROTOCOL_ERROR:
        return QRV_LDAP_PROTOCOL;
    case LDAP_USER_CANCELLED:
        return QRV_LDAP_ABORTED;
    default:
        return ldapRc > 0 ? QRV_LDAP_SERVER_ERROR : QRV_LDAP_FAILED;
    }
}

qrv_ldap* qrv_ldap_init_memory(qrv_alloc_stats* stats, const qrv_ldap_mem_dir* dir)
{
    if (!dir)
        return nullptr;
    auto* conn = static_cast<qrv_ldap*>(qrv_calloc(stats, sizeof(qrv_ldap)));
    if (!conn) {
        KA_LOG_ERROR("qrv_ldap_init_memory() failed\r\n");
        return nullptr;
    }
    conn->m_alloc = stats;
    conn->m_fd = -1;
    conn->m_memory = dir;
    conn->m_open = 1;
    return conn;
}

void qrv_ldap_unbind(qrv_ldap* conn)
{
    if (!conn)
        return;
    if (conn->m_session) {
        int rc;
        {
            std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
            rc = ldap_unbind_ext(conn->m_session, nullptr, nullptr);
        }
        if (rc != LDAP_SUCCESS)
            KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_unbind", rc, ldap_err2string(rc));
        conn->m_session = nullptr;
        conn->m_fd = -1;
    }
    conn->m_open = 0;
    conn->m_bound = 0;
}

void qrv_ldap_free(qrv_ldap* conn)
{
    if (!conn)
        return;
    qrv_ldap_unbind(conn);
    qrv_free(conn->m_alloc, conn, sizeof(qrv_ldap));
}

int qrv_ldap_do_search(qrv_ldap* conn, qrv_ldap_search_params* params, char* errbuf, uint32_t errlen)
{
    if (!params)
        return QRV_LDAP_BAD_PARAM;
    if (params->m_aborted)
        *params->m_aborted = 0;
    if (params->m_page_size == 0)
        params->m_page_size = QRV_LDAP_DEFAULT_PAGE_SIZE;
    if (!conn || !conn->m_open || (!conn->m_session && !conn->m_memory)) {
        SetErr(errbuf, errlen, qrv_ldap_err2string(QRV_LDAP_NOT_CONNECTED));
        if (conn)
            conn->m_last_rc = QRV_LDAP_NOT_CONNECTED;
        return QRV_LDAP_NOT_CONNECTED;
    }
    conn->m_server_rc = 0;
    uint32_t nattrs = 0;
    for (; params->m_attrs && params->m_attrs[nattrs]; ++nattrs) {
    }
    if (nattrs > QRV_LDAP_MAX_ATTRS || !params->m_base) {
        KA_LOG_ERROR("search refused: %s\r\n", params->m_base ? "more than 15 attributes" : "no base");
        SetErr(errbuf, errlen, qrv_ldap_err2string(QRV_LDAP_BAD_PARAM));
        conn->m_last_rc = QRV_LDAP_BAD_PARAM;
        return QRV_LDAP_BAD_PARAM;
    }
    if (conn->m_memory)
        return DoMemorySearch(conn, params, errbuf, errlen);
    return DoLdapSearch(conn, params, errbuf, errlen);
}

uint64_t qrv_ldap_dn_set::Hash(std::string_view dn)
{
    const uint64_t h = std::hash<std::string_view>{}(dn);
    return h ? h : 1;  // 0 marks a free slot
}

void qrv_ldap_dn_set::Clear()
{
    m_slots.assign(m_slots.size(), 0);
    m_count = 0;
}

void qrv_ldap_dn_set::Reserve(size_t n)
{
    size_t want = 64;
    while (want < 2 * n)
        want *= 2;
    if (want <= m_slots.size())
        return;
    std::vector<uint64_t> old;
    old.swap(m_slots);
    m_slots.assign(want, 0);
    m_count = 0;
    for (uint64_t h : old) {
        if (h)
            InsertHash(h);
    }
}

bool qrv_ldap_dn_set::InsertHash(uint64_t h)
{
    const size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (m_slots[i] == h)
            return false;
        if (m_slots[i] == 0) {
            m_slots[i] = h;
            ++m_count;
            return true;
        }
    }
}

bool qrv_ldap_dn_set::Insert(std::string_view dn)
{
    if (2 * (m_count + 1) > m_slots.size())
        Reserve(m_count + 1 > 32 ? 2 * (m_count + 1) : 32);
    return InsertHash(Hash(dn));
}

bool qrv_ldap_dn_set::Contains(std::string_view dn) const
{
    if (m_slots.empty())
        return false;
    const uint64_t h = Hash(dn);
    const size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (m_slots[i] == h)
            return true;
        if (m_slots[i] == 0)
            return false;
    }
}

bool qrv_ldap_dn_in_scope(std::string_view dn, std::string_view base, int32_t scope)
{
    std::string d = DnKey(dn);
    std::string b = DnKey(base);
    if (scope == 0 || (scope == 2 && d == b))
        return d == b;
    if (b.empty()) {
        if (d.empty())
            return false;
        return scope == 2 || d.find(',') == std::string::npos;
    }
    if (d.size() <= b.size() + 1 || d.compare(d.size() - b.size(), b.size(), b) != 0 ||
        d[d.size() - b.size() - 1] != ',')
        return false;
    if (scope == 2)
        return true;
    // One level: the part before the base is a single RDN (no unescaped comma in it).
    size_t rdnLen = d.size() - b.size() - 1;
    for (size_t i = 0; i < rdnLen; ++i) {
        if (d[i] == '\\')
            ++i;
        else if (d[i] == ',')
            return false;
    }
    return true;
}
