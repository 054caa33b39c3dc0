#pragma once
// Tags made from virtual machines' attributes, and the register and unregister documents that
// carry a machine's addresses with their tags to the XML API processor (the agent's own
// registered-address store) and on to the firewalls.
#include "KaService/VMSources/VmInfoVm.h"

#include <cstddef>
#include <string>

constexpr size_t QRV_VM_TAG_SIZE = 128;  // a tag with its NUL

// Applies and forwards one machine's entries. 0 or -1.
int qrv_vmware_mo_proc_vm_xmlapi(qrv_vm_info_source* source, qrv_vm_info_vm* vm, qrv_hash* oldNics,
                                 qrv_vector* changes, qrv_vector* removed, qrv_vector* added,
                                 qrv_vector* kept);
// Composes one address's register and unregister document, applies it to the agent's store
// and appends its entries to the machine's accumulators. 0 or -1.
int qrv_vm_info_xmlapi_single_ip(qrv_vm_info_source* source, const char* ip, qrv_vector* regTags,
                                 qrv_vector* unregTags, std::string& regEntries, std::string& unregEntries);
// Unregisters every address of a machine, in the store and on the firewalls. 0 or -1.
int qrv_vmware_unreg_vm(qrv_vm_info_source* source, qrv_vmware_mo* mo);

// One tag from an attribute into buf (QRV_VM_TAG_SIZE bytes); empty when the value is empty.
void qrv_vm_attr_to_tag(qrv_vm_info_source* source, const char* name, const char* value, char* buf);
int qrv_vm_attr_hash_to_tags(qrv_vm_info_source* source, qrv_hash* attrs, qrv_vector* tags);
int qrv_vm_old_common_attr_to_tags(qrv_vm_info_source* source, qrv_vm_info_vm* vm,
                                   qrv_vector* changes, qrv_vector* tags);
// Appends a text as a tag, cut to 127 bytes on a UTF-8 boundary. 0 or -1.
int qrv_vm_vector_add_text(qrv_vector* tags, const char* text);
// The port-group attributes of the interface whose addresses hold the address, or null.
qrv_hash* qrv_vm_nic_attrs_for_ip(qrv_hash* nics, const char* address);
