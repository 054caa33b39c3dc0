#pragma once
// The settings of one group query as a firewall registers them: what the group-membership
// engine (qrv_ldap_ctrl.h) is configured from. The query's record owns every text, list and
// table here; the engine copies what it keeps.
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_vector.h"

#include <cstdint>

// Kinds of attributes and object classes a query can name (rows of qrv_ldap_conf_table).
enum qrv_ldap_conf_id : uint32_t {
    QRV_LDAP_GROUP_OBJECTCLASS = 0,
    QRV_LDAP_GROUP_MEMBER_ATTR = 1,
    QRV_LDAP_GROUP_NAME_ATTR = 2,
    QRV_LDAP_USER_OBJECTCLASS = 3,
    QRV_LDAP_USER_NAME_ATTR = 4,
    QRV_LDAP_CONTAINER_OBJECTCLASS = 5,
    QRV_LDAP_LAST_MODIFY_TIME_ATTR = 6,
    QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR = 7,
    QRV_LDAP_PRIMARY_GROUP_ID_ATTR = 8,
    QRV_LDAP_EMAIL_ATTR = 9,
    QRV_LDAP_OLD_MAX = 10,
    QRV_LDAP_USER_EMAIL_ATTR = 11,
    QRV_LDAP_GROUP_EMAIL_ATTR = 12,
    QRV_LDAP_ALT_USER_NAME_1_ATTR = 13,
    QRV_LDAP_ALT_USER_NAME_2_ATTR = 14,
    QRV_LDAP_ALT_USER_NAME_3_ATTR = 15,
    QRV_LDAP_CONF_COUNT = 16,
};

// One directory server of a query.
struct qrv_gm_server {
    char* m_host;
    uint16_t m_port;  // 0: the protocol's default
};

struct qrv_gm_query_cfg {
    char* m_bind_dn;
    char* m_bind_password;
    char* m_base;          // search base DN, or null
    char* m_group_filter;  // or null
    char* m_user_filter;   // or null
    char* m_domain;
    char* m_attrs[QRV_LDAP_CONF_COUNT];  // comma lists by kind; null: the kind's default
    qrv_vector* m_include;               // char* group DNs (group_include_list), or null
    qrv_hash* m_custom;                  // custom group name\0 -> LDAP filter\0, or null
    uint32_t m_tls;                      // LDAPS, with StartTLS as the fallback
    uint32_t m_is_ad;                    // the directory is Active Directory
    int32_t m_nested_level;              // nesting limit of included groups
    uint32_t m_limited_off;              // limited_group_search "no"
    int32_t m_bind_timelimit;            // seconds
    int32_t m_search_timelimit;          // seconds per wait of a search
    char* m_name;                        // the query's name
    qrv_vector* m_servers;               // qrv_gm_server
};
