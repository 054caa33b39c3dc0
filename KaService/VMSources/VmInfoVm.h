#pragma once
// Processing of the virtual machines a poll changed: each machine's attribute table (its own
// properties and those of its ancestors), its network interfaces and guest addresses from
// "guest.net", and the split of its addresses into removed, added and kept ones, which the
// tags code turns into registrations.
#include "KaService/VMSources/VmwareMo.h"

#include <cstdint>

constexpr uint32_t QRV_VM_MAX_IPS = 10;           // addresses per machine, all interfaces
constexpr size_t QRV_VM_IP_TEXT_SIZE = 64;        // an address text in an address vector
constexpr size_t QRV_VM_MAC_FIELD_SIZE = 32;
constexpr size_t QRV_VM_NIC_KEY_SIZE = QRV_VM_MAC_FIELD_SIZE + QRV_VM_NW_FIELD_SIZE;
// Ancestor chains are followed at most this far, so a malformed tree cannot loop.
constexpr uint32_t QRV_VM_MAX_PARENT_DEPTH = 64;

// One network interface of a machine.
struct qrv_vm_nic {
    qrv_alloc_stats* m_alloc;
    qrv_hash* m_ips;       // address text with NUL, no value; null without "ipConfig"
    qrv_hash* m_pgAttrs;   // copy of the port group's attributes, or null
};

// One attribute's change in a processing pass.
struct qrv_vm_attr_change {
    qrv_alloc_stats* m_alloc;
    char* m_name;
    char* m_old;  // null for a new attribute
    char* m_new;
};

struct qrv_vm_info_vm {
    qrv_alloc_stats* m_alloc;
    qrv_hash* m_nics;   // 288-byte key -> qrv_vm_nic*; null when the machine reports none
    qrv_hash* m_attrs;  // name with NUL -> qrv_vm_attr*
    // A processing whose registration failed keeps its changes here (the properties of the
    // object update and the "guest.net" text), to be processed again on the next poll.
    qrv_vm_object_update* m_pending;
};

qrv_vm_info_vm* qrv_vm_info_vm_construct(qrv_alloc_stats* stats);
void qrv_vm_info_vm_destruct(qrv_vm_info_vm* vm);

// Processes the objects of an update set whose type bit (1 << type) is in mask. 0 or -1.
int qrv_vmware_mo_proc_updates(qrv_vm_info_source* source, const qrv_vm_update_set* updates,
                               uint32_t mask);
int qrv_vmware_mo_proc_nonvm(qrv_vm_info_source* source, qrv_vmware_mo* mo, uint32_t now);
// Collects the machines below an object (qrv_vmware_mo* elements) that were processed before
// now. 0 or -1.
int qrv_vmware_mo_find_child_mos(qrv_vm_info_source* source, qrv_vmware_mo* mo,
                                 qrv_vector* out, uint32_t now);
int qrv_vmware_mo_proc_vm(qrv_vm_info_source* source, qrv_vmware_mo* mo,
                          const qrv_vm_object_update* update, uint32_t now);
int qrv_vmware_mo_check_parent(qrv_vm_info_source* source, qrv_vmware_mo* mo, qrv_vm_info_vm* vm,
                               qrv_vector* changes, const char* start, int wholeChain);
int qrv_vmware_mo_proc_vm_i(qrv_vm_info_vm* vm, const char* name, const char* value,
                            qrv_vm_attr_change** change);
// Sets an attribute in a table; a new or changed value yields a change record when asked. 0, or
// -1 when memory runs out.
int qrv_vmware_update_attr_hash(qrv_alloc_stats* stats, qrv_hash* table, const char* name,
                                const char* value, qrv_vm_attr_change** change);

// A nic table from a "guest.net" text (*out null for an empty text). 0 or -1.
int qrv_vmware_mo_proc_vm_guest_net(qrv_vm_info_source* source, qrv_vmware_mo* mo,
                                    const char* text, qrv_hash** out);
// Splits the addresses of two nic tables; the vectors hold QRV_VM_IP_TEXT_SIZE texts. 0 or -1.
int qrv_vmware_mo_proc_vm_ip_compare(qrv_alloc_stats* stats, qrv_hash* oldNics, qrv_hash* newNics,
                                     qrv_vector** removed, qrv_vector** added, qrv_vector** kept);

// The addresses of a nic table in table order, or null when it has none.
qrv_vector* qrv_vm_nic_hash_ips(qrv_alloc_stats* stats, qrv_hash* nics);
int qrv_vm_vector_has_text(qrv_vector* vec, const char* text);
qrv_hash* qrv_vm_nic_hash_construct(qrv_alloc_stats* stats);
void qrv_vm_nic_destruct(qrv_vm_nic* nic);
void qrv_vm_nic_hash_destruct(qrv_hash* nics);
void qrv_vm_attr_change_destruct(qrv_vm_attr_change* change);
