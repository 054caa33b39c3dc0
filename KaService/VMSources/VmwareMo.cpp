/*
 * Keeps each VM information source's inventory of vSphere managed objects in a hash tree keyed by
 * reference text, and applies update sets to it. qrv_vmware_mo_parse_updates enters new objects,
 * modifies held ones, removes leaving ones and, after a full set, sweeps what the set did not
 * name; applying an update also takes the object out of its parents' children tables, and
 * qrv_vmware_mo_re_org joins it back from its current fields. Hosts, pools, datacenters and
 * clusters get name attributes; a host's port groups go into the source's network table, and its
 * management address comes from its virtual nics. Machines of all sources share one counted limit.
 */
#include "KaService/VMSources/VmwareMo.h"

#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmTags.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_string.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The position of each name is the type value qrv_vmware_mo_type_from_name returns, so the order
// must follow the QRV_VMWARE_MO_ constants below QRV_VMWARE_MO_UNKNOWN.
constexpr const char* kTypeNames[] = {
    "VirtualMachine", "HostSystem", "ResourcePool", "Datacenter",
    "Folder", "ClusterComputeResource", "ComputeResource", "Root",
};
// Only a host nic in the port group of exactly this name supplies the host's management address.
constexpr const char* kManagementNetwork = "Management Network";

// The count of machines held in all trees, and its lock (taken after a tree lock, never
// before one).
std::mutex& MonitoredLock()
{
    // A function-local static is built on its first call, which the language makes thread-safe, so
    // it is ready whichever source counts a machine first.
    static std::mutex lock;
    return lock;
}
// Shared by every source: raised when ApplyEnter admits a machine, lowered when a counted
// machine's record is destroyed, and read by qrv_vm_monitored_count.
uint32_t g_vmMonitored = 0;

// Keys include the terminating NUL, so "vm-42" is a 6-byte key; the tree, children and attribute
// tables in this file use this same length on insert, find and delete.
uint32_t KeyLen(const char* ref) { return static_cast<uint32_t>(strlen(ref) + 1); }

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The object of a reference; the caller holds the tree lock.
qrv_vmware_mo* TreeFind(qrv_hash* tree, const char* ref)
{
    // A null tree (after an age-out) or a null or empty reference finds nothing rather than
    // failing.
    if (tree == nullptr || Empty(ref))
        return nullptr;
    qrv_hash_entry* e = qrv_hash_find(tree, ref, KeyLen(ref));
    // The table stores the object pointer itself as its value, so the entry's value is read as a
    // pointer to that pointer.
    return e != nullptr ? *static_cast<qrv_vmware_mo**>(qrv_hash_entry_value(e)) : nullptr;
}

// Replaces *field by a copy of value. 0, or -1 when memory runs out (field unchanged).
int SetText(qrv_alloc_stats* stats, char** field, const char* value)
{
    // A null value is stored as an empty string, not as null.
    char* copy = qrv_strdup(stats, value != nullptr ? value : "");
    if (copy == nullptr)
        return -1;
    // The old text is freed only after the copy succeeded, which is what leaves the field
    // unchanged on failure.
    qrv_str_free(stats, *field);
    *field = copy;
    return 0;
}

qrv_vmware_mo* qrv_vmware_mo_construct(qrv_alloc_stats* stats, uint32_t type, const char* ref)
{
    // Zeroed memory leaves every pointer field null and the counted flag off, so a new record has
    // no name, parent, children or attributes.
    auto* mo = static_cast<qrv_vmware_mo*>(qrv_calloc(stats, sizeof(qrv_vmware_mo)));
    if (mo == nullptr)
        return nullptr;
    mo->m_alloc = stats;
    mo->m_type = type;
    // The record owns its own copy of the reference, which is also the key TreeInsert files it
    // under.
    mo->m_ref = qrv_strdup(stats, ref);
    if (mo->m_ref == nullptr) {
        // Only the bare record exists at this point, so it is freed directly instead of through
        // qrv_vmware_mo_destruct.
        qrv_free(stats, mo, sizeof(*mo));
        return nullptr;
    }
    return mo;
}

// Inserts an object under its reference; the caller holds the tree lock.
int TreeInsert(qrv_hash* tree, qrv_vmware_mo* mo)
{
    // The value copied into the table is the pointer (sizeof(mo) bytes), not the object, so the
    // record still has to be destroyed by whoever removes it from the tree.
    return qrv_hash_insert(tree, mo->m_ref, KeyLen(mo->m_ref), &mo, sizeof(mo));
}

// Release callback of attribute tables: the value is a qrv_vm_attr*.
void AttrRelease(void* value, uint32_t, void*) { qrv_vm_attr_destruct(*static_cast<qrv_vm_attr**>(value)); }

// Cuts a text of XML array elements after each closing tag and hands every piece (from the
// current position through its closing tag) to fn, which returns 1 to stop, 0 to go on or -1
// to fail. White space after the last closing tag is allowed; any other text left without a
// closing tag fails. 0 or -1.
template <typename Fn>
int ForEachPiece(const char* text, const char* closeTag, const char* failText, const char* dumpText,
                 Fn&& fn)
{
    // Example with closeTag "</a>" and text "<a>1</a> <a>2</a>\n": fn gets "<a>1</a>" and then "
    // <a>2</a>", and the trailing "\n" alone is accepted; the text "<a>1</a><a>2" fails because
    // "<a>2" has no closing tag.
    std::string_view rest(text);
    const size_t closeLen = strlen(closeTag);
    while (!rest.empty()) {
        size_t end = rest.find(closeTag);
        if (end == std::string_view::npos) {
            if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos)
                return 0;
            KA_LOG_ERROR("%s", failText);
            // dumpText is a format that receives the whole input text, not just the failing
            // remainder.
            KA_LOG_DEBUG(dumpText, text);
            return -1;
        }
        // Each piece keeps whatever precedes its element (such as white space) and ends with the
        // closing tag itself, so the XML reader sees a whole element.
        std::string piece(rest.substr(0, end + closeLen));
        rest.remove_prefix(end + closeLen);
        int rc = fn(piece);
        // A return of 1 stops early and still counts as success; any negative value is folded to
        // -1.
        if (rc != 0)
            return rc < 0 ? -1 : 0;
    }
    return 0;
}

