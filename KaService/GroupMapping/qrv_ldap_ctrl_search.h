#pragma once
// The group-membership run of the engine: qrv_ldap_ctrl_query_group_membership reads the groups
// and users of the directory into a fresh set of objects (incrementally, on top of the objects
// kept from the previous run, when it can) and hands back one group record per group with its
// nested, de-duplicated users. This file holds the run and the group, member, subgroup and user
// searches with the incremental merge; the included groups, custom groups and the building of
// the records are in qrv_ldap_ctrl_groups.h.
//
// Threads: a run holds the engine lock from start to end; every search also takes the LDAP
// layer's lock around its calls into libldap. The stop flag belongs to the query: other threads
// set it, the run only reads it, and a set flag makes the running search abandon its request
// and the run fail.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"

#include <atomic>
#include <cstdint>
#include <vector>

// One run. ctrl must be connected. On success *out holds qrv_ldap_group records sorted by DN
// (null when the directory has no group); the caller frees it with qrv_ldap_ctrl_object_vec_free.
// force_full: read everything even when objects of an earlier run are kept. 0 or -1.
// unchanged (optional): in, 1 when the caller still holds what it made of the records of the
// engine's last successful run and can use it again; out, 1 when this run found exactly the
// objects those records were built from, so no records were built (*out stays null), else 0.
// A run with custom groups always builds its records (their searches are not kept).
int qrv_ldap_ctrl_query_group_membership(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop,
                                         qrv_vector** out, uint32_t force_full, uint32_t* unchanged = nullptr);
// The digest of what group records are built from: every object (type, excluded mark, DN,
// name, email, alternative names, members in order), every name-table entry and every
// primary-group-table entry (pg, may be null), taken in key order so that the tables' history
// does not change it.
void qrv_ldap_ctrl_state_digest(qrv_hash* objs, qrv_hash* names, qrv_hash* pg, uint8_t out[16]);

// The steps of a run, on the run's object and name tables.
int qrv_ldap_ctrl_search_group(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                               qrv_hash* names, uint32_t incremental, uint32_t* full_user_search);
int qrv_ldap_ctrl_search_group_member(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, char** member_attrs,
                                      qrv_ldap_search_ctx* ctx, qrv_hash* objs, qrv_hash* names,
                                      uint32_t no_subgroups, uint32_t incremental, uint32_t* full_user_search);
int qrv_ldap_ctrl_check_subgroups(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, char** member_attrs,
                                  qrv_ldap_search_ctx* ctx, qrv_hash* objs, qrv_hash* names,
                                  uint32_t incremental, uint32_t* full_user_search);
// 1 when the group's members must be searched; 0 when not, with *kept set to the kept object of
// an unchanged group (null when the group was handled already).
int qrv_ldap_ctrl_group_unchanged(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, uint32_t incremental,
                                  qrv_ldap_obj** kept);
// The generalized time (YYYYMMDDHHMMSS, an optional fraction, then "Z", an offset or nothing)
// of the next whole second, in the same form (a fraction's digits become zeros): false when
// stamp is no such time or out has too little room.
bool qrv_ldap_ctrl_next_second(const char* stamp, char* out, size_t size);
// newest: QRV_LDAP_MODIFY_TIME_SIZE bytes, receives the greatest modify time met (or empty).
// An incremental search reads the users stamped since the engine's last modify time; once the
// newest second is settled (qrv_ldap_ctrl), every user stamped in that second or before was
// read after the second ended, and the search starts at the next second.
int qrv_ldap_ctrl_search_user(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                              qrv_hash* names, uint32_t incremental, char* newest);
// The normalized DNs of every user the user search would return (base, user classes and user
// filter, no modify-time term): a paged search that asks for no attribute ("1.1"). An
// incremental run reads only changed users; deleted ones, and users moved out of the base or
// the filter, are simply no longer there, and this is how the run learns of them. 0 or -1.
int qrv_ldap_ctrl_search_present_users(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop,
                                       qrv_ldap_dn_set* out);
// Merges an incremental run's tables with the kept ones, in two steps, so that the run does
// what does not depend on which users the directory still holds while its presence search
// goes on. The first step takes the kept data of the groups the run found unchanged; when the
// run's objects go into the kept table (m_into_kept, the kept table spread over as many
// buckets as its size calls for) it also merges the tables as if every kept user were still
// there. After the second, *objs and *names hold the merged tables and the engine's kept
// tables what is left to free with them: kept users the run did not read are carried over
// when present holds their DN (null: none is, the run read every user), the others dropped
// with their names and counted in *dropped. After a
// failure of either step, or when the second is not made, the engine's kept tables are to be
// dropped with the run's. 0 or -1.
struct qrv_ldap_merge {
    std::vector<qrv_ldap_obj*> m_kept_users;  // the kept users before the first step
    bool m_into_kept = false;                 // the run's objects moved into the kept table
};
int qrv_ldap_ctrl_merge_begin(qrv_ldap_ctrl* ctrl, qrv_hash** objs, qrv_hash** names, qrv_ldap_merge* merge);
int qrv_ldap_ctrl_merge_end(qrv_ldap_ctrl* ctrl, qrv_hash** objs, qrv_hash** names, const qrv_ldap_dn_set* present,
                            qrv_ldap_merge* merge, uint32_t* dropped);

// One engine search: the engine's connection and search time limit, the entry callback of
// qrv_ldap_ctrl_entry.h and an abort test that reads ctx->m_abort. base null: the engine's base
// DN. 0, or a negative qrv_ldap_rc. A base that does not exist fails the search unless
// missingBaseOk (reads of an included group or a member by its DN, and the partitions
// container, which a directory may not have).
int qrv_ldap_ctrl_do_search(qrv_ldap_ctrl* ctrl, const char* base, const char* filter, char** attrs,
                            int32_t scope, qrv_ldap_search_ctx* ctx, bool missingBaseOk = false);
// The same with another entry callback and argument; the abort test reads stop.
int qrv_ldap_ctrl_do_search_cb(qrv_ldap_ctrl* ctrl, const char* base, const char* filter, char** attrs,
                               int32_t scope, qrv_ldap_entry_fn cb, void* arg,
                               const std::atomic<uint32_t>* stop, bool missingBaseOk = false);

// Snapshot of the objects of a table in table order (objects are never freed during a run, so
// the pointers stay valid while searches add objects to the table).
std::vector<qrv_ldap_obj*> qrv_ldap_ctrl_obj_list(qrv_hash* objs);
inline bool qrv_ldap_ctrl_stopped(const std::atomic<uint32_t>* stop)
{
    return stop && stop->load(std::memory_order_relaxed) != 0;
}
