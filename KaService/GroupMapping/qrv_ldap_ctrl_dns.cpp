// The domain map query.
#include "KaService/GroupMapping/qrv_ldap_ctrl_dns.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The domain map is searched below this prefix joined to the base DN's text from its first "dc="
// on; for example, the base "ou=staff,dc=corp,dc=example" gives
// "cn=partitions,cn=configuration,dc=corp,dc=example".
constexpr const char kPartitions[] = "cn=partitions,cn=configuration,";
constexpr const char kDnsRoot[] = "dnsroot";
constexpr const char kNetbiosName[] = "netbiosname";
constexpr int32_t kScopeSubtree = 2;

// Copies the first value of an attribute as lower-case text of at most size - 1 bytes, cut on
// a whole UTF-8 sequence.
void CopyFolded(const qrv_ldap_entry* entry, const char* name, char* out, size_t size)
{
    // The output is cleared first, so a missing attribute leaves an empty text, and the entry
    // callback then skips that entry.
    out[0] = '\0';
    std::string_view value;
    if (!qrv_ldap_entry_first_text(entry, name, &value))
        return;
    // The value is copied into a std::string so that the UTF-8 copy gets a NUL-terminated source.
    std::string text(value);
    qrv_utf8_strncpy(out, text.c_str(), size);
    qrv_utf8_lowercase(out, size);
}

}  // namespace

int qrv_ldap_ctrl_dns_entry_cb(qrv_ldap* /*conn*/, const qrv_ldap_entry* entry, void* arg)
{
    auto* pairs = static_cast<qrv_vector*>(arg);
    qrv_ldap_dns_pair pair{};
    CopyFolded(entry, kDnsRoot, pair.m_dns, sizeof pair.m_dns);
    CopyFolded(entry, kNetbiosName, pair.m_netbios, sizeof pair.m_netbios);
    // An entry missing either attribute adds nothing and returns 0, so the search goes on with the
    // next entry; only a failed append returns -1.
    if (!pair.m_dns[0] || !pair.m_netbios[0]) {
        KA_LOG_WARN("no dns or netbios attributes\n\r\n");
        return 0;
    }
    if (qrv_vector_add(pairs, &pair) != 0) {
        KA_LOG_ERROR("qrv_vector_add() failed\r\n");
        KA_LOG_ERROR("cb failed\n\r\n");
        return -1;
    }
    return 0;
}

int qrv_ldap_ctrl_query_dns(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_vector* pairs)
{
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    if (!ctrl->m_conn) {
        KA_LOG_ERROR("ldapctrl is not bound yet\n\r\n");
        return -1;
    }
    if (!ctrl->m_base || !ctrl->m_base[0]) {
        KA_LOG_ERROR("search base is not specified\n\r\n");
        return -1;
    }
    // A base without "dc=" names no domain to search, so the query ends with 0 and adds no pairs.
    const char* dc = strstr(ctrl->m_base, "dc=");
    if (!dc) {
        KA_LOG_WARN("can't find dc in search base %s\n\r\n", ctrl->m_base);
        return 0;
    }
    const std::string base = std::string(kPartitions) + dc;
    // The search takes writable char* names, so the attribute names are placed in local arrays.
    char dnsRoot[] = "dnsroot";
    char netbios[] = "netbiosname";
    char* attrs[] = {dnsRoot, netbios, nullptr};
    if (qrv_ldap_ctrl_do_search_cb(ctrl, base.c_str(), "netbiosname=*", attrs, kScopeSubtree,
                                   qrv_ldap_ctrl_dns_entry_cb, pairs, stop, true) != 0) {
        KA_LOG_ERROR("qrv_ldap_do_search() failed: %s\r\n", base.c_str());
        return -1;
    }
    return 0;
}