// Lets a parsed document be released automatically on every return path of the piece callbacks.
struct ObjdbDeleter {
    void operator()(qrv_objdb* db) const { qrv_objdb_destruct(db); }
};
using ObjdbPtr = std::unique_ptr<qrv_objdb, ObjdbDeleter>;

// Reads one piece; null (after the reader's error line) when it is not a document with a root.
qrv_obj* ReadPiece(qrv_alloc_stats* stats, const std::string& piece, ObjdbPtr& db)
{
    char err[QRV_OBJ_XML_ERR_SIZE];
    // Resetting the holder destroys any document it held before; the returned root points into
    // this document and is usable only while db keeps it.
    db.reset(qrv_obj_xml_from_buf(stats, piece.c_str(), 0, err));
    if (!db) {
        KA_LOG_ERROR("qrv_obj_xml_from_buf() failed. error: %s\r\n", err);
        return nullptr;
    }
    qrv_obj* root = qrv_objdb_get_root_obj(db.get());
    if (root == nullptr)
        KA_LOG_ERROR("qrv_objdb_get_root_obj () failed\r\n");
    return root;
}

const char* ChildText(qrv_obj* obj, const char* name)
{
    // Null when the object is null or has no such child; the text belongs to the document the
    // object came from.
    qrv_obj* child = obj != nullptr ? qrv_obj_find_tag(obj, name) : nullptr;
    return child != nullptr ? qrv_obj_get_value(child) : nullptr;
}

