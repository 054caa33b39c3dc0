// Fuzz target for the group engine's entry callback: the input is a series of directory entries
// (DN, attribute names, values of any bytes and length) as a server could return them to group
// and user searches. Attribute names are mostly the ones the engine reads (member attributes
// with ranges, primary group token and ID, modify time, mail) so the input reaches every rule.
// Pending member ranges are taken as the member search takes them. At the end every byte the
// engine allocated must have been freed.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "tests/fuzz/driver/FuzzReader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kNames[] = {"member", "Member", "uniqueMember", "memberUid", "cn", "uid", "sAMAccountName",
                              "primaryGroupToken", "primaryGroupID", "modifyTimestamp", "mail", "member;range=",
                              "member;range=0-", "MEMBER;RANGE=", "uniquemember;range=", "cn;range="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    FuzzReader in{data, size};
    const uint8_t flags = in.Byte();
    qrv_alloc_stats stats{};
    char alt[] = "displayName";
    qrv_gm_query_cfg cfg{};
    cfg.m_is_ad = flags & 1;
    cfg.m_attrs[QRV_LDAP_ALT_USER_NAME_1_ATTR] = alt;
    qrv_ldap_ctrl* ctrl = qrv_ldap_ctrl_construct(&stats, &cfg, 1);
    if (!ctrl)
        abort();
    char token[QRV_LDAP_TOKEN_SIZE] = "";
    qrv_ldap_search_ctx ctx{};
    ctx.m_ctrl = ctrl;
    ctx.m_objs = qrv_hash_construct(&stats, 16, nullptr, nullptr);
    ctx.m_names = qrv_hash_construct(&stats, 16, nullptr, nullptr);
    ctx.m_track_newest = (flags >> 1) & 1;
    ctx.m_token = (flags & 4) ? token : nullptr;
    ctx.m_subgroups = (flags & 8) ? qrv_vector_construct(&stats, sizeof(char*), 2) : nullptr;
    qrv_ldap_ctrl_pg_table(ctrl);

    std::vector<qrv_ldap_mem_entry> entries;
    qrv_ldap_entry view;
    for (int e = 0; e < 64 && in.n; ++e) {
        const uint8_t kind = in.Byte();
        qrv_ldap_mem_entry entry;
        entry.m_dn = in.Long();
        uint8_t nattrs = in.Byte() % 8;
        for (uint8_t a = 0; a < nattrs; ++a) {
            qrv_ldap_mem_attr attr;
            uint8_t sel = in.Byte();
            if (sel < 0xC0) {
                attr.m_name = kNames[sel % (sizeof kNames / sizeof kNames[0])];
                if (attr.m_name.back() == '=' || attr.m_name.back() == '-')
                    attr.m_name += in.Short();
            } else {
                attr.m_name = in.Short();
            }
            uint8_t nvalues = in.Byte() % 8;
            for (uint8_t v = 0; v < nvalues; ++v)
                attr.m_values.push_back(in.Long());
            entry.m_attrs.push_back(std::move(attr));
        }
        ctx.m_type = (kind & 1) ? QRV_LDAP_TYPE_USER : QRV_LDAP_TYPE_GROUP;
        ctx.m_read_members = (kind >> 1) & 1;
        qrv_ldap_mem_entry_view(entry, &view);
        if (qrv_ldap_ctrl_entry_cb(nullptr, &view, &ctx) != 0)
            abort();
        // The member search asks for a pending range by taking it from the object.
        if (kind & 4) {
            char dn[QRV_LDAP_DN_SIZE];
            size_t len = qrv_ldap_ctrl_normalize_dn(entry.m_dn, dn);
            if (strlen(dn) != len || len > QRV_LDAP_DN_SIZE - 1)
                abort();
            qrv_ldap_obj* obj = qrv_ldap_ctrl_find_obj(ctx.m_objs, std::string_view(dn, len));
            if (obj && obj->m_pending_range) {
                qrv_str_free(&stats, obj->m_pending_range);
                obj->m_pending_range = nullptr;
            }
        }
    }
    if (strnlen(token, sizeof token) >= sizeof token || strnlen(ctx.m_newest, sizeof ctx.m_newest) >= sizeof ctx.m_newest)
        abort();

    qrv_ldap_ctrl_str_vec_free(ctx.m_subgroups);
    qrv_ldap_ctrl_obj_table_free(ctx.m_objs);
    qrv_hash_destruct(ctx.m_names);
    qrv_ldap_ctrl_destruct(ctrl);
    if (stats.m_allocated != stats.m_freed)
        abort();
    return 0;
}
