#include "common/runtime/qrv_obj.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kRefMask = 0x7FFF;

size_t KeyEntrySize(size_t key_len)
{
    return offsetof(qrv_obj_key, m_key) + key_len + 1;
}

bool KeyTaken(qrv_hash* table, const char* key)
{
    // A table without entries holds no key: the first child of every object skips the lookup.
    return table->m_count != 0 &&
           qrv_hash_find(table, key, static_cast<uint32_t>(strlen(key) + 1)) != nullptr;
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
        qrv_calloc(parent->m_alloc, sizeof(qrv_hash_entry*) * size_t{new_n}));
    if (!buckets)
        return;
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
    qrv_free(parent->m_alloc, table->m_buckets, sizeof(qrv_hash_entry*) * size_t{old_n});
    table->m_buckets = buckets;
    table->m_nbuckets = new_n;
}

qrv_obj* ChildOfEntry(qrv_hash_entry* e)
{
    qrv_obj* child;
    memcpy(&child, qrv_hash_entry_value(e), sizeof(child));
    return child;
}

void FreeObject(qrv_obj* obj)
{
    qrv_alloc_stats* stats = obj->m_alloc;
    if (obj->m_attrs)
        qrv_hash_destruct(obj->m_attrs);
    if (obj->m_children)
        qrv_hash_destruct(obj->m_children);  // releases every child
    for (qrv_obj_key* k = obj->m_first; k;) {
        qrv_obj_key* next = k->m_next;
        qrv_free(stats, k, KeyEntrySize(strlen(k->m_key)));
        k = next;
    }
    qrv_str_free(stats, obj->m_name);
    qrv_str_free(stats, obj->m_value);
    qrv_free(stats, obj, sizeof(*obj));
}

}  // namespace

qrv_obj* qrv_obj_construct(qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                           uint32_t id, const char* name)
{
    auto* obj = static_cast<qrv_obj*>(qrv_calloc(stats, sizeof(qrv_obj)));
    if (!obj)
        return nullptr;
    obj->m_parent = parent;
    obj->m_alloc = stats;
    obj->m_id = id;
    if (qrv_name_copy(stats, &obj->m_name, name, QRV_OBJ_NAME_MAX) != 0 ||
        (value && !(obj->m_value = qrv_strdup(stats, value)))) {
        FreeObject(obj);
        return nullptr;
    }
    return obj;
}

qrv_obj* qrv_obj_add_child(qrv_obj* parent, const char* name, qrv_obj* child)
{
    if (!parent || !name || !child)
        return nullptr;
    // A holder count at its 15-bit ceiling would wrap to "unheld" and free a held object.
    if ((child->m_refcnt & kRefMask) == kRefMask)
        return nullptr;

    char key[QRV_OBJ_KEY_SIZE];
    if (strcmp(name, "entry") == 0 || strcmp(name, "member") == 0) {
        if (!FormRepeatKey(parent, name, key))
            return nullptr;
    } else {
        size_t len = strlen(name);
        if (len >= sizeof(key))
            return nullptr;
        memcpy(key, name, len + 1);
    }

    if (!parent->m_children) {
        parent->m_children = qrv_hash_construct(parent->m_alloc, QRV_OBJ_CHILD_BUCKETS_MIN,
                                                qrv_obj_destruct_cb, nullptr);
        if (!parent->m_children) {
            KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
            KA_LOG_ERROR("qrv_obj_init_attr_storage() failed\r\n");
            return nullptr;
        }
    } else if (parent->m_children->m_count >= parent->m_children->m_nbuckets * 2 &&
               parent->m_children->m_nbuckets < QRV_OBJ_CHILD_BUCKETS_MAX) {
        GrowChildren(parent);
    }
    while (KeyTaken(parent->m_children, key))
        if (!FormRepeatKey(parent, name, key))
            return nullptr;

    size_t key_len = strlen(key);
    auto* entry = static_cast<qrv_obj_key*>(qrv_malloc(parent->m_alloc, KeyEntrySize(key_len)));
    if (!entry ||
        qrv_hash_insert(parent->m_children, key, static_cast<uint32_t>(key_len + 1), &child,
                        sizeof(child)) != 0) {
        qrv_free(parent->m_alloc, entry, KeyEntrySize(key_len));
        KA_LOG_ERROR("qrv_hash_insert() failed\r\n");
        return nullptr;
    }
    child->m_refcnt = static_cast<uint16_t>((child->m_refcnt + 1) & kRefMask);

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
    qrv_obj* obj = qrv_obj_construct(parent->m_alloc, parent, nullptr, QRV_OBJ_NO_ID, name);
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
    qrv_obj* obj = qrv_obj_construct(parent->m_alloc, parent, value, QRV_OBJ_NO_ID, name);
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
    if (text && !(copy = qrv_strdup(obj->m_alloc, text)))
        return -1;
    qrv_str_free(obj->m_alloc, obj->m_value);
    obj->m_value = copy;
    return 0;
}

const char* qrv_obj_get_value(const qrv_obj* obj)
{
    return obj ? obj->m_value : nullptr;
}

qrv_obj* qrv_obj_find_tag(qrv_obj* obj, const char* name)
{
    if (!obj || !name || !obj->m_children)
        return nullptr;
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

void qrv_obj_destruct_cb(void* value, uint32_t, void*)
{
    qrv_obj* child;
    memcpy(&child, value, sizeof(child));
    qrv_obj_destruct(child);
}

qrv_objdb* qrv_objdb_construct(qrv_alloc_stats* stats, const char* root_name, uint32_t root_id,
                               uint32_t)
{
    auto* db = static_cast<qrv_objdb*>(qrv_malloc(stats, sizeof(qrv_objdb)));
    if (!db)
        return nullptr;
    db->m_alloc = stats;
    db->m_root = qrv_obj_construct(stats, nullptr, root_name, root_id, nullptr);
    if (!db->m_root) {
        KA_LOG_ERROR("qrv_obj_construct failed\r\n");
        qrv_free(stats, db, sizeof(*db));
        return nullptr;
    }
    db->m_root->m_refcnt = 1;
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
    qrv_obj_destruct(db->m_root);
    qrv_free(db->m_alloc, db, sizeof(*db));
}