// Leaves and joins take the object's own fields; a new record has none.
void LeaveAll(qrv_vm_info_source* source, qrv_vmware_mo* mo)
{
    // A null reference means the object's own m_parent; a machine also leaves its host and
    // resource pool, since qrv_vmware_mo_re_org joins a machine under both.
    qrv_vmware_mo_leave_parent(nullptr, source, mo);
    if (mo->m_type == QRV_VMWARE_MO_VM) {
        qrv_vmware_mo_leave_parent(mo->m_host, source, mo);
        qrv_vmware_mo_leave_parent(mo->m_rp, source, mo);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attributes

std::string qrv_vm_xml_text_decode(std::string_view text)
{
    // Only these five named entities are decoded; any other "&name;" is copied through unchanged.
    static constexpr struct {
        std::string_view m_entity;
        char m_char;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (const auto& e : kEntities) {
            if (text.substr(i, e.m_entity.size()) == e.m_entity) {
                out += e.m_char;
                i += e.m_entity.size();
                done = true;
                break;
            }
        }
        if (done)
            continue;
        size_t semi = text.find(';', i);
        // A numeric reference needs "&#", at least one character before the ';', and at most ten
        // characters from '&' to ';'; a '&' failing any check is copied literally and scanning
        // resumes just after it.
        if (semi != std::string_view::npos && semi - i <= 10 && i + 2 < semi && text[i + 1] == '#') {
            std::string digits(text.substr(i + 2, semi - i - 2));
            int base = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                base = 16;
                digits.erase(0, 1);
            }
            char* end = nullptr;
            // Example: "&#65;" parses 65 in base 10 and "&#x41;" parses 0x41 in base 16; both
            // append 'A' as UTF-8. "&#x;" leaves no digits, so end stays null and the text is kept
            // literally.
            unsigned long cp = digits.empty() ? 0 : strtoul(digits.c_str(), &end, base);
            // strtoul must consume every digit, and the value must be a Unicode scalar: 0, values
            // above 0x10FFFF and the surrogate range are left as literal text.
            if (end != nullptr && *end == '\0' && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                kestrin::AppendUtf8(out, static_cast<uint32_t>(cp));
                i = semi + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

qrv_vm_attr* qrv_vm_attr_construct(qrv_alloc_stats* stats, const char* name, const char* value)
{
    auto* attr = static_cast<qrv_vm_attr*>(qrv_calloc(stats, sizeof(qrv_vm_attr)));
    if (attr == nullptr)
        return nullptr;
    attr->m_alloc = stats;
    attr->m_name = qrv_strdup(stats, name);
    // A null value stays null in the record rather than becoming an empty string; only a failed
    // copy of a non-null value is an error.
    attr->m_value = value != nullptr ? qrv_strdup(stats, value) : nullptr;
    if (attr->m_name == nullptr || (value != nullptr && attr->m_value == nullptr)) {
        qrv_vm_attr_destruct(attr);
        return nullptr;
    }
    return attr;
}

void qrv_vm_attr_destruct(qrv_vm_attr* attr)
{
    if (attr == nullptr)
        return;
    qrv_str_free(attr->m_alloc, attr->m_name);
    qrv_str_free(attr->m_alloc, attr->m_value);
    qrv_free(attr->m_alloc, attr, sizeof(*attr));
}

qrv_hash* qrv_vm_attr_hash_construct(qrv_alloc_stats* stats, uint32_t nbuckets)
{
    // AttrRelease is the table's release callback, so the table owns its attribute records:
    // replacing or destroying a table disposes of them with it.
    return qrv_hash_construct(stats, nbuckets, AttrRelease, nullptr);
}

void qrv_vm_attr_hash_destruct(qrv_hash* table)
{
    if (table != nullptr)
        qrv_hash_destruct(table);
}

qrv_vm_attr* qrv_vm_attr_hash_find(qrv_hash* table, const char* name)
{
    if (table == nullptr || name == nullptr)
        return nullptr;
    qrv_hash_entry* e = qrv_hash_find(table, name, KeyLen(name));
    return e != nullptr ? *static_cast<qrv_vm_attr**>(qrv_hash_entry_value(e)) : nullptr;
}

qrv_hash* qrv_vm_attr_hash_dup(qrv_alloc_stats* stats, qrv_hash* table)
{
    // The source table must not be null, since its bucket count is read first; the copy gets the
    // same bucket count.
    qrv_hash* copy = qrv_vm_attr_hash_construct(stats, table->m_nbuckets);
    if (copy == nullptr)
        return nullptr;
    qrv_hash_iter* iter = qrv_hash_iter_construct(table);
    if (iter == nullptr) {
        qrv_hash_destruct(copy);
        return nullptr;
    }
    void* value = nullptr;
    while (qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
        const qrv_vm_attr* attr = *static_cast<qrv_vm_attr**>(value);
        qrv_vm_attr* dup = qrv_vm_attr_construct(stats, attr->m_name, attr->m_value);
        // On a failed copy or insert, the copy made so far is dropped whole and null returned, so
        // a caller never gets a partial table.
        if (dup == nullptr || qrv_hash_insert(copy, dup->m_name, KeyLen(dup->m_name), &dup, sizeof(dup)) != 0) {
            qrv_vm_attr_destruct(dup);
            qrv_hash_iter_destruct(iter);
            qrv_hash_destruct(copy);
            return nullptr;
        }
    }
    qrv_hash_iter_destruct(iter);
    return copy;
}

uint32_t qrv_vm_monitored_count()
{
    // The count spans every source's tree, so it is read under the same lock that ApplyEnter and
    // qrv_vmware_mo_destruct take to change it.
    std::lock_guard<std::mutex> guard(MonitoredLock());
    return g_vmMonitored;
}

// ---------------------------------------------------------------------------------------------
// Objects and the tree

uint32_t qrv_vmware_mo_type_from_name(const char* name)
{
    // A null or unknown name yields QRV_VMWARE_MO_UNKNOWN, which qrv_vmware_mo_parse_updates
    // skips.
    if (name == nullptr)
        return QRV_VMWARE_MO_UNKNOWN;
    for (uint32_t i = 0; i < QRV_VMWARE_MO_UNKNOWN; ++i) {
        if (strcmp(name, kTypeNames[i]) == 0)
            return i;
    }
    return QRV_VMWARE_MO_UNKNOWN;
}

void qrv_vmware_mo_destruct(qrv_vmware_mo* mo)
{
    if (mo == nullptr)
        return;
    qrv_alloc_stats* stats = mo->m_alloc;
    // The children table holds reference keys with no values, so destroying it releases no child
    // record; those stay owned by the tree.
    if (mo->m_children != nullptr)
        qrv_hash_destruct(mo->m_children);
    if (mo->m_type == QRV_VMWARE_MO_VM) {
        qrv_vm_info_vm_destruct(mo->m_vm);
        // Only a machine admitted under the monitored limit was counted, so only such a record
        // gives its slot back; a refused machine is destroyed with the flag off.
        if (mo->m_counted) {
            std::lock_guard<std::mutex> guard(MonitoredLock());
            --g_vmMonitored;
        }
    } else if (mo->m_type >= QRV_VMWARE_MO_UNKNOWN) {
        KA_LOG_WARN("vmware managed object %s (%s) has unknown type\n\r\n", mo->m_ref,
                    mo->m_name != nullptr ? mo->m_name : "");
    }
    if (mo->m_attrs != nullptr) {
        // The vector holds pointers to attribute records, each freed here before the vector
        // itself.
        for (uint32_t i = 0; i < mo->m_attrs->m_count; ++i)
            qrv_vm_attr_destruct(*static_cast<qrv_vm_attr**>(qrv_vector_at(mo->m_attrs, i)));
        qrv_vector_destruct(mo->m_attrs);
    }
    qrv_str_free(stats, mo->m_ref);
    qrv_str_free(stats, mo->m_name);
    qrv_str_free(stats, mo->m_parent);
    qrv_str_free(stats, mo->m_host);
    qrv_str_free(stats, mo->m_rp);
    qrv_free(stats, mo, sizeof(*mo));
}

int qrv_vm_info_mo_hash_init(qrv_vm_info_source* source, qrv_hash* tree)
{
    // The root record sits under the fixed reference QRV_VMWARE_ROOT_MO and carries the source's
    // name and one "vm-info-source" attribute; every datacenter is given it as parent.
    qrv_vmware_mo* root = qrv_vmware_mo_construct(source->m_alloc, QRV_VMWARE_MO_ROOT, QRV_VMWARE_ROOT_MO);
    if (root == nullptr || SetText(source->m_alloc, &root->m_name, source->m_name) != 0) {
        qrv_vmware_mo_destruct(root);
        return -1;
    }
    root->m_attrs = qrv_vector_construct(source->m_alloc, sizeof(qrv_vm_attr*), 1);
    qrv_vm_attr* attr = qrv_vm_attr_construct(source->m_alloc, "vm-info-source", source->m_name);
    if (root->m_attrs == nullptr || attr == nullptr || qrv_vector_add(root->m_attrs, &attr) != 0) {
        KA_LOG_ERROR("qrv_vector_add failed\r\n");
        qrv_vm_attr_destruct(attr);
        qrv_vmware_mo_destruct(root);
        return -1;
    }
    // The tree lock is taken only for the insert, since the record is private until it is in the
    // tree.
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    // If the insert fails, the record is destroyed here, so the caller has only the tree to
    // release.
    if (TreeInsert(tree, root) != 0) {
        qrv_vmware_mo_destruct(root);
        return -1;
    }
    return 0;
}

qrv_hash* qrv_vm_mo_hash_construct(qrv_vm_info_source* source)
{
    // No release callback is given: the values are bare object pointers, which FreeTree and
    // qrv_vmware_age_out_mos destroy one by one before the table.
    qrv_hash* tree = qrv_hash_construct(source->m_alloc, QRV_VM_TREE_BUCKETS, nullptr, nullptr);
    if (tree == nullptr) {
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
        return nullptr;
    }
    // A tree always starts with its root object, which SweepUnnamed never removes.
    if (qrv_vm_info_mo_hash_init(source, tree) != 0) {
        KA_LOG_ERROR("qrv_vm_info_mo_hash_init failed\r\n");
        qrv_hash_destruct(tree);
        return nullptr;
    }
    return tree;
}

namespace {

// Releases every object of a tree and the tree; the caller holds the tree lock.
void FreeTree(qrv_hash* tree)
{
    qrv_hash_iter* iter = qrv_hash_iter_construct(tree);
    if (iter != nullptr) {
        void* value = nullptr;
        while (qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr)
            qrv_vmware_mo_destruct(*static_cast<qrv_vmware_mo**>(value));
        qrv_hash_iter_destruct(iter);
    }
    // The table goes after its objects, since it does not own the records its values point to.
    qrv_hash_destruct(tree);
}

}  // namespace

void qrv_vm_mo_hash_destruct(qrv_vm_info_source* source)
{
    // Holding the tree lock keeps a concurrent qrv_vmware_mo_find off the records while they are
    // freed; m_tree is null afterwards, which lookups treat as an empty tree.
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    if (source->m_tree != nullptr)
        FreeTree(source->m_tree);
    source->m_tree = nullptr;
}

qrv_vmware_mo* qrv_vmware_mo_find(qrv_vm_info_source* source, const char* ref)
{
    // The lock covers only the lookup; the returned pointer is used after it is released, so it
    // stays valid only until a leave, sweep or age-out destroys that object.
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    return TreeFind(source->m_tree, ref);
}

int qrv_vmware_mo_join_parent(qrv_vm_info_source* source, qrv_vmware_mo* mo, const char* ref)
{
    // A null reference means the object's own parent; for a machine, qrv_vmware_mo_re_org passes
    // the host or pool reference explicitly.
    if (ref == nullptr)
        ref = mo->m_parent;
    // An object with no parent (the root, or one whose parent is not yet known) joins nothing and
    // succeeds.
    if (Empty(ref))
        return 0;  // the top of the chain: nothing to join
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    qrv_vmware_mo* parent = TreeFind(source->m_tree, ref);
    // A missing parent is an error here, unlike when leaving; qrv_vmware_mo_re_org only logs it
    // and goes on.
    if (parent == nullptr) {
        KA_LOG_ERROR("qrv_hash_find failed for mo %s\r\n", ref);
        return -1;
    }
    if (parent->m_children == nullptr) {
        // A parent's children table is made on its first join and records each child by reference
        // key alone, with no value.
        parent->m_children = qrv_hash_construct(source->m_alloc, QRV_VM_CHILD_BUCKETS, nullptr, nullptr);
        if (parent->m_children == nullptr) {
            KA_LOG_ERROR("qrv_hash_construct failed\r\n");
            return -1;
        }
    }
    return qrv_hash_insert(parent->m_children, mo->m_ref, KeyLen(mo->m_ref), nullptr, 0) == 0 ? 0 : -1;
}

int qrv_vmware_mo_leave_parent(const char* ref, qrv_vm_info_source* source, qrv_vmware_mo* mo)
{
    if (ref == nullptr)
        ref = mo->m_parent;
    if (Empty(ref))
        return 0;
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    qrv_vmware_mo* parent = TreeFind(source->m_tree, ref);
    // A parent no longer in the tree, or never entered, is not an error when leaving: there is no
    // children table of it left to update.
    if (parent == nullptr) {
        KA_LOG_DEBUG("qrv_hash_find failed for mo %s\r\n", ref);
        return 0;
    }
    if (parent->m_children != nullptr)
        qrv_hash_delete(parent->m_children, mo->m_ref, KeyLen(mo->m_ref));
    return 0;
}

int qrv_vmware_mo_attr_changed(qrv_vmware_mo* mo, const char* text, const char* label)
{
    // The text is reduced to an MD5 digest and compared with the one last stored on the object, so
    // a repeated property text is detected without keeping the text; the object has one digest,
    // used here for its port-group text.
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    qrv_md5_update(&ctx, text, static_cast<long>(strlen(text)));
    uint8_t digest[16];
    qrv_md5_final(&ctx, digest);
    // The new digest is stored at once, so passing the same text again returns 0.
    if (memcmp(digest, mo->m_digest, sizeof(digest)) != 0) {
        memcpy(mo->m_digest, digest, sizeof(digest));
        return 1;
    }
    KA_LOG_DEBUG("attr %s has no change:\n%s\r\n", label, text);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Hosts: management address and port groups

int qrv_vmware_parse_host_ip(qrv_alloc_stats* stats, const char* text, char** out)
{
    *out = nullptr;
    // Null or empty text means no nics: success with *out left null.
    if (Empty(text))
        return 0;
    bool found = false;
    // Once a management nic is found, even one without an address (then *out stays null), later
    // nics are not read.
    int rc = ForEachPiece(
        text, "</HostVirtualNic>", "parsing host vnic updates failed\n\r\n",
        "config.network.vnic string: %s\n\r\n", [&](const std::string& piece) -> int {
            // The first management address is the one; the rest of the text must still be
            // whole.
            if (found)
                return 0;
            ObjdbPtr db;
            qrv_obj* root = ReadPiece(stats, piece, db);
            if (root == nullptr)
                return -1;
            const char* portGroup = ChildText(root, "portgroup");
            if (Empty(portGroup)) {
                KA_LOG_DEBUG("no network info\n\r\n");
                return 0;
            }
            // The match is exact and case-sensitive; nics in any other port group are passed over.
            if (strcmp(portGroup, kManagementNetwork) != 0) {
                KA_LOG_DEBUG("skip host nic in portgroup %s\n\r\n", portGroup);
                return 0;
            }
            qrv_obj* spec = qrv_obj_find_tag(root, "spec");
            if (spec == nullptr) {
                KA_LOG_DEBUG("no spec in host nic update \n\r\n");
                return 0;
            }
            qrv_obj* ip = qrv_obj_find_tag(spec, "ip");
            if (ip == nullptr) {
                KA_LOG_DEBUG("no ip in host nic update \n\r\n");
                return 0;
            }
            const char* address = ChildText(ip, "ipAddress");
            if (!Empty(address)) {
                *out = qrv_strdup(stats, address);
                if (*out == nullptr)
                    return -1;
            }
            found = true;
            return 0;
        });
    // On any failure, including a malformed later piece after an address was found, the copied
    // address is freed so the caller gets null.
    if (rc != 0) {
        qrv_str_free(stats, *out);
        *out = nullptr;
    }
    return rc;
}

void qrv_vmware_nw_key(uint8_t key[QRV_VM_NW_KEY_SIZE], const char* hostRef, const char* portGroup)
{
    // The key is two fixed-width fields, the host reference from offset 0 and the port-group name
    // from offset QRV_VM_NW_FIELD_SIZE, each zero-padded, so the same pair always gives byte-equal
    // keys.
    memset(key, 0, QRV_VM_NW_KEY_SIZE);
    if (hostRef != nullptr)
        memcpy(key, hostRef, strnlen(hostRef, QRV_VM_NW_FIELD_SIZE - 1));
    if (portGroup != nullptr)
        memcpy(key + QRV_VM_NW_FIELD_SIZE, portGroup, strnlen(portGroup, QRV_VM_NW_FIELD_SIZE - 1));
}

int qrv_vmware_update_nw_hash(qrv_vm_info_source* source, const char* hostRef, const char* portGroup,
                              qrv_hash* attrs)
{
    uint8_t key[QRV_VM_NW_KEY_SIZE];
    qrv_vmware_nw_key(key, hostRef, portGroup);
    // The network table is guarded by its own lock, not by the tree lock.
    std::lock_guard<kestrin::CriticalSection> guard(source->m_nwLock);
    qrv_hash_entry* e = qrv_hash_find(source->m_nwTable, key, sizeof(key));
    // An entry already held for this host and port group takes the new attribute table and its old
    // one is destroyed; on success the entry owns attrs.
    if (e != nullptr) {
        qrv_vmware_nw* nw = *static_cast<qrv_vmware_nw**>(qrv_hash_entry_value(e));
        qrv_vm_attr_hash_destruct(nw->m_attrs);
        nw->m_attrs = attrs;
        return 0;
    }
    auto* nw = static_cast<qrv_vmware_nw*>(qrv_calloc(source->m_alloc, sizeof(qrv_vmware_nw)));
    if (nw == nullptr)
        return -1;
    nw->m_alloc = source->m_alloc;
    // On a failed insert attrs has not been taken, so the caller still owns and frees it.
    if (qrv_hash_insert(source->m_nwTable, key, sizeof(key), &nw, sizeof(nw)) != 0) {
        qrv_free(source->m_alloc, nw, sizeof(*nw));
        return -1;
    }
    // attrs is attached only after the insert succeeds, so ownership stays with the caller on
    // every failure.
    nw->m_attrs = attrs;
    return 0;
}

int qrv_vmware_parse_host_portgroup(qrv_vm_info_source* source, const char* hostRef, const char* text)
{
    if (Empty(text))
        return 0;
    qrv_alloc_stats* stats = source->m_alloc;
    // Each HostPortGroup element becomes one network entry; a bad piece stops the walk with -1,
    // and entries made from earlier pieces stay in place.
    return ForEachPiece(
        text, "</HostPortGroup>", "parsing host portgroup updates failed\n\r\n",
        "config.network.portgroup string: %s\n\r\n", [&](const std::string& piece) -> int {
            KA_LOG_DEBUG("parsing portgroup string:\n%s\r\n", piece.c_str());
            ObjdbPtr db;
            qrv_obj* root = ReadPiece(stats, piece, db);
            if (root == nullptr)
                return -1;
            qrv_obj* spec = qrv_obj_find_tag(root, "spec");
            // A port group without a spec is skipped, not failed.
            if (spec == nullptr)
                return 0;
            const char* name = ChildText(spec, "name");
            if (Empty(name)) {
                // Without a name the port group cannot be told from the host's others.
                KA_LOG_DEBUG("skip port group without a name on host %s\n\r\n", hostRef);
                return 0;
            }
            // Four buckets hold the at most three attributes made here.
            qrv_hash* attrs = qrv_vm_attr_hash_construct(stats, 4);
            if (attrs == nullptr) {
                KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
                return -1;
            }
            const char* vlan = ChildText(spec, "vlanId");
            const char* vswitch = ChildText(spec, "vswitchName");
            // The name is always stored; VLAN and switch name only when the spec has those
            // children, so a missing one is absent rather than empty.
            if (qrv_vmware_update_attr_hash(stats, attrs, "portgroup", name, nullptr) != 0 ||
                (vlan != nullptr && qrv_vmware_update_attr_hash(stats, attrs, "vlanId", vlan, nullptr) != 0) ||
                (vswitch != nullptr &&
                 qrv_vmware_update_attr_hash(stats, attrs, "vswitchName", vswitch, nullptr) != 0)) {
                KA_LOG_ERROR("qrv_vmware_update_attr_hash failed\r\n");
                qrv_vm_attr_hash_destruct(attrs);
                return -1;
            }
            // On success the network table owns attrs; on failure it is freed here.
            if (qrv_vmware_update_nw_hash(source, hostRef, name, attrs) != 0) {
                KA_LOG_ERROR("qrv_vmware_update_nw_hash failed\r\n");
                qrv_vm_attr_hash_destruct(attrs);
                return -1;
            }
            return 0;
        });
}

int qrv_vmware_host_prop_change(qrv_vmware_mo* mo, const qrv_vm_object_update* update, const char* property)
{
    qrv_alloc_stats* stats = mo->m_alloc;
    // Only config.network.vnic is read as XML for an address; any other property is stored as its
    // decoded text.
    const bool vnic = strcmp(property, "config.network.vnic") == 0;
    // The attribute name joins the update's type and the property: "HostSystem" and "name" give
    // "HostSystem.name".
    std::string name = update->m_type + "." + property;
    for (const qrv_vm_prop_change& change : update->m_changes) {
        if (change.m_name != property)
            continue;
        char* address = nullptr;
        // A vnic text that fails to parse returns before any attribute of the object is touched.
        if (vnic && qrv_vmware_parse_host_ip(stats, change.m_val.c_str(), &address) != 0) {
            KA_LOG_ERROR("qrv_vmware_parse_host_ip failed\r\n");
            return -1;
        }
        // A name is the raw text of its element; the address was read from the nic's XML.
        const std::string text = vnic ? std::string() : qrv_vm_xml_text_decode(change.m_val);
        // A vnic change without a management address makes an attribute whose value is null.
        qrv_vm_attr* attr = qrv_vm_attr_construct(stats, name.c_str(), vnic ? address : text.c_str());
        qrv_str_free(stats, address);
        if (attr == nullptr)
            return -1;
        if (mo->m_attrs == nullptr)
            mo->m_attrs = qrv_vector_construct(stats, sizeof(qrv_vm_attr*), 1);
        bool replaced = false;
        // An attribute of the same name is replaced in place, so the object holds at most one per
        // property; when one update carries the property several times, the last wins.
        for (uint32_t i = 0; mo->m_attrs != nullptr && i < mo->m_attrs->m_count; ++i) {
            auto** slot = static_cast<qrv_vm_attr**>(qrv_vector_at(mo->m_attrs, i));
            if (strcmp((*slot)->m_name, attr->m_name) == 0) {
                qrv_vm_attr_destruct(*slot);
                *slot = attr;
                replaced = true;
                break;
            }
        }
        if (!replaced && (mo->m_attrs == nullptr || qrv_vector_add(mo->m_attrs, &attr) != 0)) {
            KA_LOG_ERROR("qrv_vector_add failed\r\n");
            qrv_vm_attr_destruct(attr);
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Applying updates

int _qrv_vmware_conn_parse_single_update_i(qrv_vm_info_source* source, qrv_vmware_mo* mo,
                                           const qrv_vm_object_update* update)
{
    qrv_alloc_stats* stats = mo->m_alloc;
    const bool isVm = mo->m_type == QRV_VMWARE_MO_VM;
    // The references this update moves the object away from; freed at the end.
    char* oldParent = nullptr;
    char* oldHost = nullptr;
    char* oldRp = nullptr;
    bool parentChanged = false, hostChanged = false, rpChanged = false;
    int rc = 0;

    // An unchanged value does nothing; the first change of a field keeps the old text in *old for
    // the leave below, and a second change of it in one update frees the intermediate value, so
    // only the value from before this update is left.
    auto move = [&](char** field, const char* value, char** old, bool* changed) -> int {
        if (qrv_strcmp_safe(*field, value) == 0)
            return 0;
        char* copy = qrv_strdup(stats, value);
        if (copy == nullptr)
            return -1;
        if (!*changed) {
            *old = *field;
            *changed = true;
        } else {
            qrv_str_free(stats, *field);
        }
        *field = copy;
        return 0;
    };

    for (const qrv_vm_prop_change& change : update->m_changes) {
        const char* value = change.m_val.c_str();
        // A name change is applied directly and leaves no parent behind.
        if (change.m_name == "name") {
            if (qrv_strcmp_safe(mo->m_name, value) != 0 && SetText(stats, &mo->m_name, value) != 0)
                rc = -1;
        } else if (change.m_name == "parent") {
            rc = move(&mo->m_parent, value, &oldParent, &parentChanged);
        } else if (isVm && change.m_name == "runtime.host") {
            rc = move(&mo->m_host, value, &oldHost, &hostChanged);
        } else if (isVm && change.m_name == "resourcePool") {
            rc = move(&mo->m_rp, value, &oldRp, &rpChanged);
        }
        if (rc != 0)
            break;
    }
    // A datacenter is always put under the source's root object, whatever parent the server
    // reports, so the tree has a single top.
    if (rc == 0 && mo->m_type == QRV_VMWARE_MO_DATACENTER)
        rc = move(&mo->m_parent, QRV_VMWARE_ROOT_MO, &oldParent, &parentChanged);

    if (rc == 0) {
        // The object leaves its old parent if that changed, else its current one: every applied
        // update detaches it, and qrv_vmware_mo_re_org joins it again from the current fields.
        qrv_vmware_mo_leave_parent(parentChanged ? oldParent : mo->m_parent, source, mo);
        if (hostChanged)
            qrv_vmware_mo_leave_parent(oldHost, source, mo);
        if (rpChanged)
            qrv_vmware_mo_leave_parent(oldRp, source, mo);
    }
    qrv_str_free(stats, oldParent);
    qrv_str_free(stats, oldHost);
    qrv_str_free(stats, oldRp);
    if (rc != 0)
        return -1;

    // Attributes follow the moves: hosts get name and management address, pools, datacenters and
    // clusters only their name, the other types none here.
    switch (mo->m_type) {
    case QRV_VMWARE_MO_HOST:
        if (qrv_vmware_host_prop_change(mo, update, "name") != 0 ||
            qrv_vmware_host_prop_change(mo, update, "config.network.vnic") != 0)
            return -1;
        for (const qrv_vm_prop_change& change : update->m_changes) {
            if (change.m_name != "config.network.portgroup" || change.m_val.empty())
                continue;
            // The port-group text is parsed only when its digest differs from the last one
            // applied, so an unchanged list does not rewrite the network table.
            if (!qrv_vmware_mo_attr_changed(mo, change.m_val.c_str(), "portgroup"))
                continue;
            if (qrv_vmware_parse_host_portgroup(source, mo->m_ref, change.m_val.c_str()) != 0) {
                KA_LOG_ERROR("qrv_vmware_parse_host_portgroup_i failed\r\n");
                KA_LOG_ERROR("qrv_vmware_parse_host_portgroups failed\r\n");
                // Read again when it comes next time.
                memset(mo->m_digest, 0, sizeof(mo->m_digest));
                return -1;
            }
        }
        break;
    case QRV_VMWARE_MO_RESOURCE_POOL:
    case QRV_VMWARE_MO_DATACENTER:
    case QRV_VMWARE_MO_CLUSTER:
        if (qrv_vmware_host_prop_change(mo, update, "name") != 0)
            return -1;
        break;
    case QRV_VMWARE_MO_VM:
    case QRV_VMWARE_MO_FOLDER:
    case QRV_VMWARE_MO_COMPUTE_RESOURCE:
    case QRV_VMWARE_MO_ROOT:
        break;
    default:
        KA_LOG_ERROR("unknown managed objecy type %d\n\r\n", static_cast<int>(mo->m_type));
        break;
    }
    return 0;
}

namespace {

// An object update for a reference the tree holds.
int ApplyModify(qrv_vm_info_source* source, qrv_vmware_mo* mo, const qrv_vm_object_update& ou)
{
    if (_qrv_vmware_conn_parse_single_update_i(source, mo, &ou) != 0) {
        KA_LOG_ERROR("qrv_vmware_conn_parse_single_update failed\r\n");
        return -1;
    }
    return 0;
}

int ApplyEnter(qrv_vm_info_source* source, uint32_t type, const qrv_vm_object_update& ou, uint32_t seen)
{
    qrv_vmware_mo* mo = qrv_vmware_mo_construct(source->m_alloc, type, ou.m_ref.c_str());
    if (mo == nullptr) {
        KA_LOG_ERROR("qrv_vmware_mo_construct failed\r\n");
        return -1;
    }
    // The full-set number is set before the properties are applied, so an entered object counts as
    // named by its set; a set that is not full passes 0.
    mo->m_seen = seen;
    if (_qrv_vmware_conn_parse_single_update_i(source, mo, &ou) != 0) {
        KA_LOG_ERROR("_qrv_vmware_conn_parse_single_update_i failed\r\n");
        KA_LOG_ERROR("qrv_vmware_conn_parse_single_update failed\r\n");
        qrv_vmware_mo_destruct(mo);
        return -1;
    }
    // The monitored limit is checked after the properties are applied; a machine over it is
    // dropped without error, so the rest of the set still applies and its later updates find no
    // record.
    if (type == QRV_VMWARE_MO_VM) {
        std::lock_guard<std::mutex> guard(MonitoredLock());
        if (g_vmMonitored >= QRV_VM_MAX_MONITORED) {
            KA_LOG_WARN("vm instance %s is ignored since total vm concurrently monitored hits the limit %d\n\r\n",
                        mo->m_ref, static_cast<int>(QRV_VM_MAX_MONITORED));
            // With m_counted off, destroying the refused record gives back no slot.
            mo->m_counted = 0;
        } else {
            ++g_vmMonitored;
            mo->m_counted = 1;
        }
        if (!mo->m_counted) {
            qrv_vmware_mo_destruct(mo);
            return 0;
        }
    }
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    // A failed insert destroys the counted record, which returns its slot to the monitored count.
    if (TreeInsert(source->m_tree, mo) != 0) {
        KA_LOG_ERROR("qrv_hash_insert failed for mo %s\r\n", mo->m_ref);
        qrv_vmware_mo_destruct(mo);
        return -1;
    }
    return 0;
}

int ApplyLeave(qrv_vm_info_source* source, qrv_vmware_mo* mo)
{
    // The object leaves its parent and, for a machine, its host and pool first, while its fields
    // still name them.
    LeaveAll(source, mo);
    {
        std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
        // The tree entry is removed before the record is destroyed, so no lookup can return a
        // freed record.
        if (qrv_hash_delete(source->m_tree, mo->m_ref, KeyLen(mo->m_ref)) != 0) {
            KA_LOG_ERROR("qrv_hash_delete failed for managed object %s\r\n", mo->m_ref);
            return -1;
        }
    }
    int rc = 0;
    if (mo->m_type == QRV_VMWARE_MO_VM) {
        // The machine's retry entry and address registrations go with it; the record is destroyed
        // even when unregistration fails, and that failure is reported as -1.
        source->m_retry.erase(mo->m_ref);
        if (qrv_vmware_unreg_vm(source, mo) != 0) {
            KA_LOG_ERROR("qrv_vmware_unreg_vm failed for mo %s (%s)\r\n", mo->m_ref,
                         mo->m_name != nullptr ? mo->m_name : "");
            rc = -1;
        }
    }
    qrv_vmware_mo_destruct(mo);
    return rc;
}

// Removes every object that the full set numbered seq did not name: it was deleted while its
// leave could not reach the tree (a set that failed, a new session, a restart of the server).
// A machine's addresses are unregistered as for a leave; a failed unregistration is logged and
// the others go on. One Info line tells how many machines went.
void SweepUnnamed(qrv_vm_info_source* source, uint32_t seq)
{
    // References are gathered under the tree lock and acted on after it is released, because
    // qrv_vmware_mo_find and ApplyLeave take the tree lock themselves and the table is not changed
    // while its iterator runs.
    std::vector<std::string> gone;
    {
        std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
        qrv_hash_iter* iter = qrv_hash_iter_construct(source->m_tree);
        if (iter == nullptr) {
            KA_LOG_ERROR("qrv_hash_iter_construct() failed\r\n");
            return;
        }
        void* value = nullptr;
        while (qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
            const qrv_vmware_mo* mo = *static_cast<qrv_vmware_mo**>(value);
            // The root is never swept; any other object whose m_seen is not this set's number was
            // not named by it.
            if (mo->m_type != QRV_VMWARE_MO_ROOT && mo->m_seen != seq)
                gone.emplace_back(mo->m_ref);
        }
        qrv_hash_iter_destruct(iter);
    }
    uint32_t machines = 0;
    for (const std::string& ref : gone) {
        // Each reference is looked up again instead of keeping pointers taken under the lock.
        qrv_vmware_mo* mo = qrv_vmware_mo_find(source, ref.c_str());
        if (mo == nullptr)
            continue;
        KA_LOG_DEBUG("mo %s (%s) is no longer in the inventory of vm-info-source %s\n\r\n", mo->m_ref,
                     mo->m_name != nullptr ? mo->m_name : "", source->m_name);
        if (mo->m_type == QRV_VMWARE_MO_VM)
            ++machines;
        // A failed leave here is only logged, so one failed unregistration does not stop the
        // sweep.
        if (ApplyLeave(source, mo) != 0)
            KA_LOG_WARN("qrv_vmware_unreg_vm failed for mo %s\r\n", ref.c_str());
    }
    if (!gone.empty())
        KA_LOG_INFO("full update set of vm-info-source %s removed %u virtual machines (%u objects) no longer in "
                    "its inventory\n\r\n",
                    source->m_name, machines, static_cast<uint32_t>(gone.size()));
}

}  // namespace

int qrv_vmware_mo_parse_updates(qrv_vm_info_source* source, const qrv_vm_update_set* updates)
{
    // A request with no set (the server had no changes) is a success with nothing to do.
    if (updates == nullptr) {
        KA_LOG_DEBUG("Update is empty\n\r\n");
        return 0;
    }
    if (source->m_tree == nullptr) {
        // An age-out whose new tree could not be made: make it before anything enters.
        qrv_hash* tree = qrv_vm_mo_hash_construct(source);
        if (tree == nullptr) {
            KA_LOG_ERROR("qrv_vm_mo_hash_construct failed\r\n");
            return -1;
        }
        std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
        source->m_tree = tree;
    }
    // A full set numbers the objects it names; what it leaves unnumbered is gone. Every full set
    // is the first answer of a new property filter, so it is the whole inventory even when it
    // names nothing but the root folder (a server without datacenters): then every machine goes.
    uint32_t seen = 0;
    if (updates->m_full) {
        // The number skips 0 on wrap-around (0xFFFFFFFF plus one gives 1), because 0 is what
        // objects entered from sets that are not full carry, and they would otherwise all count as
        // named.
        if (++source->m_fullSetSeq == 0)
            source->m_fullSetSeq = 1;
        seen = source->m_fullSetSeq;
    }
    for (const qrv_vm_object_update& ou : updates->m_objects) {
        const char* ref = ou.m_ref.c_str();
        const char* typeName = ou.m_type.c_str();
        KA_LOG_DEBUG("update for item: %s, type: %s, kind: %d\n\r\n", ref, typeName, ou.m_kind);
        const uint32_t type = qrv_vmware_mo_type_from_name(typeName);
        // Updates of unknown type, empty reference or unsupported kind are skipped; in a full set
        // a held object whose update is skipped stays unnumbered, so the sweep removes it.
        if (type == QRV_VMWARE_MO_UNKNOWN) {
            KA_LOG_WARN("unsupported managed object type, ignore the update for item: %s, type: %s, kind: %d\n\r\n",
                        ref, typeName, ou.m_kind);
            continue;
        }
        if (ou.m_ref.empty()) {
            KA_LOG_WARN("empty managed object reference ID, ignore the update for item: %s, type: %s, kind: %d\n\r\n",
                        ref, typeName, ou.m_kind);
            continue;
        }
        if (ou.m_kind != QRV_VM_UPDATE_MODIFY && ou.m_kind != QRV_VM_UPDATE_ENTER &&
            ou.m_kind != QRV_VM_UPDATE_LEAVE) {
            KA_LOG_WARN("unsupported update kind, ignore the update for item: %s, type: %s, kind: %d\n\r\n",
                        ref, typeName, ou.m_kind);
            continue;
        }
        qrv_vmware_mo* mo = qrv_vmware_mo_find(source, ref);
        // An enter for a reference not held creates it; an enter for one already held is applied
        // as a modify below.
        if (ou.m_kind == QRV_VM_UPDATE_ENTER && mo == nullptr) {
            if (ApplyEnter(source, type, ou, seen) != 0)
                return -1;
            continue;
        }
        if (mo == nullptr) {
            // Not in the tree: never entered, or a machine refused at the limit. The other
            // objects of the set are still applied.
            KA_LOG_ERROR("qrv_hash_find failed for mo %s\r\n", ref);
            continue;
        }
        // An update whose type differs from the held record's is ignored and, in a full set,
        // leaves the record unnumbered for the sweep.
        if (mo->m_type != type) {
            KA_LOG_WARN("managed object %s is a %s, not a %s; update ignored\n\r\n", ref,
                        kTypeNames[mo->m_type < QRV_VMWARE_MO_UNKNOWN ? mo->m_type : 0], typeName);
            continue;
        }
        if (ou.m_kind == QRV_VM_UPDATE_LEAVE) {
            // A failed leave (a failed unregistration) stops the set with -1; objects before it
            // stay applied and no sweep runs.
            if (ApplyLeave(source, mo) != 0)
                return -1;
            continue;
        }
        if (ou.m_kind == QRV_VM_UPDATE_ENTER)
            KA_LOG_DEBUG("mo %s entered again, applied as a modify\n\r\n", ref);
        if (ApplyModify(source, mo, ou) != 0)
            return -1;
        // Only a modify that succeeded marks the object as named.
        if (updates->m_full)
            mo->m_seen = seen;
    }
    // The sweep runs only after every update of the full set applied without failure.
    if (updates->m_full)
        SweepUnnamed(source, seen);
    return 0;
}

int qrv_vmware_mo_re_org(qrv_vm_info_source* source, const qrv_vm_update_set* updates)
{
    if (updates == nullptr) {
        KA_LOG_DEBUG("Update is empty\n\r\n");
        return 0;
    }
    // Objects that left have no record and are skipped; every other object named in the set is
    // joined under its current parent and, for a machine, its host and resource pool, undoing the
    // leave applying its update made.
    for (const qrv_vm_object_update& ou : updates->m_objects) {
        if (ou.m_ref.empty())
            continue;
        qrv_vmware_mo* mo = qrv_vmware_mo_find(source, ou.m_ref.c_str());
        if (mo == nullptr)
            continue;
        auto join = [&](const char* ref) {
            // A failed join is only logged: the object keeps its fields and is joined again
            // whenever a later set names it.
            if (qrv_vmware_mo_join_parent(source, mo, ref) != 0)
                KA_LOG_WARN("qrv_vmware_mo_join_parent failed\r\n");
        };
        if (mo->m_type == QRV_VMWARE_MO_VM) {
            join(!Empty(mo->m_host) ? mo->m_host : nullptr);
            join(!Empty(mo->m_rp) ? mo->m_rp : nullptr);
        }
        join(nullptr);
    }
    return 0;
}

int qrv_vmware_age_out_mos(qrv_vm_info_source* source)
{
    // The whole tree is dropped under its lock: every machine's addresses are unregistered, with
    // failures only logged, and every record is destroyed, the root included.
    std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
    qrv_hash* tree = source->m_tree;
    if (tree == nullptr)
        return 0;
    qrv_hash_iter* iter = qrv_hash_iter_construct(tree);
    if (iter != nullptr) {
        void* value = nullptr;
        while (qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
            qrv_vmware_mo* mo = *static_cast<qrv_vmware_mo**>(value);
            if (mo->m_type == QRV_VMWARE_MO_VM && qrv_vmware_unreg_vm(source, mo) != 0)
                KA_LOG_WARN("qrv_vmware_unreg_vm failed for mo %s (%s)\r\n", mo->m_ref,
                            mo->m_name != nullptr ? mo->m_name : "");
            // Destroying a counted machine returns its slot to the count shared by all sources.
            qrv_vmware_mo_destruct(mo);
        }
        qrv_hash_iter_destruct(iter);
    }
    qrv_hash_destruct(tree);
    // With m_tree null, the next qrv_vmware_mo_parse_updates builds a fresh tree with its root
    // before applying anything; lookups meanwhile find nothing.
    source->m_tree = nullptr;
    // The retry table is keyed by machine reference, so its entries go with the records they
    // named.
    source->m_retry.clear();
    return 0;
}
