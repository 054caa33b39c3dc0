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

// A NUL-terminated copy of len bytes of text, accounted as a text of that length.
char* CopyText(qrv_arena* arena, qrv_alloc_stats* stats, const char* text, size_t len)
{
    auto* copy = static_cast<char*>(ObjAlloc(arena, stats, len + 1));
    if (copy)
        *qrv_copy_short(copy, text, len) = '\0';
    return copy;
}

// The length of the key "%s___%d" formed from a name of name_len bytes and the number n.
size_t RepeatKeyLen(size_t name_len, int32_t n)
{
    const uint32_t v = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    size_t nd = n < 0 ? 2 : 1;  // characters of the number, a '-' included
    for (uint32_t bound : {10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u,
                           1000000000u})
        nd += v >= bound;
    return name_len + 3 + nd;
}

// Writes that key (len bytes, as RepeatKeyLen gave) and its NUL at key; the number two digits
// a step.
void WriteRepeatKey(char* key, const char* name, size_t name_len, int32_t n, size_t len)
{
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint32_t v = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    qrv_copy_short(key, name, name_len);
    memcpy(key + name_len, "___", 3);
    char* d = key + len;
    *d = '\0';
    for (; v >= 100; v /= 100) {
        d -= 2;
        memcpy(d, kPairs + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        d -= 2;
        memcpy(d, kPairs + 2 * v, 2);
    } else {
        *--d = static_cast<char>('0' + v);
    }
    if (n < 0)
        *--d = '-';
}

// Takes the parent's repeat counter for a numbered key, advancing it.
int32_t TakeRepeat(qrv_obj* parent)
{
    int32_t n = parent->m_repeat;
    parent->m_repeat = static_cast<int32_t>(static_cast<uint32_t>(n) + 1);
    return n;
}

// Forms "%s___%d" from name (name_len bytes) and the parent's repeat counter, advancing the
// counter; returns the key's length. 0 when the key would not fit the key buffer (it would be
// cut, and a cut key could never become unique).
size_t FormRepeatKey(qrv_obj* parent, const char* name, size_t name_len,
                     char (&key)[QRV_OBJ_KEY_SIZE])
{
    const int32_t n = TakeRepeat(parent);
    const size_t len = RepeatKeyLen(name_len, n);
    if (len >= sizeof(key))
        return 0;
    WriteRepeatKey(key, name, name_len, n, len);
    return len;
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

// Whether a key holds "___". Keys are short, so a plain loop beats a call into memmem.
bool HasRepeatMark(const char* key, size_t len)
{
    for (size_t i = 0; i + 2 < len; i++)
        if (key[i] == '_' && key[i + 1] == '_' && key[i + 2] == '_')
            return true;
    return false;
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
        taken = k->m_key[0] == key[0] && strcmp(k->m_key, key) == 0;
    return true;
}

void FreeObject(qrv_obj* obj)
{
    qrv_alloc_stats* stats = obj->m_alloc;
    if (obj->m_attrs && !(obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST))
        qrv_hash_destruct(obj->m_attrs);  // a list lives in the arena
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

// Makes an object in arena (or on the heap when it is null). The value (value_len bytes) is
// copied; so is the name (name_len bytes) unless kept_name gives a copy of it in the same arena.
qrv_obj* ConstructIn(qrv_arena* arena, qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                     size_t value_len, uint32_t id, const char* name, size_t name_len,
                     char* kept_name)
{
    if (name && name_len + 1 > QRV_OBJ_NAME_MAX) {
        KA_LOG_ERROR("Error: Name '%.*s' exceeds max. length(%d) allowed\r\n",
                     static_cast<int>(name_len), name, static_cast<int>(QRV_OBJ_NAME_MAX));
        return nullptr;
    }
    auto* obj = static_cast<qrv_obj*>(ObjAlloc(arena, stats, sizeof(qrv_obj)));
    if (!obj)
        return nullptr;
    // Field by field: the compiler makes a zeroing of the whole record a string instruction,
    // whose start-up costs more than these stores.
    obj->m_parent = parent;
    obj->m_attrs = nullptr;
    obj->m_first = nullptr;
    obj->m_last = nullptr;
    obj->m_nkeys = 0;
    obj->m_alloc = stats;
    obj->m_value = nullptr;
    obj->m_name = nullptr;
    obj->m_children = nullptr;
    obj->m_id = id;
    obj->m_repeat = 0;
    obj->m_refcnt = 0;
    obj->m_flags = 0;
    obj->m_arena = arena;
    if (arena && !kept_name && name) {
        // In an arena, where names are never freed or changed singly, a child named like the
        // parent's last child shares its name text: lists of one element name cost one copy.
        const qrv_obj* sibling = parent && parent->m_last ? parent->m_last->m_child : nullptr;
        if (sibling && sibling->m_arena == arena && sibling->m_name &&
            strncmp(sibling->m_name, name, name_len) == 0 && sibling->m_name[name_len] == '\0')
            kept_name = sibling->m_name;
    }
    bool ok = true;
    if (name) {
        if (arena && kept_name)
            obj->m_name = kept_name;
        else
            ok = (obj->m_name = CopyText(arena, stats, name, name_len)) != nullptr;
    }
    if (!ok || (value && !(obj->m_value = CopyText(arena, stats, value, value_len)))) {
        FreeObject(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

qrv_obj* qrv_obj_construct(qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                           uint32_t id, const char* name)
{
    return ConstructIn(nullptr, stats, parent, value, value ? strlen(value) : 0, id, name,
                       name ? strlen(name) : 0, nullptr);
}

qrv_obj* qrv_obj_construct_under_n(qrv_obj* parent, const char* value, size_t value_len,
                                   uint32_t id, const char* name, size_t name_len,
                                   char* kept_name)
{
    if (!parent)
        return nullptr;
    return ConstructIn(parent->m_arena, parent->m_alloc, parent, value, value_len, id, name,
                       name_len, kept_name);
}

qrv_hash* qrv_obj_attr_table(qrv_obj* obj)
{
    if (obj->m_attrs && !(obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST))
        return obj->m_attrs;
    qrv_hash* table = obj->m_arena
                          ? qrv_hash_construct_in(obj->m_arena, QRV_OBJ_ATTR_BUCKETS, nullptr, nullptr)
                          : qrv_hash_construct(obj->m_alloc, QRV_OBJ_ATTR_BUCKETS, nullptr, nullptr);
    if (!table)
        return nullptr;
    if (obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST) {
        // The list is in table order, so appending each entry to its bucket's chain leaves every
        // chain sorted as the table keeps it.
        qrv_hash_entry* tails[QRV_OBJ_ATTR_BUCKETS] = {};
        for (qrv_hash_entry* e = obj->m_attr_list; e;) {
            qrv_hash_entry* next = e->m_next;
            const uint32_t b =
                qrv_hash_func(qrv_hash_entry_key(e), e->m_key_len) & (QRV_OBJ_ATTR_BUCKETS - 1);
            e->m_next = nullptr;
            if (tails[b])
                tails[b]->m_next = e;
            else
                table->m_buckets[b] = e;
            tails[b] = e;
            table->m_count++;
            e = next;
        }
        obj->m_flags &= static_cast<uint16_t>(~QRV_OBJ_FLAG_ATTR_LIST);
    }
    obj->m_attrs = table;
    return table;
}

namespace {

// The bytes a table entry takes: its header, the key with its NUL padded like the table pads
// it, the value with its NUL and the table's spare bytes; rounded to the arena's alignment.
size_t AttrEntrySize(const qrv_obj_attr_text& a)
{
    return (sizeof(qrv_hash_entry) + qrv_hash_key_area(a.name_len + 1) + a.value_len + 1 + 3 + 7) &
           ~size_t{7};
}

// Fills an entry with a copy of the name and value, each followed by a NUL.
qrv_hash_entry* FillAttrEntry(void* at, const qrv_obj_attr_text& a)
{
    auto* e = static_cast<qrv_hash_entry*>(at);
    e->m_next = nullptr;
    e->m_key_len = static_cast<uint16_t>(a.name_len + 1);
    e->m_value_len = static_cast<uint16_t>(a.value_len + 1);
    *qrv_copy_short(reinterpret_cast<char*>(qrv_hash_entry_key(e)), a.name, a.name_len) = '\0';
    *qrv_copy_short(static_cast<char*>(qrv_hash_entry_value(e)), a.value, a.value_len) = '\0';
    return e;
}

}  // namespace

namespace {

bool SameName(const qrv_obj_attr_text& a, const qrv_obj_attr_text& b)
{
    return a.name_len == b.name_len && memcmp(a.name, b.name, a.name_len) == 0;
}

// Whether a comes before b in table order: by bucket, then as a chain orders its keys (a key's
// NUL, which the table keeps, changes neither length order nor byte order).
bool TableOrderBefore(const qrv_obj_attr_text& a, const qrv_obj_attr_text& b)
{
    const uint32_t ba = a.name_hash & (QRV_OBJ_ATTR_BUCKETS - 1);
    const uint32_t bb = b.name_hash & (QRV_OBJ_ATTR_BUCKETS - 1);
    if (ba != bb)
        return ba < bb;
    return qrv_hash_key_before(a.name, a.name_len, b.name, b.name_len);
}

// Stores the attributes in the object's table, made when it has none (or from its list). Kept
// apart from the list path: its key buffer makes a large stack frame.
__attribute__((noinline)) int SetAttrTable(qrv_obj* obj, const qrv_obj_attr_text* attrs, int n)
{
    qrv_hash* table = qrv_obj_attr_table(obj);
    if (!table)
        return -1;
    if (!obj->m_arena) {
        for (int i = 0; i < n; i++) {
            const qrv_obj_attr_text& a = attrs[i];
            char key[QRV_HASH_MAX_LEN + 1];
            memcpy(key, a.name, a.name_len);
            key[a.name_len] = '\0';
            void* value;
            if (qrv_hash_insert(table, key, static_cast<uint32_t>(a.name_len + 1), nullptr,
                                static_cast<uint32_t>(a.value_len + 1), &value) != 0)
                return -1;
            memcpy(value, a.value, a.value_len);
            static_cast<char*>(value)[a.value_len] = '\0';
        }
        return 0;
    }
    // In an arena nothing is freed singly, so the entries are made in one block and linked in
    // where the table looks for them; an entry replaced by a later one of its name stays unused
    // in the block.
    size_t block = 0;
    for (int i = 0; i < n; i++)
        block += AttrEntrySize(attrs[i]);
    auto* at = static_cast<char*>(qrv_arena_alloc(obj->m_arena, block));
    if (!at)
        return -1;
    for (int i = 0; i < n; i++) {
        qrv_hash_entry* e = FillAttrEntry(at, attrs[i]);
        at += AttrEntrySize(attrs[i]);
        qrv_hash_entry** link;
        if (qrv_hash_entry* old = qrv_hash_find_slot_hashed(table, qrv_hash_entry_key(e),
                                                            e->m_key_len, attrs[i].name_hash, &link)) {
            e->m_next = old->m_next;
        } else {
            e->m_next = *link;
            table->m_count++;
        }
        *link = e;
    }
    return 0;
}

bool AttrTooLong(const qrv_obj_attr_text& a)
{
    return a.name_len + 1 > QRV_HASH_MAX_LEN || a.value_len + 1 > QRV_HASH_MAX_LEN;
}

}  // namespace

int qrv_obj_attr_order(const qrv_obj_attr_text* attrs, int n, uint8_t* order)
{
    int kept = 0;
    for (int i = 0; i < n && i < QRV_OBJ_LIST_ATTRS_MAX; i++) {
        bool replaced = false;
        for (int j = i + 1; j < n && !replaced; j++)
            replaced = SameName(attrs[i], attrs[j]);
        if (replaced)
            continue;
        int at = kept++;
        for (; at > 0 && TableOrderBefore(attrs[i], attrs[order[at - 1]]); at--)
            order[at] = order[at - 1];
        order[at] = static_cast<uint8_t>(i);
    }
    return kept;
}

int qrv_obj_set_attr_list(qrv_obj* obj, const qrv_obj_attr_text* attrs, const uint8_t* order,
                          int kept)
{
    if (!obj->m_arena || obj->m_attrs)
        return -1;
    size_t block = 0;
    for (int k = 0; k < kept; k++) {
        if (AttrTooLong(attrs[order[k]]))
            return -1;
        block += AttrEntrySize(attrs[order[k]]);
    }
    if (kept == 0)
        return 0;
    auto* at = static_cast<char*>(qrv_arena_alloc(obj->m_arena, block));
    if (!at)
        return -1;
    qrv_hash_entry** link = &obj->m_attr_list;
    for (int k = 0; k < kept; k++) {
        qrv_hash_entry* e = FillAttrEntry(at, attrs[order[k]]);
        at += AttrEntrySize(attrs[order[k]]);
        *link = e;
        link = &e->m_next;
    }
    obj->m_flags |= QRV_OBJ_FLAG_ATTR_LIST;
    return 0;
}

int qrv_obj_set_attrs(qrv_obj* obj, const qrv_obj_attr_text* attrs, int n)
{
    for (int i = 0; i < n; i++)
        if (AttrTooLong(attrs[i]))
            return -1;
    if (n <= 0)
        return 0;
    if (obj->m_arena && !obj->m_attrs && n <= QRV_OBJ_LIST_ATTRS_MAX) {
        uint8_t order[QRV_OBJ_LIST_ATTRS_MAX];
        return qrv_obj_set_attr_list(obj, attrs, order, qrv_obj_attr_order(attrs, n, order));
    }
    return SetAttrTable(obj, attrs, n);
}

qrv_obj* qrv_obj_add_child(qrv_obj* parent, const char* name, qrv_obj* child)
{
    if (!name)
        return nullptr;
    return qrv_obj_add_child_n(parent, name, strlen(name), child);
}

qrv_obj* qrv_obj_add_child_n(qrv_obj* parent, const char* name, size_t name_len, qrv_obj* child)
{
    if (!parent || !name || !child)
        return nullptr;
    // A holder count at its 15-bit ceiling would wrap to "unheld" and free a held object.
    if ((child->m_refcnt & kRefMask) == kRefMask)
        return nullptr;

    const bool counted = (name_len == 5 && memcmp(name, "entry", 5) == 0) ||
                         (name_len == 6 && memcmp(name, "member", 6) == 0);
    qrv_obj_key* entry;
    size_t key_len;
    if (counted && !(parent->m_flags & kFlagSuffixedKey)) {
        // A key formed from the repeat counter is new while no key given verbatim has the
        // "___" form: it is formed right in its entry, unlooked-for.
        const int32_t n = TakeRepeat(parent);
        key_len = RepeatKeyLen(name_len, n);
        if (key_len >= QRV_OBJ_KEY_SIZE)
            return nullptr;
        entry = static_cast<qrv_obj_key*>(
            ObjAlloc(parent->m_arena, parent->m_alloc, KeyEntrySize(key_len)));
        bool ok = entry != nullptr;
        if (ok) {
            WriteRepeatKey(entry->m_key, name, name_len, n, key_len);
            const auto key_size = static_cast<uint32_t>(key_len + 1);
            if (qrv_hash* table = parent->m_children) {
                qrv_hash_entry** link;
                qrv_hash_find_slot(table, entry->m_key, key_size, &link);
                ok = qrv_hash_insert_at(table, link, entry->m_key, key_size, &child,
                                        sizeof(child)) == 0;
            }
        }
        if (!ok) {
            ObjFree(parent->m_arena, parent->m_alloc, entry, KeyEntrySize(key_len));
            KA_LOG_ERROR("qrv_hash_insert() failed\r\n");
            return nullptr;
        }
    } else {
        char key[QRV_OBJ_KEY_SIZE];
        if (counted) {
            if ((key_len = FormRepeatKey(parent, name, name_len, key)) == 0)
                return nullptr;
        } else {
            if (name_len >= sizeof(key))
                return nullptr;
            *qrv_copy_short(key, name, name_len) = '\0';
            key_len = name_len;
        }
        // Looked up until it is free; a taken key is followed by numbered ones, which need no
        // look-up while no key given verbatim has the "___" form.
        qrv_hash_entry** link = nullptr;
        for (bool from_counter = counted;;) {
            if (from_counter && !(parent->m_flags & kFlagSuffixedKey))
                break;
            bool taken;
            if (!LookupChild(parent, key, key_len, &link, taken))
                return nullptr;
            if (!taken)
                break;
            // The link found belongs to the taken key; the new key has a place of its own.
            link = nullptr;
            if ((key_len = FormRepeatKey(parent, name, name_len, key)) == 0)
                return nullptr;
            from_counter = true;
        }
        if (parent->m_children && !link)
            qrv_hash_find_slot(parent->m_children, key, static_cast<uint32_t>(key_len + 1), &link);
        entry = static_cast<qrv_obj_key*>(
            ObjAlloc(parent->m_arena, parent->m_alloc, KeyEntrySize(key_len)));
        if (!entry ||
            (parent->m_children &&
             qrv_hash_insert_at(parent->m_children, link, key, static_cast<uint32_t>(key_len + 1),
                                &child, sizeof(child)) != 0)) {
            ObjFree(parent->m_arena, parent->m_alloc, entry, KeyEntrySize(key_len));
            KA_LOG_ERROR("qrv_hash_insert() failed\r\n");
            return nullptr;
        }
        if (!counted && HasRepeatMark(key, key_len))
            parent->m_flags |= kFlagSuffixedKey;
        memcpy(entry->m_key, key, key_len + 1);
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

    entry->m_child = child;
    entry->m_next = nullptr;
    if (parent->m_last)
        parent->m_last->m_next = entry;
    else
        parent->m_first = entry;
    parent->m_last = entry;
    parent->m_nkeys++;
    return child;
}

namespace {

// Makes a child named name with a copy of value (or none) and no id, and attaches it.
qrv_obj* AddTag(qrv_obj* parent, const char* name, const char* value, const char* what)
{
    if (!parent)
        return nullptr;
    const size_t name_len = name ? strlen(name) : 0;
    qrv_obj* obj = ConstructIn(parent->m_arena, parent->m_alloc, parent, value,
                               value ? strlen(value) : 0, QRV_OBJ_NO_ID, name, name_len, nullptr);
    if (!obj) {
        KA_LOG_ERROR("qrv_obj_construct(%s) failed\r\n", what ? what : "");
        return nullptr;
    }
    if (!name || !qrv_obj_add_child_n(parent, name, name_len, obj)) {
        qrv_obj_destruct(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

qrv_obj* qrv_obj_add_tag(qrv_obj* parent, const char* name)
{
    return AddTag(parent, name, nullptr, name);
}

qrv_obj* qrv_obj_add_tag_value(qrv_obj* parent, const char* name, const char* value)
{
    return AddTag(parent, name, value, value);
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
    const auto key_len = static_cast<uint32_t>(strlen(name) + 1);
    qrv_hash_entry* e;
    if (obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST) {
        for (e = obj->m_attr_list; e; e = e->m_next)
            if (e->m_key_len == key_len && memcmp(qrv_hash_entry_key(e), name, key_len) == 0)
                break;
    } else {
        e = qrv_hash_find(obj->m_attrs, name, key_len);
    }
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
    const size_t root_len = root_name ? strlen(root_name) : 0;
    qrv_obj* root =
        db ? ConstructIn(arena, stats, nullptr, root_name, root_len, root_id, nullptr, 0, nullptr)
           : nullptr;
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
