/*
 * Follows each virtual machine's attributes and guest addresses for a VMware source and hands what
 * changed to the XML API registration. A machine update is applied to the machine's attribute
 * table, recording the old and new value of each attribute, and the machine inherits the
 * attributes of its host-or-folder chain and of its resource pool. Its "guest.net" text is parsed
 * into a table of interfaces keyed by MAC and network, each holding addresses and port-group
 * attributes copied from the source's network table. Old and new addresses are split into removed,
 * added and kept before qrv_vmware_mo_proc_vm_xmlapi is called. If any step fails, the attribute
 * changes are rolled back and the update is kept so the next poll retries it. Updates to other
 * objects reprocess the machines below them, with a pass stamp so that no machine is processed
 * twice in one poll.
 */
#include "KaService/VMSources/VmInfoVm.h"

#include "KaService/VMSources/VmTags.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }
// Keys of the attribute, address and tree tables include the terminating NUL, so lookups must use
// this same length.
uint32_t KeyLen(const char* text) { return static_cast<uint32_t>(strlen(text) + 1); }

// Release callback of a nic table: the stored value is a qrv_vm_nic pointer, which owns its
// address and port-group tables.
void NicRelease(void* value, uint32_t, void*) { qrv_vm_nic_destruct(*static_cast<qrv_vm_nic**>(value)); }

struct VectorDeleter {
    void operator()(qrv_vector* vec) const { qrv_vector_destruct(vec); }
};
using VectorPtr = std::unique_ptr<qrv_vector, VectorDeleter>;

// The change records of one machine's processing, freed with the vector.
struct ChangeVector {
    // m_vec may be null when construction fails; callers check it before use and the destructor
    // skips it.
    explicit ChangeVector(qrv_alloc_stats* stats)
        : m_vec(qrv_vector_construct(stats, sizeof(qrv_vm_attr_change*), 4)) {}
    // Frees every change record still held, so a processing that returns early leaks none.
    ~ChangeVector()
    {
        if (m_vec == nullptr)
            return;
        for (uint32_t i = 0; i < m_vec->m_count; ++i)
            qrv_vm_attr_change_destruct(At(i));
        qrv_vector_destruct(m_vec);
    }
    qrv_vm_attr_change* At(uint32_t i) const
    {
        return *static_cast<qrv_vm_attr_change**>(qrv_vector_at(m_vec, i));
    }
    // Takes the record; 0, or -1 (the record freed) when it cannot be added.
    int Add(qrv_vm_attr_change* change)
    {
        if (change == nullptr)
            return 0;
        // The vector copies the pointer, so on success the ChangeVector owns the record.
        if (qrv_vector_add(m_vec, &change) != 0) {
            qrv_vm_attr_change_destruct(change);
            KA_LOG_ERROR("qrv_vector_add failed\r\n");
            return -1;
        }
        return 0;
    }
    qrv_vector* m_vec;
};

// The stamp of the current processing passes of a source: the machines' pass starts a new one,
// the other objects' pass of the same poll shares it, so a machine brought up to date in the
// first pass is not processed again in the second.
uint32_t PassStamp(qrv_vm_info_source* source, uint32_t mask)
{
    // Only a pass that covers machines starts a new stamp; a pass over other objects in the same
    // poll reuses it. With stamp 5, the machines' pass makes it 6 and stamps the machines it
    // processes 6; in the next pass FindChildMos picks only machines whose stamp is below 6.
    if ((mask & (1u << QRV_VMWARE_MO_VM)) != 0 || source->m_passStamp == 0)
        ++source->m_passStamp;
    // Zero is never used as a stamp, so when the counter wraps past its largest value it restarts
    // at 1.
    if (source->m_passStamp == 0)
        source->m_passStamp = 1;
    return source->m_passStamp;
}

// Undoes the attribute changes of a processing whose registration failed, so the next attempt
// finds them again.
void RollBackAttrs(qrv_vm_info_vm* vm, const ChangeVector& changes)
{
    // The records are undone newest first, so when one name changed twice in a processing (by a
    // property and then by a parent), the earliest old value is the one left.
    for (uint32_t i = changes.m_vec->m_count; i-- > 0;) {
        qrv_vm_attr_change* change = changes.At(i);
        // A record without an old value came from a newly added attribute, so the attribute is
        // deleted rather than restored.
        if (change->m_old == nullptr) {
            qrv_hash_delete(vm->m_attrs, change->m_name, KeyLen(change->m_name));
        } else if (qrv_vm_attr* attr = qrv_vm_attr_hash_find(vm->m_attrs, change->m_name)) {
            // If the copy fails, the changed value stays.
            char* copy = qrv_strdup(vm->m_alloc, change->m_old);
            if (copy != nullptr) {
                qrv_str_free(vm->m_alloc, attr->m_value);
                attr->m_value = copy;
            }
        }
    }
}

