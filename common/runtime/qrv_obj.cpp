#include "common/runtime/qrv_obj.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kRefMask = 0x7FFF;
// A parent holds a key given verbatim in the "name___n" form, which a key formed from the repeat
// counter could meet.
constexpr uint16_t kFlagSuffixedKey = 0x100;
// Children up to which a lookup walks the key list; beyond, the child table is made and kept.
constexpr uint32_t kChildIndexFrom = 8;

size_t KeyEntrySize(size_t key_len)
{
    return offsetof(qrv_obj_key, m_key) + key_len + 1;
}

// An object's storage: its tree's arena, or the heap accounted into its statistics.
void* ObjAlloc(qrv_arena* arena, qrv_alloc_stats* stats, size_t size)
{
    return arena ? qrv_arena_alloc(arena, size) : qrv_malloc(stats, size);
}

void ObjFree(qrv_arena* arena, qrv_alloc_stats* stats, void* block, size_t size)
{
    if (!arena)
        qrv_free(stats, block, size);
}

char* ObjStrdup(qrv_arena* arena, qrv_alloc_stats* stats, const char* text)
{
    return arena ? qrv_arena_strdup(arena, text) : qrv_strdup(stats, text);
}

void ObjStrFree(qrv_arena* arena, qrv_alloc_stats* stats, char* text)
{
    if (!arena)
        qrv_str_free(stats, text);
}

// Forms "%s___%d" from name and the parent's repeat counter, advancing the counter. False when
// the key would not fit the key buffer (it would be cut, and a cut key could never become
// unique).
bool FormRepeatKey(qrv_obj* parent, const char* name, char (&key)[QRV_OBJ_KEY_SIZE])
{
    int32_t n = parent->m_repeat;
    parent->m_repeat = static_cast<int32_t>(static_cast<uint32_t>(n) + 1);
    char digits[12];
    size_t nd = 0;
    uint32_t v = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (n < 0)
        digits[nd++] = '-';
    size_t len = strlen(name);
    if (len + 3 + nd >= sizeof(key))
        return false;
    memcpy(key, name, len);
    memcpy(key + len, "___", 3);
    for (size_t i = 0; i < nd; i++)
        key[len + 3 + i] = digits[nd - 1 - i];
    key[len + 3 + nd] = '\0';
    return true;
}

// Spreads the child table over four times as many buckets. The entries are relinked, not
// copied: each new chain is drawn from one old chain (the new index keeps the old index's low
// bits), and taking every old chain in order keeps the new chains sorted as the table requires.
// On failure the table stays as it is.
void GrowChildren(qrv_obj* parent)
{
    qrv_hash* table = parent->m_children;
    uint32_t old_n = table->m_nbuckets;
    uint32_t new_n = old_n * 4;
    auto* buckets = static_cast<qrv_hash_entry**>(
        ObjAlloc(parent->m_arena, parent->m_alloc, sizeof(qrv_hash_entry*) * size_t{new_n}));
    if (!buckets)
        return;
    memset(buckets, 0, sizeof(qrv_hash_entry*) * size_t{new_n});
    for (uint32_t b = 0; b < old_n; b++) {
        qrv_hash_entry* tails[4] = {};  // the new buckets b, b + old_n, ... fed by this chain
        for (qrv_hash_entry* e = table->m_buckets[b]; e;) {
            qrv_hash_entry* next = e->m_next;
            uint32_t nb = qrv_hash_func(qrv_hash_entry_key(e), e->m_key_len) & (new_n - 1);
            qrv_hash_entry*& tail = tails[nb / old_n];
            e->m_next = nullptr;
            if (tail)
                tail->m_next = e;
            else
                buckets[nb] = e;
            tail = e;
            e = next;
        }
    }
    ObjFree(parent->m_arena, parent->m_alloc, table->m_buckets,
            sizeof(qrv_hash_entry*) * size_t{old_n});
    table->m_buckets = buckets;
    table->m_nbuckets = new_n;
}

