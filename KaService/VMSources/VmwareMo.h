#pragma once
// The managed-object tree of a VM information source: datacenters, folders, clusters, compute
// resources, hosts, resource pools and virtual machines, linked child to parent below a root
// object of the source's own, applied from each poll's update set. Hosts also fill the
// source's port-group table and carry their management address.
//
// Every object is found through the source's tree (reference value -> record); the tree lock
// guards look-ups, insertions and deletions, never the fields of a record, which only the
// source's job changes.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmUpdateSet.h"

#include <cstdint>
#include <string>
#include <string_view>

struct qrv_vm_info_vm;

// Object types by index; an update's type must be one of the first eight names.
enum : uint32_t {
    QRV_VMWARE_MO_VM = 0,
    QRV_VMWARE_MO_HOST = 1,
    QRV_VMWARE_MO_RESOURCE_POOL = 2,
    QRV_VMWARE_MO_DATACENTER = 3,
    QRV_VMWARE_MO_FOLDER = 4,
    QRV_VMWARE_MO_CLUSTER = 5,
    QRV_VMWARE_MO_COMPUTE_RESOURCE = 6,
    QRV_VMWARE_MO_ROOT = 7,
    QRV_VMWARE_MO_UNKNOWN = 8,
};

constexpr const char* QRV_VMWARE_ROOT_MO = "QrvVMwareRootMo";
constexpr uint32_t QRV_VM_MAX_MONITORED = 40000;  // machines over all sources
constexpr uint32_t QRV_VM_CHILD_BUCKETS = 16;
constexpr size_t QRV_VM_NW_FIELD_SIZE = 256;      // each half of a port-group key
constexpr size_t QRV_VM_NW_KEY_SIZE = 2 * QRV_VM_NW_FIELD_SIZE;

// One attribute: name and value (the value may be absent).
struct qrv_vm_attr {
    qrv_alloc_stats* m_alloc;
    char* m_name;
    char* m_value;
};

// One port group of a host: its attributes "portgroup", "vlanId" and "vswitchName".
struct qrv_vmware_nw {
    qrv_alloc_stats* m_alloc;
    qrv_hash* m_attrs;  // name with NUL -> qrv_vm_attr*
};

struct qrv_vmware_mo {
    qrv_alloc_stats* m_alloc;
    uint32_t m_type;
    char* m_ref;      // key in the tree
    char* m_name;
    char* m_parent;
    char* m_host;     // machines: "runtime.host"
    char* m_rp;       // machines: "resourcePool"
    qrv_hash* m_children;     // child reference with NUL, no value; made at first use
    qrv_vm_info_vm* m_vm;     // machines: made at first processing
    qrv_vector* m_attrs;      // other objects: qrv_vm_attr*, made at first use
    uint32_t m_processed;     // machines: seconds since 1970 of the last processing
    uint8_t m_digest[16];     // MD5 of the last large property text
    uint8_t m_counted;        // a machine that entered a tree (and so counts)
    uint32_t m_seen;          // the source's full-set number of the last full set naming it
};

// A property value as the SOAP layer delivers it (the raw XML text of its element) as plain
// text: entity and character references become the characters they stand for; a reference that
// is not one stays as written. Attributes hold plain text, decoded once here.
std::string qrv_vm_xml_text_decode(std::string_view raw);

// Type index of a type name (QRV_VMWARE_MO_UNKNOWN for any other text).
uint32_t qrv_vmware_mo_type_from_name(const char* name);

// The tree with its root object; null on failure.
qrv_hash* qrv_vm_mo_hash_construct(qrv_vm_info_source* source);
int qrv_vm_info_mo_hash_init(qrv_vm_info_source* source, qrv_hash* tree);
// Releases every object of the source's tree and the tree itself (no unregistration).
void qrv_vm_mo_hash_destruct(qrv_vm_info_source* source);

// The object of a reference, looked up under the tree lock, or null.
qrv_vmware_mo* qrv_vmware_mo_find(qrv_vm_info_source* source, const char* ref);

// Applies an update set to the tree. After a full set read to its end, every object it did not
// name is removed as a leave would (machines unregistered). 0 or -1.
int qrv_vmware_mo_parse_updates(qrv_vm_info_source* source, const qrv_vm_update_set* updates);
int _qrv_vmware_conn_parse_single_update_i(qrv_vm_info_source* source, qrv_vmware_mo* mo,
                                           const qrv_vm_object_update* update);
// Links the objects of an update set to their parents. 0.
int qrv_vmware_mo_re_org(qrv_vm_info_source* source, const qrv_vm_update_set* updates);
int qrv_vmware_mo_join_parent(qrv_vm_info_source* source, qrv_vmware_mo* mo, const char* ref);
int qrv_vmware_mo_leave_parent(const char* ref, qrv_vm_info_source* source, qrv_vmware_mo* mo);

int qrv_vmware_host_prop_change(qrv_vmware_mo* mo, const qrv_vm_object_update* update,
                                const char* property);
// The management address in a "config.network.vnic" text: *out gets a new text or stays null.
int qrv_vmware_parse_host_ip(qrv_alloc_stats* stats, const char* text, char** out);
int qrv_vmware_parse_host_portgroup(qrv_vm_info_source* source, const char* hostRef,
                                    const char* text);
int qrv_vmware_update_nw_hash(qrv_vm_info_source* source, const char* hostRef,
                              const char* portGroup, qrv_hash* attrs);
// Makes a port-group key: host reference and port-group name in zero-filled fields.
void qrv_vmware_nw_key(uint8_t key[QRV_VM_NW_KEY_SIZE], const char* hostRef, const char* portGroup);

// 1 when the text's digest differs from the object's (which is then replaced), else 0.
int qrv_vmware_mo_attr_changed(qrv_vmware_mo* mo, const char* text, const char* label);

void qrv_vmware_mo_destruct(qrv_vmware_mo* mo);
// Unregisters every machine, releases every object and frees the tree. 0.
int qrv_vmware_age_out_mos(qrv_vm_info_source* source);

// Attribute records and tables.
qrv_vm_attr* qrv_vm_attr_construct(qrv_alloc_stats* stats, const char* name, const char* value);
void qrv_vm_attr_destruct(qrv_vm_attr* attr);
// An attribute table (name with NUL -> qrv_vm_attr*) whose entries free their records.
qrv_hash* qrv_vm_attr_hash_construct(qrv_alloc_stats* stats, uint32_t nbuckets);
void qrv_vm_attr_hash_destruct(qrv_hash* table);
qrv_vm_attr* qrv_vm_attr_hash_find(qrv_hash* table, const char* name);
qrv_hash* qrv_vm_attr_hash_dup(qrv_alloc_stats* stats, qrv_hash* table);

// The number of machines held in all trees.
uint32_t qrv_vm_monitored_count();
