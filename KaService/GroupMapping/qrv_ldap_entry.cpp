/*
 * Reads attributes and values out of an entry view, and builds a view over an in-memory entry.
 * Lookups scan the attributes in order, matching whole names without regard to ASCII case. Each
 * attribute's values are a slice of the shared value vector, located by its first index and count.
 * The text readers cut a value at its first NUL.
 */
#include "KaService/GroupMapping/qrv_ldap_entry.h"

#include <cstring>
#include <strings.h>

void qrv_ldap_entry_clear(qrv_ldap_entry* entry)
{
    entry->m_dn = {};
    entry->m_attrs.clear();
    entry->m_values.clear();
}

const qrv_ldap_attr* qrv_ldap_entry_find_attr(const qrv_ldap_entry* entry, std::string_view name)
{
    for (const qrv_ldap_attr& attr : entry->m_attrs) {
        // Sizes are compared first, so strncasecmp compares exactly the whole name and a longer
        // name such as "member;range=0-1499" never matches "member".
        if (attr.m_name.size() == name.size() &&
            strncasecmp(attr.m_name.data(), name.data(), name.size()) == 0)
            return &attr;
    }
    return nullptr;
}

std::span<const std::string_view> qrv_ldap_entry_attr_values(const qrv_ldap_entry* entry,
                                                            const qrv_ldap_attr* attr)
{
    // A range reaching past m_values gives an empty span. Written as a subtraction, the test
    // cannot overflow: with first 3, count 2 and 4 values, 2 > 1 fails it.
    if (!attr || attr->m_first > entry->m_values.size() ||
        attr->m_count > entry->m_values.size() - attr->m_first)
        return {};
    return std::span<const std::string_view>(entry->m_values).subspan(attr->m_first, attr->m_count);
}

std::span<const std::string_view> qrv_ldap_entry_values(const qrv_ldap_entry* entry,
                                                       std::string_view name)
{
    return qrv_ldap_entry_attr_values(entry, qrv_ldap_entry_find_attr(entry, name));
}

bool qrv_ldap_entry_first_text(const qrv_ldap_entry* entry, std::string_view name,
                               std::string_view* out)
{
    auto values = qrv_ldap_entry_values(entry, name);
    if (values.empty())
        return false;
    std::string_view v = values.front();
    size_t nul = v.find('\0');
    *out = nul == std::string_view::npos ? v : v.substr(0, nul);
    return true;
}

size_t qrv_ldap_value_copy(std::string_view value, char* buf, size_t size)
{
    if (size == 0)
        return 0;
    size_t nul = value.find('\0');
    size_t n = nul == std::string_view::npos ? value.size() : nul;
    // With size 4 and the value "abcdef", n drops from 6 to 3, buf holds "abc" and a NUL, and 3 is
    // returned.
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, value.data(), n);
    buf[n] = '\0';
    return n;
}

void qrv_ldap_mem_entry_view(const qrv_ldap_mem_entry& src, qrv_ldap_entry* view)
{
    qrv_ldap_entry_clear(view);
    view->m_dn = src.m_dn;
    for (const qrv_ldap_mem_attr& attr : src.m_attrs) {
        // m_first is the value count before this attribute's values are appended, so each
        // attribute's range directly follows the previous one.
        view->m_attrs.push_back({attr.m_name, static_cast<uint32_t>(view->m_values.size()),
                                 static_cast<uint32_t>(attr.m_values.size())});
        for (const std::string& value : attr.m_values)
            view->m_values.emplace_back(value);
    }
}