qrv_obj* ChildOfEntry(qrv_hash_entry* e)
{
    qrv_obj* child;
    memcpy(&child, qrv_hash_entry_value(e), sizeof(child));
    return child;
}

// Makes the child table of an object that has more children than a walk of its key list is
// worth, filled from the key list. False when memory runs out (logged).
bool BuildIndex(qrv_obj* obj)
{
    uint32_t nbuckets = QRV_OBJ_CHILD_BUCKETS_MIN;
    while (nbuckets * 2 < obj->m_nkeys && nbuckets < QRV_OBJ_CHILD_BUCKETS_MAX)
        nbuckets *= 4;
    qrv_hash* table = obj->m_arena ? qrv_hash_construct_in(obj->m_arena, nbuckets, nullptr, nullptr)
                                   : qrv_hash_construct(obj->m_alloc, nbuckets, nullptr, nullptr);
    bool ok = table != nullptr;
    if (!ok)
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
    for (qrv_obj_key* k = obj->m_first; ok && k; k = k->m_next)
        ok = qrv_hash_insert(table, k->m_key, static_cast<uint32_t>(strlen(k->m_key) + 1),
                             &k->m_child, sizeof(k->m_child)) == 0;
    if (!ok) {
        if (table)
            qrv_hash_destruct(table);
        KA_LOG_ERROR("qrv_obj_init_attr_storage() failed\r\n");
        return false;
    }
    obj->m_children = table;
    return true;
}

// Whether a child is keyed key (key_len bytes without the NUL); *link is set to its place in the
// child table when the object has one. False only when the table cannot be made.
bool LookupChild(qrv_obj* obj, const char* key, size_t key_len, qrv_hash_entry*** link, bool& taken)
{
    if (!obj->m_children && obj->m_nkeys > kChildIndexFrom && !BuildIndex(obj))
        return false;
    if (qrv_hash* table = obj->m_children) {
        if (table->m_count >= table->m_nbuckets * 2 && table->m_nbuckets < QRV_OBJ_CHILD_BUCKETS_MAX)
            GrowChildren(obj);
        taken = qrv_hash_find_slot(table, key, static_cast<uint32_t>(key_len + 1), link) != nullptr;
        return true;
    }
    taken = false;
    for (qrv_obj_key* k = obj->m_first; k && !taken; k = k->m_next)
        taken = strcmp(k->m_key, key) == 0;
    return true;
}

void FreeObject(qrv_obj* obj)
{
    qrv_alloc_stats* stats = obj->m_alloc;
    if (obj->m_attrs)
        qrv_hash_destruct(obj->m_attrs);
    if (obj->m_children)
        qrv_hash_destruct(obj->m_children);
    for (qrv_obj_key* k = obj->m_first; k;) {
        qrv_obj_key* next = k->m_next;
        qrv_obj_destruct_cb(&k->m_child, sizeof(k->m_child), obj->m_arena);
        ObjFree(obj->m_arena, stats, k, KeyEntrySize(strlen(k->m_key)));
        k = next;
    }
    if (obj->m_arena)
        return;  // the rest goes with the arena
    qrv_str_free(stats, obj->m_name);
    qrv_str_free(stats, obj->m_value);
    qrv_free(stats, obj, sizeof(*obj));
}

