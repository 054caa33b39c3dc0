// Fuzz target for what the LDAP layer hands to the group engine without a server: hostile
// entries walked through the in-memory directory and read through the entry view, and the
// name-list, filter, scope and URI helpers.
//
// Input: lines. "dn:<text>" starts an entry; "<name>=<value>" adds a value (bytes, NULs
// allowed) to the entry's attribute of that name (a new attribute when the previous line named
// another); "#attr:", "#oc:", "#f:", "#host:", "#base:" and "#scope:" feed the helpers.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Holds one decoded input: the in-memory directory that is searched, plus the texts fed to the
// name-list, object-class, filter and URI helpers. The scope stays 2 unless a "#scope:" line sets
// it.
struct Input {
    qrv_ldap_mem_dir dir;
    std::vector<std::string> attrTexts, ocTexts, filterParts, hosts;
    std::string base;
    int scope = 2;
};

Input Decode(std::string_view data)
{
    Input in;
    while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        // With no newline left, data becomes empty and this is the last line. For example,
        // "dn:a\nx=1" yields the lines "dn:a" and "x=1", and a trailing newline adds no empty
        // line.
        data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
        auto take = [&](std::string_view prefix, std::string* out) {
            // substr clamps at the line's end, so a line shorter than the prefix simply fails to
            // match.
            if (line.substr(0, prefix.size()) != prefix)
                return false;
            *out = std::string(line.substr(prefix.size()));
            return true;
        };
        std::string text;
        // Prefixes are tried in this order, so "dn:#f:x" starts an entry named "#f:x".
        if (take("dn:", &text)) {
            in.dir.m_entries.push_back({text, {}});
        } else if (take("#attr:", &text)) {
            in.attrTexts.push_back(text);
        } else if (take("#oc:", &text)) {
            in.ocTexts.push_back(text);
        } else if (take("#f:", &text)) {
            in.filterParts.push_back(text);
        } else if (take("#host:", &text)) {
            in.hosts.push_back(text);
        } else if (take("#base:", &text)) {
            in.base = text;
        } else if (take("#scope:", &text)) {
            // A first byte below '0' gives a negative remainder, so the scope can range from -2 to
            // 2. For example, '7' gives 1 and '/' gives -1.
            in.scope = text.empty() ? 0 : (text[0] - '0') % 3;
        } else if (size_t eq = line.find('='); eq != std::string_view::npos && !in.dir.m_entries.empty()) {
            auto& attrs = in.dir.m_entries.back().m_attrs;
            std::string name(line.substr(0, eq));
            // Only consecutive lines with the same name extend one attribute. "x=1", "y=2", "x=3"
            // gives three attributes, two of them named x.
            if (attrs.empty() || attrs.back().m_name != name)
                attrs.push_back({name, {}});
            attrs.back().m_values.emplace_back(line.substr(eq + 1));
        }
    }
    return in;
}

