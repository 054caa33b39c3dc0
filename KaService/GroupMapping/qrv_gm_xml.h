#pragma once
// The texts a group query's run leaves for the firewalls: one XML text per group (its
// members, answered by get group_users), the groups_info overview (answered by get group) and
// the result digest over all group texts; and the dump of these texts to files.
//
// A composed result is immutable: a run builds a new one and swaps it into the query under
// the query's lock, and a reply keeps the one it sends alive through its own reference.
#include "KaService/GroupMapping/qrv_gm_data.h"
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_md5.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

// Its memory is counted in its own statistics, since a reply may keep it after its query.
struct qrv_gm_result {
    qrv_alloc_stats m_stats{};
    qrv_alloc_stats* m_alloc = &m_stats;
    char* m_groups_info = nullptr;      // groups_info XML text
    uint32_t m_groups_info_len = 0;     // its length with the terminating NUL
    char m_digest[QRV_GM_ID_SIZE] = {}; // 32 lower-case hexadecimal digits
    qrv_hash* m_groups = nullptr;       // group DN\0 -> qrv_string_buffer* (the group's XML)
    uint32_t m_finish = 0;              // end of the run that composed it
    // The domain-cache answers the names were normalised with (DNS domain -> NetBIOS name, ""
    // for none): the texts hold only while the cache still gives these.
    std::unordered_map<std::string, std::string> m_dns;
    // Set on a result that renews an older one's texts for a later run: the texts above
    // belong to that result, which this one keeps alive.
    std::shared_ptr<const qrv_gm_result> m_texts_of;

    qrv_gm_result() = default;
    ~qrv_gm_result();
    qrv_gm_result(const qrv_gm_result&) = delete;
    qrv_gm_result& operator=(const qrv_gm_result&) = delete;
};

// The XML text of one group in the result (its length with the NUL in *len), or null.
const char* qrv_gm_result_group(const qrv_gm_result* result, const char* dn, uint32_t* len);

// Composes the result of a run from its group records and swaps it into the query. The
// group records' names are normalised through ctx. 0 or -1 (the query keeps its old result).
int qrv_gm_groups_compose_xml(qrv_gm_data* q, qrv_gm_name_ctx* ctx, qrv_vector* groups, uint32_t finish);
// One group's text into result's table, added to the digest. 0 or -1.
int qrv_gm_group_compose_xml(qrv_gm_data* q, qrv_gm_name_ctx* ctx, qrv_gm_result* result, qrv_ldap_group* group,
                             qrv_md5_ctx* md5);
// After a run that found nothing changed: the query's result again, with the finish time of
// this run (the texts are shared, not copied). 0, or -1 when the query has no result.
int qrv_gm_result_renew(qrv_gm_data* q, uint32_t finish);
// True when the query's result may stand for a run that finds the same objects as the run it
// was composed from: it was composed from that run's records and the domain cache still
// answers as it did for its names.
bool qrv_gm_result_reusable(qrv_gm_data* q, GroupQueryEnv* env);
// Drops the query's result.
void qrv_gm_data_free_xml(qrv_gm_data* q);

// The folder a query's dump goes to inside dump_root: dump_root, the query name as it stands
// and "/". False, with no folder, for a name that cannot be one path component: empty, "." or
// "..", or holding "/", a backslash, a control character or DEL.
bool qrv_gm_dump_folder(const std::string& dump_root, const char* name, std::string* folder);
// Writes the query's groups_info and one file per group into "<install>/groupdump/<query>/",
// after removing what an earlier dump left there. Nothing outside that folder is touched.
int qrv_gm_data_dump_all(qrv_gm_data* q, const char* install_dir);