qrv_obj* ConstructIn(qrv_arena* arena, qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                     uint32_t id, const char* name)
{
    if (name && strlen(name) + 1 > QRV_OBJ_NAME_MAX) {
        KA_LOG_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\r\n", name,
                     static_cast<int>(QRV_OBJ_NAME_MAX));
        return nullptr;
    }
    auto* obj = static_cast<qrv_obj*>(ObjAlloc(arena, stats, sizeof(qrv_obj)));
    if (!obj)
        return nullptr;
    memset(obj, 0, sizeof(*obj));
    obj->m_parent = parent;
    obj->m_alloc = stats;
    obj->m_arena = arena;
    obj->m_id = id;
    // In an arena, where names are never freed or changed singly, a child named like the
    // parent's last child shares its name text: lists of one element name cost one copy.
    const qrv_obj* sibling = arena && parent && parent->m_last ? parent->m_last->m_child : nullptr;
    bool ok = true;
    if (sibling && sibling->m_arena == arena && name && sibling->m_name &&
        strcmp(sibling->m_name, name) == 0)
        obj->m_name = sibling->m_name;
    else if (name)
        ok = (obj->m_name = ObjStrdup(arena, stats, name)) != nullptr;
    if (!ok || (value && !(obj->m_value = ObjStrdup(arena, stats, value)))) {
        FreeObject(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

qrv_obj* qrv_obj_construct(qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                           uint32_t id, const char* name)
{
    return ConstructIn(nullptr, stats, parent, value, id, name);
}

qrv_obj* qrv_obj_construct_under(qrv_obj* parent, const char* value, uint32_t id,
                                 const char* name)
{
    if (!parent)
        return nullptr;
    return ConstructIn(parent->m_arena, parent->m_alloc, parent, value, id, name);
}

qrv_hash* qrv_obj_attr_table(qrv_obj* obj)
{
    if (!obj->m_attrs)
        obj->m_attrs = obj->m_arena
                           ? qrv_hash_construct_in(obj->m_arena, QRV_OBJ_ATTR_BUCKETS, nullptr, nullptr)
                           : qrv_hash_construct(obj->m_alloc, QRV_OBJ_ATTR_BUCKETS, nullptr, nullptr);
    return obj->m_attrs;
}

qrv_obj* qrv_obj_add_child(qrv_obj* parent, const char* name, qrv_obj* child)
{
    if (!parent || !name || !child)
        return nullptr;
    // A holder count at its 15-bit ceiling would wrap to "unheld" and free a held object.
    if ((child->m_refcnt & kRefMask) == kRefMask)
        return nullptr;

    char key[QRV_OBJ_KEY_SIZE];
    const bool key_from_counter = strcmp(name, "entry") == 0 || strcmp(name, "member") == 0;
    if (key_from_counter) {
        if (!FormRepeatKey(parent, name, key))
            return nullptr;
    } else {
        size_t len = strlen(name);
        if (len >= sizeof(key))
            return nullptr;
        memcpy(key, name, len + 1);
    }

    // Keys formed from the repeat counter are new unless a key given verbatim has the "___"
    // form; only then, and for verbatim keys, is the key looked up.
    const bool counted = key_from_counter;
    qrv_hash_entry** link = nullptr;
    size_t key_len = strlen(key);
    for (bool from_counter = counted;;) {
        if (from_counter && !(parent->m_flags & kFlagSuffixedKey))
            break;
        bool taken;
        if (!LookupChild(parent, key, key_len, &link, taken))
            return nullptr;
        if (!taken)
            break;
        if (!FormRepeatKey(parent, name, key))
            return nullptr;
        key_len = strlen(key);
        from_counter = true;
    }
    if (parent->m_children && !link)
        qrv_hash_find_slot(parent->m_children, key, static_cast<uint32_t>(key_len + 1), &link);

    auto* entry = static_cast<qrv_obj_key*>(
        ObjAlloc(parent->m_arena, parent->m_alloc, KeyEntrySize(key_len)));
    if (!entry ||
        (parent->m_children &&
         qrv_hash_insert_at(parent->m_children, link, key, static_cast<uint32_t>(key_len + 1),
                            &child, sizeof(child)) != 0)) {
        ObjFree(parent->m_arena, parent->m_alloc, entry, KeyEntrySize(key_len));
        KA_LOG_ERROR("qrv_hash_insert() failed\r\n");
        return nullptr;
    }
    child->m_refcnt = static_cast<uint16_t>((child->m_refcnt + 1) & kRefMask);
    if (child->m_arena != parent->m_arena) {
        // The child's storage must outlive this parent's hold; and a tree that holds foreign
        // objects has to be walked when its arena goes.
        if (child->m_arena)
            qrv_arena_hold(child->m_arena);
        if (parent->m_arena)
            parent->m_arena->m_mixed = 1;
    }

    if (!counted && strstr(key, "___"))
        parent->m_flags |= kFlagSuffixedKey;
    memcpy(entry->m_key, key, key_len + 1);
    entry->m_child = child;
    entry->m_next = nullptr;
    entry->m_prev = parent->m_last;
    if (parent->m_last)
        parent->m_last->m_next = entry;
    else
        parent->m_first = entry;
    parent->m_last = entry;
    parent->m_nkeys++;
    return child;
}

qrv_obj* qrv_obj_add_tag(qrv_obj* parent, const char* name)
{
    if (!parent)
        return nullptr;
    qrv_obj* obj = qrv_obj_construct_under(parent, nullptr, QRV_OBJ_NO_ID, name);
    if (!obj) {
        KA_LOG_ERROR("qrv_obj_construct(%s) failed\r\n", name ? name : "");
        return nullptr;
    }
    if (!qrv_obj_add_child(parent, name, obj)) {
        qrv_obj_destruct(obj);
        return nullptr;
    }
    return obj;
}

qrv_obj* qrv_obj_add_tag_value(qrv_obj* parent, const char* name, const char* value)
{
    if (!parent)
        return nullptr;
    qrv_obj* obj = qrv_obj_construct_under(parent, value, QRV_OBJ_NO_ID, name);
    if (!obj) {
        KA_LOG_ERROR("qrv_obj_construct(%s) failed\r\n", value ? value : "");
        return nullptr;
    }
    if (!qrv_obj_add_child(parent, name, obj)) {
        qrv_obj_destruct(obj);
        return nullptr;
    }
    return obj;
}

int qrv_obj_set_value(qrv_obj* obj, const char* text)
{
    char* copy = nullptr;
    if (text && !(copy = ObjStrdup(obj->m_arena, obj->m_alloc, text)))
        return -1;
    ObjStrFree(obj->m_arena, obj->m_alloc, obj->m_value);
    obj->m_value = copy;
    return 0;
}

const char* qrv_obj_get_value(const qrv_obj* obj)
{
    return obj ? obj->m_value : nullptr;
}

qrv_obj* qrv_obj_find_tag(qrv_obj* obj, const char* name)
{
    if (!obj || !name || !obj->m_first)
        return nullptr;
    if (!obj->m_children && obj->m_nkeys > kChildIndexFrom && !BuildIndex(obj))
        return nullptr;
    if (!obj->m_children) {
        for (qrv_obj_key* k = obj->m_first; k; k = k->m_next)
            if (strcmp(k->m_key, name) == 0)
                return k->m_child;
        return nullptr;
    }
    qrv_hash_entry* e =
        qrv_hash_find(obj->m_children, name, static_cast<uint32_t>(strlen(name) + 1));
    return e ? ChildOfEntry(e) : nullptr;
}

int qrv_obj_count_entries(qrv_obj* obj)
{
    int n = 0;
    for (qrv_obj_key* k = obj ? obj->m_first : nullptr; k; k = k->m_next)
        if (strstr(k->m_key, "entry"))
            n++;
    return n;
}

const char* qrv_obj_get_attr(const qrv_obj* obj, const char* name)
{
    if (!obj || !obj->m_attrs || !name)
        return nullptr;
    qrv_hash_entry* e =
        qrv_hash_find(obj->m_attrs, name, static_cast<uint32_t>(strlen(name) + 1));
    return e ? static_cast<const char*>(qrv_hash_entry_value(e)) : nullptr;
}

qrv_obj_iter* qrv_obj_iter_construct(qrv_obj* obj)
{
    if (!obj)
        return nullptr;
    auto* it = static_cast<qrv_obj_iter*>(qrv_malloc(obj->m_alloc, sizeof(qrv_obj_iter)));
    if (!it)
        return nullptr;
    it->m_obj = obj;
    it->m_cur = obj->m_first;
    return it;
}

int qrv_obj_iter_next(qrv_obj_iter* iter, const char** key, qrv_obj** child)
{
    *key = nullptr;
    *child = nullptr;
    if (!iter->m_cur)
        return -1;
    // Children are never detached or re-keyed, so the child recorded with the key is the one
    // the child table holds under it.
    *key = iter->m_cur->m_key;
    *child = iter->m_cur->m_child;
    iter->m_cur = iter->m_cur->m_next;
    return 0;
}

int qrv_obj_iter_find(qrv_obj_iter* iter, const char* name, qrv_obj** child)
{
    size_t len = strlen(name);
    const char* key;
    qrv_obj* c;
    while (qrv_obj_iter_next(iter, &key, &c) == 0) {
        if (strncmp(key, name, len) == 0 &&
            (key[len] == '\0' || strncmp(key + len, "___", 3) == 0)) {
            *child = c;
            return 0;
        }
    }
    *child = nullptr;
    return -1;
}

void qrv_obj_iter_destruct(qrv_obj_iter* iter)
{
    if (iter)
        qrv_free(iter->m_obj->m_alloc, iter, sizeof(*iter));
}

void qrv_obj_destruct(qrv_obj* obj)
{
    if (!obj)
        return;
    uint16_t count = obj->m_refcnt & kRefMask;
    if (count > 1) {
        obj->m_refcnt = static_cast<uint16_t>(count - 1);
        return;
    }
    FreeObject(obj);
}

void qrv_obj_destruct_cb(void* value, uint32_t, void* parent_arena)
{
    qrv_obj* child;
    memcpy(&child, value, sizeof(child));
    qrv_arena* arena = child->m_arena;
    qrv_obj_destruct(child);
    if (arena && arena != parent_arena)
        qrv_arena_release(arena);  // the hold taken when the child was attached
}

qrv_objdb* qrv_objdb_construct(qrv_alloc_stats* stats, const char* root_name, uint32_t root_id,
                               uint32_t)
{
    auto* db = static_cast<qrv_objdb*>(qrv_malloc(stats, sizeof(qrv_objdb)));
    if (!db)
        return nullptr;
    db->m_alloc = stats;
    db->m_arena = nullptr;
    db->m_root = qrv_obj_construct(stats, nullptr, root_name, root_id, nullptr);
    if (!db->m_root) {
        KA_LOG_ERROR("qrv_obj_construct failed\r\n");
        qrv_free(stats, db, sizeof(*db));
        return nullptr;
    }
    db->m_root->m_refcnt = 1;
    return db;
}

qrv_objdb* qrv_objdb_construct_arena(qrv_alloc_stats* stats, const char* root_name,
                                     uint32_t root_id)
{
    qrv_arena* arena = qrv_arena_construct(stats);
    if (!arena)
        return nullptr;
    auto* db = static_cast<qrv_objdb*>(qrv_arena_alloc(arena, sizeof(qrv_objdb)));
    qrv_obj* root = db ? ConstructIn(arena, stats, nullptr, root_name, root_id, nullptr) : nullptr;
    if (!root) {
        KA_LOG_ERROR("qrv_obj_construct failed\r\n");
        qrv_arena_release(arena);
        return nullptr;
    }
    root->m_refcnt = 1;
    db->m_alloc = stats;
    db->m_root = root;
    db->m_arena = arena;
    return db;
}

qrv_obj* qrv_objdb_get_root_obj(qrv_objdb* db)
{
    return db ? db->m_root : nullptr;
}

void qrv_objdb_destruct(qrv_objdb* db)
{
    if (!db)
        return;
    if (qrv_arena* arena = db->m_arena) {
        // A tree of the arena's own objects goes with its blocks; one that also holds objects
        // from elsewhere is walked first so that they are released. Objects of the arena that
        // other trees still hold keep it alive through their holds.
        if (arena->m_mixed)
            qrv_obj_destruct(db->m_root);
        qrv_arena_release(arena);
        return;
    }
    qrv_obj_destruct(db->m_root);
    qrv_free(db->m_alloc, db, sizeof(*db));
}
