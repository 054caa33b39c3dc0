#pragma once
// The domain map of an Active Directory query: which NetBIOS domain name belongs to which DNS
// domain of the directory, read from the cross-references below the partitions container of
// the directory's configuration.
//
// Runs under the engine lock; the search takes the LDAP layer's lock around its calls.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"

#include <atomic>
#include <cstdint>

constexpr size_t QRV_LDAP_NETBIOS_SIZE = 16;
constexpr size_t QRV_LDAP_DNS_ROOT_SIZE = 256;

// One pair, lower-case UTF-8, never cut inside a character.
struct qrv_ldap_dns_pair {
    char m_netbios[QRV_LDAP_NETBIOS_SIZE];
    char m_dns[QRV_LDAP_DNS_ROOT_SIZE];
};

// Appends to pairs (a qrv_vector of qrv_ldap_dns_pair made by the caller) every (NetBIOS name,
// DNS root) pair of the directory. A base DN without "dc=" gives no pairs. 0 or -1.
int qrv_ldap_ctrl_query_dns(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_vector* pairs);

// The entry callback of that search; arg is the pairs vector. 0, or -1 when a pair could not be
// kept.
int qrv_ldap_ctrl_dns_entry_cb(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg);
