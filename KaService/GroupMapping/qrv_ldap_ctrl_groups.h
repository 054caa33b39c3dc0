#pragma once
// Three steps of a group-membership run (qrv_ldap_ctrl_search.h): the limited search, which
// follows only the query's included groups and their nested groups down to the nesting limit;
// the custom groups, whose members are the users matching an LDAP filter of the firewall's
// choosing; and the group records, each with the full, nested, de-duplicated list of its users
// and an MD5 digest of that list.
//
// Runs inside the engine lock held by the run.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The account-enabled term of Active Directory searches: the account-disabled bit is clear.
extern const char qrv_ldap_ad_active_filter[];

int qrv_ldap_ctrl_query_limited_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                       qrv_hash* names);
int qrv_ldap_ctrl_query_single_included_group(qrv_ldap_ctrl* ctrl, const char* dn, qrv_hash* objs,
                                              qrv_hash* names, const std::atomic<uint32_t>* stop, int32_t level);
// token: QRV_LDAP_TOKEN_SIZE bytes receiving the group's primaryGroupToken (empty when none).
int qrv_ldap_ctrl_search_single_group(qrv_ldap_ctrl* ctrl, const char* dn, char* token, qrv_hash* objs,
                                      qrv_hash* names, const std::atomic<uint32_t>* stop);
// users 1: the group's users; 0: its subgroups, whose DNs are appended (char* copies) to
// subgroups.
int qrv_ldap_ctrl_search_single_group_members(qrv_ldap_ctrl* ctrl, const char* dn, const char* token,
                                              qrv_hash* objs, qrv_hash* names,
                                              const std::atomic<uint32_t>* stop, qrv_vector* subgroups,
                                              uint32_t users);
// The memberOf term's escaping of a DN: letters, digits, blank, ",", "-", ".", "=" and "_"
// stay, every other byte becomes a backslash and two upper-case hexadecimal digits.
std::string qrv_ldap_ctrl_escape_dn(std::string_view dn);

// Custom groups: *out receives one record per custom group (custom = 1). 0 or -1.
int qrv_ldap_ctrl_query_custom_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                      qrv_vector** out);
int qrv_ldap_ctrl_search_custom_group_members(qrv_ldap_ctrl* ctrl, const char* name, const char* filter,
                                              qrv_hash* objs, qrv_ldap_group* group,
                                              const std::atomic<uint32_t>* stop, char* errbuf);
int qrv_ldap_ctrl_custom_entry_cb(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg);
// Moves the custom records into *list (made when missing): one named like a group's DN takes
// that group's place, the others are appended. custom is left empty. 0 or -1.
int qrv_ldap_ctrl_merge_custom_grps(qrv_ldap_ctrl* ctrl, qrv_vector* custom, qrv_vector** list);

// The group records of every group object that is not excluded; *out null when there is none.
int qrv_ldap_ctrl_construct_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                   qrv_hash* names, qrv_vector** out);
// Collects into group the users reachable from obj through members, at any depth (an explicit
// stack: deep or cyclic nesting cannot exhaust the thread's stack). 0 or -1.
int qrv_ldap_ctrl_group_add_obj(qrv_ldap_ctrl* ctrl, qrv_hash* objs, qrv_hash* names, uint32_t stamp,
                                qrv_ldap_group* group, qrv_ldap_obj* root, qrv_ldap_obj* obj);
int qrv_ldap_ctrl_group_add_user(qrv_ldap_ctrl* ctrl, qrv_ldap_group* group, qrv_ldap_obj* user);
// Sorts the users (DN, name, email, alternative names) and sets the membership digest.
void qrv_ldap_ctrl_members_md5(qrv_ldap_group* group);
// Sorts group records by DN, so that the composed order never depends on a table's history.
void qrv_ldap_ctrl_sort_groups(qrv_vector* groups);
