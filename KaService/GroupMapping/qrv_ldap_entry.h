#pragma once
// qrv_ldap_entry: the read-only view of one directory entry that the LDAP layer hands to an
// entry callback: the entry's DN, its attributes in the order the server sent them (names as
// sent, options included, such as "member;range=0-1499"), and each attribute's values as byte
// strings with their lengths. A value may hold NUL bytes and carries no terminator of its own.
//
// Two back-ends fill the same view, so everything above the layer reads entries one way:
//  - a libldap search result: the view points into the result message and lives until the
//    entry callback returns;
//  - an in-memory entry (qrv_ldap_mem_entry below): the view points into that entry, which
//    must outlive it. Tests and fuzz targets build entries this way without a server.
//
// A view is used by one thread at a time; it owns no text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One attribute of an entry: its name and the range of its values in qrv_ldap_entry::m_values.
struct qrv_ldap_attr {
    std::string_view m_name;
    uint32_t m_first;  // index of the first value
    uint32_t m_count;  // number of values (0 when the attribute came without values)
};

struct qrv_ldap_entry {
    std::string_view m_dn;                 // empty when the entry has none
    std::vector<qrv_ldap_attr> m_attrs;    // in the order the server sent them
    std::vector<std::string_view> m_values;  // the values of all attributes, attribute by attribute
};

// Empties the view, keeping its storage for the next entry.
void qrv_ldap_entry_clear(qrv_ldap_entry* entry);

// The first attribute whose whole name equals name, ignoring ASCII case ("member" does not
// match "member;range=0-1499"), or null.
const qrv_ldap_attr* qrv_ldap_entry_find_attr(const qrv_ldap_entry* entry, std::string_view name);

// The values of one attribute of the entry.
std::span<const std::string_view> qrv_ldap_entry_attr_values(const qrv_ldap_entry* entry,
                                                            const qrv_ldap_attr* attr);

// The values of the attribute named name (as qrv_ldap_entry_find_attr); empty when the entry
// has no such attribute or it has no values.
std::span<const std::string_view> qrv_ldap_entry_values(const qrv_ldap_entry* entry,
                                                       std::string_view name);

// The first value of the attribute named name, as text: the value's bytes up to its first NUL.
// False when the entry has no value of that name.
bool qrv_ldap_entry_first_text(const qrv_ldap_entry* entry, std::string_view name,
                               std::string_view* out);

// Copies a value as text into buf: its bytes up to its first NUL, at most size - 1 of them, and
// a NUL. Returns the bytes copied (without the NUL); nothing is written when size is 0.
size_t qrv_ldap_value_copy(std::string_view value, char* buf, size_t size);

// The in-memory back-end: an entry that owns its texts.
struct qrv_ldap_mem_attr {
    std::string m_name;
    std::vector<std::string> m_values;  // bytes; may hold NULs
};

struct qrv_ldap_mem_entry {
    std::string m_dn;
    std::vector<qrv_ldap_mem_attr> m_attrs;
};

// Fills view with the DN, attributes and values of src (in src's order). The view points into
// src: src must stay unchanged while the view is used.
void qrv_ldap_mem_entry_view(const qrv_ldap_mem_entry& src, qrv_ldap_entry* view);