// Keeps what a failed processing did not register, for the next poll.
void KeepPending(qrv_vm_info_source* source, qrv_vmware_mo* mo, const qrv_vm_object_update* update)
{
    // Changes from several failed attempts build up in one pending update of kind modify for this
    // machine's reference; the retry pass replays it.
    qrv_vm_info_vm* vm = mo->m_vm;
    if (vm->m_pending == nullptr) {
        vm->m_pending = new (std::nothrow) qrv_vm_object_update();
        // Without a pending record the machine is not added to the retry set either.
        if (vm->m_pending == nullptr)
            return;
        vm->m_pending->m_kind = QRV_VM_UPDATE_MODIFY;
        vm->m_pending->m_type = "VirtualMachine";
        vm->m_pending->m_ref = mo->m_ref;
    }
    // The update's changes are appended after those already pending, so a later value of a
    // property is replayed after an earlier one.
    if (update != nullptr && update != vm->m_pending) {
        for (const qrv_vm_prop_change& change : update->m_changes)
            vm->m_pending->m_changes.push_back(change);
    }
    source->m_retry.insert(mo->m_ref);
}

// Collects below an object; the caller holds the tree lock. Each object is visited once, so a
// machine below its folder, host and resource pool is collected once and a cycle ends.
int FindChildMos(qrv_vm_info_source* source, qrv_vmware_mo* mo, qrv_vector* out, uint32_t now,
                 std::unordered_set<const qrv_vmware_mo*>& visited)
{
    // Each object is recorded before its children are read, so an object reached again through
    // another parent, or through a cycle, is skipped.
    if (!visited.insert(mo).second)
        return 0;
    if (mo->m_children == nullptr || mo->m_children->m_count == 0) {
        KA_LOG_DEBUG("mo %s has no children\n\r\n", mo->m_ref);
        return 0;
    }
    qrv_hash_iter* iter = qrv_hash_iter_construct(mo->m_children);
    if (iter == nullptr) {
        KA_LOG_ERROR("qrv_hash_iter_construct() failed\r\n");
        return -1;
    }
    int rc = 0;
    const void* key = nullptr;
    // The loop ends at the first failure but still frees the iterator; a child reference missing
    // from the tree is logged and skipped.
    while (rc == 0 && qrv_hash_iter_next(iter, &key) != nullptr) {
        const char* ref = static_cast<const char*>(key);
        qrv_hash_entry* e = qrv_hash_find(source->m_tree, ref, KeyLen(ref));
        if (e == nullptr) {
            KA_LOG_WARN("cannot find child mo %s for parent %s\n\r\n", ref, mo->m_ref);
            continue;
        }
        qrv_vmware_mo* child = *static_cast<qrv_vmware_mo**>(qrv_hash_entry_value(e));
        if (child->m_type == QRV_VMWARE_MO_VM) {
            // A machine is collected only if it was not yet stamped in this poll's passes and not
            // already collected; other objects are descended into.
            if (child->m_processed < now && visited.insert(child).second && qrv_vector_add(out, &child) != 0) {
                KA_LOG_ERROR("qrv_vector_add failed\r\n");
                rc = -1;
            }
        } else if (FindChildMos(source, child, out, now, visited) != 0) {
            KA_LOG_ERROR("qrv_vmware_mo_find_child_mos failed for mo %s\r\n", child->m_ref);
            rc = -1;
        }
    }
    qrv_hash_iter_destruct(iter);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

qrv_vm_info_vm* qrv_vm_info_vm_construct(qrv_alloc_stats* stats)
{
    // The record starts zeroed, so the nic table and the pending update are null until set.
    auto* vm = static_cast<qrv_vm_info_vm*>(qrv_calloc(stats, sizeof(qrv_vm_info_vm)));
    if (vm == nullptr)
        return nullptr;
    vm->m_alloc = stats;
    vm->m_attrs = qrv_vm_attr_hash_construct(stats, 16);
    if (vm->m_attrs == nullptr) {
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
        qrv_free(stats, vm, sizeof(*vm));
        return nullptr;
    }
    return vm;
}

void qrv_vm_info_vm_destruct(qrv_vm_info_vm* vm)
{
    if (vm == nullptr)
        return;
    // The nic table is freed before the attribute table, and the pending update before the record
    // itself.
    qrv_vm_nic_hash_destruct(vm->m_nics);
    qrv_vm_attr_hash_destruct(vm->m_attrs);
    delete vm->m_pending;
    qrv_free(vm->m_alloc, vm, sizeof(*vm));
}

qrv_hash* qrv_vm_nic_hash_construct(qrv_alloc_stats* stats)
{
    return qrv_hash_construct(stats, 4, NicRelease, nullptr);
}

void qrv_vm_nic_destruct(qrv_vm_nic* nic)
{
    if (nic == nullptr)
        return;
    if (nic->m_ips != nullptr)
        qrv_hash_destruct(nic->m_ips);
    qrv_vm_attr_hash_destruct(nic->m_pgAttrs);
    qrv_free(nic->m_alloc, nic, sizeof(*nic));
}

void qrv_vm_nic_hash_destruct(qrv_hash* nics)
{
    if (nics != nullptr)
        qrv_hash_destruct(nics);
}

void qrv_vm_attr_change_destruct(qrv_vm_attr_change* change)
{
    if (change == nullptr)
        return;
    qrv_str_free(change->m_alloc, change->m_name);
    qrv_str_free(change->m_alloc, change->m_old);
    qrv_str_free(change->m_alloc, change->m_new);
    qrv_free(change->m_alloc, change, sizeof(*change));
}

// Sets one attribute and, when change is given, returns a record of the old and new value. An
// unchanged value returns 0 and no record, so callers see only real changes. A null value is
// stored as null, and recorded as "".
int qrv_vmware_update_attr_hash(qrv_alloc_stats* stats, qrv_hash* table, const char* name,
                                const char* value, qrv_vm_attr_change** change)
{
    if (change != nullptr)
        *change = nullptr;
    qrv_vm_attr* attr = qrv_vm_attr_hash_find(table, name);
    if (attr != nullptr && qrv_strcmp_safe(attr->m_value, value) == 0)
        return 0;
    qrv_vm_attr_change* record = nullptr;
    if (change != nullptr) {
        record = static_cast<qrv_vm_attr_change*>(qrv_calloc(stats, sizeof(qrv_vm_attr_change)));
        if (record == nullptr)
            return -1;
        record->m_alloc = stats;
        record->m_name = qrv_strdup(stats, name);
        record->m_new = qrv_strdup(stats, value != nullptr ? value : "");
        if (record->m_name == nullptr || record->m_new == nullptr) {
            qrv_vm_attr_change_destruct(record);
            return -1;
        }
    }
    if (attr != nullptr) {
        char* copy = value != nullptr ? qrv_strdup(stats, value) : nullptr;
        if (value != nullptr && copy == nullptr) {
            qrv_vm_attr_change_destruct(record);
            return -1;
        }
        // When a record is kept, the old value's ownership moves into it instead of being freed; a
        // null old value is recorded as a fresh "".
        if (record != nullptr)
            record->m_old = attr->m_value != nullptr ? attr->m_value : qrv_strdup(stats, "");
        else
            qrv_str_free(stats, attr->m_value);
        attr->m_value = copy;
    } else {
        // A new attribute leaves the record's old value null, which RollBackAttrs reads as an
        // attribute to delete. The table key is the attribute's own name, so the key lives as long
        // as the entry.
        attr = qrv_vm_attr_construct(stats, name, value);
        if (attr == nullptr || qrv_hash_insert(table, attr->m_name, KeyLen(attr->m_name), &attr, sizeof(attr)) != 0) {
            qrv_vm_attr_destruct(attr);
            qrv_vm_attr_change_destruct(record);
            return -1;
        }
    }
    if (change != nullptr)
        *change = record;
    return 0;
}

int qrv_vmware_mo_proc_vm_i(qrv_vm_info_vm* vm, const char* name, const char* value,
                            qrv_vm_attr_change** change)
{
    if (qrv_vmware_update_attr_hash(vm->m_alloc, vm->m_attrs, name, value, change) != 0) {
        KA_LOG_ERROR("qrv_vmware_update_attr_hash failed\r\n");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Addresses

int qrv_vm_vector_has_text(qrv_vector* vec, const char* text)
{
    // A linear search by strcmp; a null vector holds nothing.
    for (uint32_t i = 0; vec != nullptr && i < vec->m_count; ++i) {
        if (strcmp(static_cast<const char*>(qrv_vector_at(vec, i)), text) == 0)
            return 1;
    }
    return 0;
}

// Collects the distinct addresses of every interface into a vector of fixed
// QRV_VM_IP_TEXT_SIZE-byte texts. Null stands for no addresses, both for an empty or missing table
// and for interfaces that hold none.
qrv_vector* qrv_vm_nic_hash_ips(qrv_alloc_stats* stats, qrv_hash* nics)
{
    if (nics == nullptr || nics->m_count == 0)
        return nullptr;
    qrv_vector* out = qrv_vector_construct(stats, QRV_VM_IP_TEXT_SIZE, 4);
    qrv_hash_iter* iter = out != nullptr ? qrv_hash_iter_construct(nics) : nullptr;
    if (iter == nullptr) {
        qrv_vector_destruct(out);
        return nullptr;
    }
    void* value = nullptr;
    while (qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
        qrv_vm_nic* nic = *static_cast<qrv_vm_nic**>(value);
        if (nic->m_ips == nullptr)
            continue;
        qrv_hash_iter* ips = qrv_hash_iter_construct(nic->m_ips);
        const void* key = nullptr;
        while (ips != nullptr && qrv_hash_iter_next(ips, &key) != nullptr) {
            const char* ip = static_cast<const char*>(key);
            // The same address on two interfaces is listed once, which the comparison below relies
            // on.
            if (!qrv_vm_vector_has_text(out, ip))
                qrv_vector_add_str(out, ip);
        }
        qrv_hash_iter_destruct(ips);
    }
    qrv_hash_iter_destruct(iter);
    if (out->m_count == 0) {
        qrv_vector_destruct(out);
        return nullptr;
    }
    return out;
}

// Sorts the addresses of two nic tables: old ones also in the new table are kept, the others
// removed; new ones not kept are added. Old {a, b} and new {b, c} give kept {b}, removed {a},
// added {c}. On failure the caller frees whichever vectors were built.
int qrv_vmware_mo_proc_vm_ip_compare(qrv_alloc_stats* stats, qrv_hash* oldNics, qrv_hash* newNics,
                                     qrv_vector** removed, qrv_vector** added, qrv_vector** kept)
{
    VectorPtr oldIps(qrv_vm_nic_hash_ips(stats, oldNics));
    VectorPtr newIps(qrv_vm_nic_hash_ips(stats, newNics));
    *removed = qrv_vector_construct(stats, QRV_VM_IP_TEXT_SIZE, 4);
    *added = qrv_vector_construct(stats, QRV_VM_IP_TEXT_SIZE, 4);
    *kept = qrv_vector_construct(stats, QRV_VM_IP_TEXT_SIZE, 4);
    if (*removed == nullptr || *added == nullptr || *kept == nullptr) {
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
        return -1;
    }
    for (uint32_t i = 0; oldIps && i < oldIps->m_count; ++i) {
        const char* ip = static_cast<const char*>(qrv_vector_at(oldIps.get(), i));
        if (qrv_vector_add_str(qrv_vm_vector_has_text(newIps.get(), ip) ? *kept : *removed, ip) != 0)
            return -1;
    }
    for (uint32_t i = 0; newIps && i < newIps->m_count; ++i) {
        const char* ip = static_cast<const char*>(qrv_vector_at(newIps.get(), i));
        if (!qrv_vm_vector_has_text(*kept, ip) && qrv_vector_add_str(*added, ip) != 0)
            return -1;
    }
    return 0;
}

namespace {

// One interface of a "guest.net" text into the nic table; *ipCount runs over all interfaces.
int GuestNetPiece(qrv_vm_info_source* source, qrv_vmware_mo* mo, const std::string& piece,
                  qrv_hash* nics, uint32_t* ipCount)
{
    // Each piece holds one interface; the counter is shared by every piece of the machine, so the
    // QRV_VM_MAX_IPS limit applies per machine, not per interface.
    qrv_alloc_stats* stats = source->m_alloc;
    KA_LOG_DEBUG("parsing guest net string:\n%s\r\n", piece.c_str());
    char err[QRV_OBJ_XML_ERR_SIZE];
    // The parsed document is freed on every return through its deleter.
    std::unique_ptr<qrv_objdb, void (*)(qrv_objdb*)> db(qrv_obj_xml_from_buf(stats, piece.c_str(), 0, err),
                                                         qrv_objdb_destruct);
    if (!db) {
        KA_LOG_ERROR("qrv_obj_xml_from_buf() failed. error: %s\r\n", err);
        return -1;
    }
    qrv_obj* root = qrv_objdb_get_root_obj(db.get());
    if (root == nullptr) {
        KA_LOG_ERROR("qrv_objdb_get_root_obj () failed\r\n");
        return -1;
    }
    auto* nic = static_cast<qrv_vm_nic*>(qrv_calloc(stats, sizeof(qrv_vm_nic)));
    if (nic == nullptr)
        return -1;
    nic->m_alloc = stats;
    // The guard frees the nic on any early return; ownership passes to the nic table only once the
    // insert succeeds.
    std::unique_ptr<qrv_vm_nic, void (*)(qrv_vm_nic*)> nicGuard(nic, qrv_vm_nic_destruct);

    if (qrv_obj* ipConfig = qrv_obj_find_tag(root, "ipConfig")) {
        nic->m_ips = qrv_hash_construct(stats, 4, nullptr, nullptr);
        if (nic->m_ips == nullptr) {
            KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
            return -1;
        }
        qrv_obj_iter* iter = qrv_obj_iter_construct(ipConfig);
        qrv_obj* entry = nullptr;
        while (iter != nullptr && qrv_obj_iter_find(iter, "ipAddress", &entry) == 0) {
            qrv_obj* inner = qrv_obj_find_tag(entry, "ipAddress");
            const char* ip = inner != nullptr ? qrv_obj_get_value(inner) : nullptr;
            if (Empty(ip))
                continue;
            // At the limit the remaining addresses of this interface are dropped; later interfaces
            // stop at the same check.
            if (*ipCount >= QRV_VM_MAX_IPS) {
                KA_LOG_WARN("IP %s ignored since max number of ips per vm instance is hit\n\r\n", ip);
                break;
            }
            qrv_ip128 addr;
            uint8_t len = 0;
            int v6 = 0;
            // An address must fit a vector slot, parse as an address and carry no prefix length;
            // otherwise only this entry is skipped.
            if (strlen(ip) >= QRV_VM_IP_TEXT_SIZE || qrv_prefix_parse(ip, &addr, &len, &v6) != 0 ||
                strchr(ip, '/') != nullptr) {
                // Registered addresses must be plain addresses; a guest's odd text is skipped.
                KA_LOG_WARN("guest address %s of vm %s is not an address, ignored\n\r\n", ip, mo->m_ref);
                continue;
            }
            if (qrv_hash_insert(nic->m_ips, ip, KeyLen(ip), nullptr, 0) != 0) {
                qrv_obj_iter_destruct(iter);
                return -1;
            }
            ++*ipCount;
        }
        qrv_obj_iter_destruct(iter);
    } else {
        KA_LOG_DEBUG("no ipConfig in ip update \n\r\n");
    }

    // The interface key is a MAC field followed by a network field, each zero-padded and cut to
    // leave a NUL, and both are filled only when the interface names a network.
    uint8_t key[QRV_VM_NIC_KEY_SIZE] = {};
    const char* network = nullptr;
    if (qrv_obj* tag = qrv_obj_find_tag(root, "network"))
        network = qrv_obj_get_value(tag);
    if (Empty(network)) {
        KA_LOG_DEBUG("no network info\n\r\n");
    } else {
        const char* mac = nullptr;
        if (qrv_obj* tag = qrv_obj_find_tag(root, "macAddress"))
            mac = qrv_obj_get_value(tag);
        if (Empty(mac))
            KA_LOG_DEBUG("no mac address info\n\r\n");
        else
            memcpy(key, mac, strnlen(mac, QRV_VM_MAC_FIELD_SIZE - 1));
        memcpy(key + QRV_VM_MAC_FIELD_SIZE, network, strnlen(network, QRV_VM_NW_FIELD_SIZE - 1));

        const char* host = mo->m_host != nullptr ? mo->m_host : "";
        uint8_t nwKey[QRV_VM_NW_KEY_SIZE];
        // The port group is looked up by the machine's host reference and the network name, under
        // the lock that guards the source's network table.
        qrv_vmware_nw_key(nwKey, host, network);
        std::lock_guard<kestrin::CriticalSection> guard(source->m_nwLock);
        qrv_hash_entry* e = qrv_hash_find(source->m_nwTable, nwKey, sizeof(nwKey));
        qrv_vmware_nw* nw = e != nullptr ? *static_cast<qrv_vmware_nw**>(qrv_hash_entry_value(e)) : nullptr;
        if (nw == nullptr) {
            KA_LOG_DEBUG("no port group is found for %s, %s\n\r\n", host, network);
        } else if (nw->m_attrs == nullptr || nw->m_attrs->m_count == 0) {
            KA_LOG_DEBUG("no attributes in port group for %s, %s\n\r\n", host, network);
        } else {
            // The port group's attributes are copied, so the nic does not share the table that the
            // network table's release frees.
            nic->m_pgAttrs = qrv_vm_attr_hash_dup(stats, nw->m_attrs);
            if (nic->m_pgAttrs == nullptr) {
                KA_LOG_ERROR("qrv_vm_attr_hash_dup failed\r\n");
                return -1;
            }
        }
    }
    // An interface with neither addresses nor port-group attributes is not stored, and the guard
    // frees it.
    if ((nic->m_ips != nullptr && nic->m_ips->m_count > 0) || nic->m_pgAttrs != nullptr) {
        if (qrv_hash_insert(nics, key, sizeof(key), &nic, sizeof(nic)) != 0)
            return -1;
        nicGuard.release();
    }
    return 0;
}

}  // namespace

// Builds a new nic table from a "guest.net" text that holds one or more interfaces. Null or empty
// text gives 0 and no table; on failure no table is returned either.
int qrv_vmware_mo_proc_vm_guest_net(qrv_vm_info_source* source, qrv_vmware_mo* mo, const char* text,
                                    qrv_hash** out)
{
    *out = nullptr;
    if (Empty(text))
        return 0;
    qrv_hash* nics = qrv_vm_nic_hash_construct(source->m_alloc);
    if (nics == nullptr) {
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
        return -1;
    }
    uint32_t ipCount = 0;
    const char* closeTag = "</GuestNicInfo>";
    const size_t closeLen = strlen(closeTag);
    // The text is cut after each closing tag, and each piece keeps its tag:
    // "<GuestNicInfo>…</GuestNicInfo> <GuestNicInfo>…</GuestNicInfo>\n" gives two pieces, the
    // second starting with the space, and the trailing "\n" ends the loop.
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find(closeTag);
        if (end == std::string_view::npos) {
            // Only whitespace may follow the last closing tag; any other leftover text fails the
            // whole parse.
            if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos)
                break;
            KA_LOG_ERROR("parsing guest net updates failed\n\r\n");
            KA_LOG_DEBUG("guest.net string: %s\n\r\n", text);
            qrv_vm_nic_hash_destruct(nics);
            return -1;
        }
        std::string piece(rest.substr(0, end + closeLen));
        rest.remove_prefix(end + closeLen);
        if (GuestNetPiece(source, mo, piece, nics, &ipCount) != 0) {
            KA_LOG_ERROR("qrv_vmware_mo_proc_vm_guest_net_i failed\r\n");
            qrv_vm_nic_hash_destruct(nics);
            return -1;
        }
    }
    *out = nics;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Processing

int qrv_vmware_mo_check_parent(qrv_vm_info_source* source, qrv_vmware_mo* mo, qrv_vm_info_vm* vm,
                               qrv_vector* changes, const char* start, int wholeChain)
{
    (void)mo;
    // Walks up from the start reference, copying each parent's attributes into the machine and
    // collecting the changes in changes. With wholeChain 0 only the first parent is used. The walk
    // ends at a reference not in the tree, at a reference seen before, or after
    // QRV_VM_MAX_PARENT_DEPTH steps.
    std::string ref = start != nullptr ? start : "";
    std::unordered_set<std::string> seen;
    for (uint32_t depth = 0; !ref.empty(); ++depth) {
        if (depth >= QRV_VM_MAX_PARENT_DEPTH || !seen.insert(ref).second) {
            KA_LOG_WARN("parent chain of vm %s loops at %s; walk ended\n\r\n", mo->m_ref, ref.c_str());
            break;
        }
        qrv_vmware_mo* parent = qrv_vmware_mo_find(source, ref.c_str());
        if (parent == nullptr) {
            KA_LOG_DEBUG("reach to root parent %s\n\r\n", ref.c_str());
            break;
        }
        // Parents farther up are applied after nearer ones, so an attribute name both carry ends
        // with the farther one's value.
        for (uint32_t i = 0; parent->m_attrs != nullptr && i < parent->m_attrs->m_count; ++i) {
            const qrv_vm_attr* attr = *static_cast<qrv_vm_attr**>(qrv_vector_at(parent->m_attrs, i));
            qrv_vm_attr_change* change = nullptr;
            if (qrv_vmware_mo_proc_vm_i(vm, attr->m_name, attr->m_value, &change) != 0)
                return -1;
            if (change != nullptr && qrv_vector_add(changes, &change) != 0) {
                KA_LOG_ERROR("qrv_vector_add failed\r\n");
                qrv_vm_attr_change_destruct(change);
                return -1;
            }
        }
        if (!wholeChain)
            break;
        ref = parent->m_parent != nullptr ? parent->m_parent : "";
    }
    return 0;
}

// Brings one machine up to date and registers its changes. With a nonzero now, a machine stamped
// at or after now is skipped, while 0 always processes it. On success the machine is stamped with
// the source's current pass stamp. Every failure rolls back the attribute changes and keeps the
// update for retry.
int qrv_vmware_mo_proc_vm(qrv_vm_info_source* source, qrv_vmware_mo* mo, const qrv_vm_object_update* update,
                          uint32_t now)
{
    if (now != 0 && mo->m_processed >= now) {
        KA_LOG_DEBUG("vm %s is up-to-date (ts %u vs. ts %u)\n\r\n", mo->m_ref, mo->m_processed, now);
        return 0;
    }
    if (mo->m_vm == nullptr) {
        mo->m_vm = qrv_vm_info_vm_construct(source->m_alloc);
        if (mo->m_vm == nullptr) {
            KA_LOG_ERROR("qrv_vm_info_vm_construct failed\r\n");
            return -1;
        }
    }
    qrv_vm_info_vm* vm = mo->m_vm;
    const uint32_t stamp = source->m_passStamp;
    ChangeVector changes(source->m_alloc);
    if (changes.m_vec == nullptr) {
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
        return -1;
    }
    // Shared failure path: undoes this processing's attribute changes and keeps the update with
    // the machine's reference for the next poll's retry pass.
    auto fail = [&](const char* what) {
        if (what != nullptr)
            KA_LOG_ERROR("%s\r\n", what);
        RollBackAttrs(vm, changes);
        KeepPending(source, mo, update);
        return -1;
    };

    const std::string* guestNet = nullptr;
    if (update != nullptr) {
        for (const qrv_vm_prop_change& change : update->m_changes) {
            if (change.m_name == "guest.net") {
                guestNet = &change.m_val;
                continue;
            }
            // These two properties set no attribute; the parent walks below follow the object's
            // own host, resource pool and parent references.
            if (change.m_name == "resourcePool" || change.m_name == "parent")
                continue;
            qrv_vm_attr_change* record = nullptr;
            const std::string value = qrv_vm_xml_text_decode(change.m_val);
            if (qrv_vmware_mo_proc_vm_i(vm, change.m_name.c_str(), value.c_str(), &record) != 0)
                return fail("qrv_vmware_mo_proc_vm_i failed");
            if (changes.Add(record) != 0)
                return fail(nullptr);
        }
    }
    const char* chainStart = !Empty(mo->m_host) ? mo->m_host : mo->m_parent;
    const char* poolStart = !Empty(mo->m_rp) ? mo->m_rp : mo->m_parent;
    // The host chain (or, without a host, the parent chain) is walked whole, then only the first
    // step of the resource-pool (or parent) chain, so a same-named attribute of the pool overrides
    // the chain's.
    if (qrv_vmware_mo_check_parent(source, mo, vm, changes.m_vec, chainStart, 1) != 0 ||
        qrv_vmware_mo_check_parent(source, mo, vm, changes.m_vec, poolStart, 0) != 0)
        return fail("qrv_vmware_mo_check_parent failed");

    qrv_vector* removedRaw = nullptr;
    qrv_vector* addedRaw = nullptr;
    qrv_vector* keptRaw = nullptr;
    qrv_hash* oldNics = nullptr;
    bool nicsReplaced = false;
    // The digest is saved and, on every failure below, put back so that the same guest.net text is
    // seen as changed on the next attempt.
    uint8_t oldDigest[16];
    memcpy(oldDigest, mo->m_digest, sizeof(oldDigest));
    if (guestNet != nullptr && qrv_vmware_mo_attr_changed(mo, guestNet->c_str(), "guest.net")) {
        qrv_hash* newNics = nullptr;
        if (qrv_vmware_mo_proc_vm_guest_net(source, mo, guestNet->c_str(), &newNics) != 0) {
            memcpy(mo->m_digest, oldDigest, sizeof(oldDigest));
            return fail("qrv_vmware_mo_proc_vm_guest_net failed");
        }
        // The new table is put in place before the comparison; on failure the old one comes back
        // and the new one is freed.
        oldNics = vm->m_nics;
        vm->m_nics = newNics;
        nicsReplaced = true;
        if (qrv_vmware_mo_proc_vm_ip_compare(source->m_alloc, oldNics, newNics, &removedRaw, &addedRaw,
                                             &keptRaw) != 0) {
            qrv_vector_destruct(removedRaw);
            qrv_vector_destruct(addedRaw);
            qrv_vector_destruct(keptRaw);
            qrv_vm_nic_hash_destruct(vm->m_nics);
            vm->m_nics = oldNics;
            memcpy(mo->m_digest, oldDigest, sizeof(oldDigest));
            return fail(nullptr);
        }
    } else if (changes.m_vec->m_count == 0) {
        KA_LOG_DEBUG("vm %s has no attr changes\n\r\n", mo->m_ref);
        // With unchanged addresses and no attribute changes nothing is registered, but the machine
        // is still stamped as processed.
        mo->m_processed = stamp;
        return 0;
    } else {
        // Only attributes changed: the current addresses are passed as kept and removed and added
        // stay null, so the changes apply to addresses that are already registered.
        keptRaw = qrv_vm_nic_hash_ips(source->m_alloc, vm->m_nics);
    }
    VectorPtr removed(removedRaw), added(addedRaw), kept(keptRaw);

    // The old nic table is passed only when it was replaced, and the vectors free themselves after
    // the call.
    int rc = qrv_vmware_mo_proc_vm_xmlapi(source, vm, nicsReplaced ? oldNics : nullptr, changes.m_vec,
                                          removed.get(), added.get(), kept.get());
    if (rc != 0) {
        KA_LOG_ERROR("qrv_vmware_mo_proc_vm_xmlapi failed\r\n");
        // Nothing of this processing is kept: the next poll registers it again.
        if (nicsReplaced) {
            qrv_vm_nic_hash_destruct(vm->m_nics);
            vm->m_nics = oldNics;
            memcpy(mo->m_digest, oldDigest, sizeof(oldDigest));
        }
        return fail(nullptr);
    }
    mo->m_processed = stamp;
    // The old table is freed only after a successful registration, so a failure can restore it.
    if (nicsReplaced)
        qrv_vm_nic_hash_destruct(oldNics);
    return 0;
}

int qrv_vmware_mo_find_child_mos(qrv_vm_info_source* source, qrv_vmware_mo* mo, qrv_vector* out, uint32_t now)
{
    // The tree lock is held for the whole walk, but not while the machines found are processed
    // afterwards.
    std::unordered_set<const qrv_vmware_mo*> visited;
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    return FindChildMos(source, mo, out, now, visited);
}

// Reprocesses, without an update of their own, the machines below an object that changed, so they
// pick up its attributes again. A failure on one machine is reported but the others are still
// processed.
int qrv_vmware_mo_proc_nonvm(qrv_vm_info_source* source, qrv_vmware_mo* mo, uint32_t now)
{
    VectorPtr found(qrv_vector_construct(source->m_alloc, sizeof(qrv_vmware_mo*), 4));
    if (!found) {
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
        return -1;
    }
    if (qrv_vmware_mo_find_child_mos(source, mo, found.get(), now) != 0) {
        KA_LOG_ERROR("qrv_vmware_mo_find_child_vm failed\r\n");
        return -1;
    }
    if (found->m_count == 0) {
        KA_LOG_DEBUG("no child vm needs to be updated for mo %s\n\r\n", mo->m_ref);
        return 0;
    }
    int rc = 0;
    for (uint32_t i = 0; i < found->m_count; ++i) {
        qrv_vmware_mo* vm = *static_cast<qrv_vmware_mo**>(qrv_vector_at(found.get(), i));
        if (qrv_vmware_mo_proc_vm(source, vm, nullptr, now) != 0) {
            KA_LOG_ERROR("qrv_vmware_mo_proc_vm failed\r\n");
            rc = -1;
        }
    }
    return rc;
}

// Applies one poll's updates for the object types in mask. A null update set still goes on when
// machines wait for a retry. Errors are gathered: each object is tried and any failure makes the
// result -1.
int qrv_vmware_mo_proc_updates(qrv_vm_info_source* source, const qrv_vm_update_set* updates, uint32_t mask)
{
    if (updates == nullptr)
        KA_LOG_DEBUG("Update is empty\n\r\n");
    if (updates == nullptr && source->m_retry.empty())
        return 0;
    const uint32_t now = PassStamp(source, mask);
    int rc = 0;
    if ((mask & (1u << QRV_VMWARE_MO_VM)) != 0 && !source->m_retry.empty()) {
        // Machines whose registration failed earlier go first, with the changes they kept.
        std::set<std::string> retry;
        // The set is emptied before the retries, so a machine that fails again is added back by
        // KeepPending for the next poll, and not into the set being walked.
        retry.swap(source->m_retry);
        for (const std::string& ref : retry) {
            qrv_vmware_mo* mo = qrv_vmware_mo_find(source, ref.c_str());
            if (mo == nullptr || mo->m_type != QRV_VMWARE_MO_VM || mo->m_vm == nullptr)
                continue;
            // The pending update is detached and owned here, so a repeated failure builds a fresh
            // pending record from its changes instead of appending to itself.
            std::unique_ptr<qrv_vm_object_update> pending(mo->m_vm->m_pending);
            mo->m_vm->m_pending = nullptr;
            // A now of 0 forces the processing even though the machine may already carry the
            // current stamp.
            if (qrv_vmware_mo_proc_vm(source, mo, pending.get(), 0) != 0) {
                KA_LOG_ERROR("qrv_vmware_mo_proc_vm failed\r\n");
                rc = -1;
            }
        }
    }
    if (updates == nullptr)
        return rc;
    for (const qrv_vm_object_update& ou : updates->m_objects) {
        if (ou.m_ref.empty())
            continue;
        qrv_vmware_mo* mo = qrv_vmware_mo_find(source, ou.m_ref.c_str());
        // Objects not in the tree, and types the mask leaves out, are skipped.
        if (mo == nullptr || (mask & (1u << mo->m_type)) == 0)
            continue;
        if (mo->m_type == QRV_VMWARE_MO_VM) {
            // Machines named by an update are always processed (now 0); other objects use the pass
            // stamp, so machines already handled in this poll are not processed again.
            if (qrv_vmware_mo_proc_vm(source, mo, &ou, 0) != 0) {
                KA_LOG_ERROR("qrv_vmware_mo_proc_vm failed\r\n");
                rc = -1;
            }
        } else if (qrv_vmware_mo_proc_nonvm(source, mo, now) != 0) {
            KA_LOG_ERROR("qrv_vmware_mo_proc_nonvm failed\r\n");
            rc = -1;
        }
    }
    return rc;
}