// Reads every part of the entry the way the engine does and checks what the view promises.
int ReadEntry(qrv_ldap*, const qrv_ldap_entry* e, void* arg)
{
    // arg is the count of entries the search hands over. It is checked against the entry total
    // after the search.
    auto* count = static_cast<size_t*>(arg);
    ++*count;
    // The copy must fit in these 64 bytes, end in a NUL and hold no earlier NUL, even for values
    // that carry NUL bytes.
    char buf[64];
    for (const qrv_ldap_attr& a : e->m_attrs) {
        auto values = qrv_ldap_entry_attr_values(e, &a);
        if (values.size() != a.m_count)
            abort();
        const qrv_ldap_attr* found = qrv_ldap_entry_find_attr(e, a.m_name);
        // Only the name length is compared, since a duplicate name may resolve to another
        // attribute with the same name.
        if (!found || found->m_name.size() != a.m_name.size())
            abort();
        for (std::string_view v : values) {
            size_t n = qrv_ldap_value_copy(v, buf, sizeof(buf));
            if (n >= sizeof(buf) || buf[n] != '\0' || memchr(buf, '\0', n))
                abort();
        }
        std::string_view text;
        if (qrv_ldap_entry_first_text(e, a.m_name, &text) && text.find('\0') != std::string_view::npos)
            abort();
    }
    // Entries with no attributes answer -1, yet the search must still report success for the run
    // to pass.
    return e->m_attrs.empty() ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        return true;
    }();
    (void)quiet;
    Input in = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
    qrv_alloc_stats stats{};

    // in.dir stays alive until qrv_ldap_free below, past the last use of the connection.
    qrv_ldap* conn = qrv_ldap_init_memory(&stats, &in.dir);
    size_t seen = 0;
    qrv_ldap_search_params p{};
    p.m_base = in.base.c_str();
    p.m_scope = in.scope;
    p.m_entry_cb = ReadEntry;
    p.m_cb_arg = &seen;
    char err[128];
    // seen above the entry count would mean the callback ran more than once for some entry.
    if (qrv_ldap_do_search(conn, &p, err, sizeof(err)) != 0 || seen > in.dir.m_entries.size())
        abort();
    for (const qrv_ldap_mem_entry& e : in.dir.m_entries) {
        // In-scope for 0 or for 1 must imply in-scope for 2, whatever base the input sets.
        bool base = qrv_ldap_dn_in_scope(e.m_dn, in.base, 0);
        if (base && !qrv_ldap_dn_in_scope(e.m_dn, in.base, 2))
            abort();
        if (qrv_ldap_dn_in_scope(e.m_dn, in.base, 1) && !qrv_ldap_dn_in_scope(e.m_dn, in.base, 2))
            abort();
    }
    qrv_ldap_free(conn);

    qrv_vector* names = qrv_vector_construct(&stats, sizeof(char*), 0);
    for (const std::string& t : in.attrTexts)
        qrv_ldap_parse_attr(&stats, names, t.c_str());
    char** arr = nullptr;
    // After any parsed name, the array must exist and end with a null pointer at index m_count.
    if (qrv_ldap_get_attrs(names, &arr) != 0 || (names->m_count && (!arr || arr[names->m_count])))
        abort();
    for (const std::string& t : in.ocTexts) {
        // Without a name list, any filter returned must start with '('. The call that passes names
        // must only run and be freed.
        char* f = qrv_ldap_get_objectclass_filter(nullptr, &stats, t.c_str());
        if (f && f[0] != '(')
            abort();
        qrv_str_free(&stats, f);
        f = qrv_ldap_get_objectclass_filter(names, &stats, t.c_str());
        qrv_str_free(&stats, f);
    }
    qrv_ldap_free_attr_vec(names);

    std::vector<const char*> parts;
    for (const std::string& f : in.filterParts)
        parts.push_back(f.c_str());
    char* filter = nullptr;
    uint32_t len = 0;
    if (!parts.empty() && qrv_ldap_get_search_filter(&stats, parts.data(), static_cast<uint32_t>(parts.size()),
                                                     &filter, &len) == 0) {
        // A nonzero len marks a fresh buffer of len bytes including its NUL, with at most 2047
        // characters, freed with that size. A zero len must hand back parts[0] itself, which is
        // not freed.
        if (len) {
            if (strlen(filter) + 1 != len || strlen(filter) > 2047)
                abort();
            qrv_free(&stats, filter, len);
        } else if (filter != parts[0]) {
            abort();
        }
    }
    // An accepted host never carries what would change the URI's meaning for libldap.
    for (const std::string& h : in.hosts) {
        std::string uri;
        if (!qrv_ldap_build_uri(h.c_str(), 389, false, &uri))
            continue;
        const std::string prefix = "ldap://", suffix = ":389/";
        if (uri.size() < prefix.size() + suffix.size() || uri.compare(0, prefix.size(), prefix) != 0 ||
            uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) != 0)
            abort();
        std::string hostPart = uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
        // The length 11 keeps the NUL in the set, where a plain C string would end before it.
        if (hostPart.empty() || hostPart.find_first_of(std::string(" \t\r\n/?#%,@\0", 11)) != std::string::npos)
            abort();
    }
    // Every byte allocated through stats by the search, name list, filters and URIs must be freed
    // by now.
    if (stats.m_allocated != stats.m_freed)
        abort();
    return 0;
}
