#pragma once
// Directory entry processing of the group-membership engine: every entry an engine search
// returns becomes a directory object (qrv_ldap_obj) of the search's object table, or updates the
// one it already has: type, name, members (member attributes delivered whole or in ranges),
// membership through users' primary group IDs, modify time, email and alternative names.
//
// Values are taken by their length: a value's text ends at its first NUL or at its end.
// Problems with one entry are logged and never stop a search.
//
// Runs on the thread of the search, under the engine lock.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"

#include <string_view>

// The entry callback of engine searches; arg is a qrv_ldap_search_ctx. Always 0.
int qrv_ldap_ctrl_entry_cb(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg);

// Creates the object of a normalized DN in objs (and its name key in names, when both a name and
// a name table are given). Null when the DN is already there or memory runs out. link: where
// qrv_hash_find_slot just found the DN absent from objs (objs unchanged since), or null.
qrv_ldap_obj* qrv_ldap_ctrl_obj_hash_insert(qrv_ldap_ctrl* ctrl, const char* dn, const char* name,
                                           uint32_t type, qrv_hash* objs, qrv_hash* names,
                                           qrv_hash_entry** link = nullptr);

// Appends a copy of a (normalized) member value with its kind (0 on Active Directory). 0 or -1.
int qrv_ldap_ctrl_object_add_memeber(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* obj, std::string_view value,
                                     uint8_t kind);

// Adds the values of one attribute of the entry as members when it is a member attribute. 0.
int qrv_ldap_ctrl_check_member_attr(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* obj, const qrv_ldap_entry* entry,
                                    const qrv_ldap_attr* attr);

// Reads an attribute name as a member attribute, plain ("member") or ranged
// ("member;range=0-1499", "member;range=1500-*"). A ranged one that is not the last sets the
// object's pending range to the next range to ask for. 1 when its values are members, 0 when it
// is no member attribute, -1 when it is a range that does not follow the range asked for (start
// not where the last range ended, end past the range asked): the ranged read of the object ends
// and the values are not taken.
int qrv_ldap_ctrl_get_range(qrv_ldap_ctrl* ctrl, std::string_view attr_name, qrv_ldap_obj* obj);

// Keeps the entry's primaryGroupID with its object (m_pg_id); mark only chooses the log level
// (Debug for a plain user, Verbose for a user that is also a group).
void qrv_ldap_ctrl_add_to_primary_group(qrv_ldap_search_ctx* ctx, qrv_ldap* conn, const qrv_ldap_entry* entry,
                                        qrv_ldap_obj* obj, bool mark);
// Makes every group's primary-group members (m_pg_members) from the primary group IDs its users
// in objs hold now: a user belongs to the group whose primaryGroupToken, in the same domain part
// (the DN from its first "dc=" on), equals its primaryGroupID. Kept and newly read users alike,
// so a user that moved to another primary group, or left the directory, leaves the old one.
// Groups with such members (other than groups that are users too) are marked
// m_has_pg_members. 0, or -1 when memory runs out.
int qrv_ldap_ctrl_primary_members(qrv_ldap_ctrl* ctrl, qrv_hash* objs);

void qrv_ldap_ctrl_get_modify_time(qrv_ldap_ctrl* ctrl, qrv_ldap* conn, const qrv_ldap_entry* entry,
                                   qrv_ldap_obj* obj, qrv_ldap_search_ctx* ctx);

// Email and the three alternative names, unless the object has an email already. A group takes
// its email from the group email attribute, any other object from the user email attribute.
void qrv_ldap_ctrl_get_user_attrs(qrv_ldap_ctrl* ctrl, qrv_ldap* conn, const qrv_ldap_entry* entry,
                                  qrv_ldap_obj* obj);

// The object of a member through the name table (member kind and value), or null.
qrv_ldap_obj* qrv_ldap_ctrl_find_member_obj(qrv_ldap_ctrl* ctrl, const qrv_ldap_member* member,
                                           qrv_hash* names, qrv_hash* objs);
