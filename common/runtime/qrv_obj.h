#pragma once
// The object database: the in-memory form of every XML document the agent builds or receives.
//
// A qrv_obj has a name, an optional value text, an optional id (QRV_OBJ_NO_ID when absent),
// attributes and ordered, named children. Children live in the parent's child table under a key
// made unique within the parent: "entry" and "member" always get "%s___%d" from the parent's
// repeat counter, any other name is its own key until it is taken, after which "%s___%d" keys
// follow. Iteration yields the children in attachment order with their keys; the XML writer
// turns the keys into element names.
//
// Objects are reference counted: a child is held by its parent's child table, a root by its
// database. Releasing a root frees the whole tree.
//
// No locking: a tree is built, read or freed by one thread at a time.
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_hash.h"

#include <cstdint>

constexpr uint32_t QRV_OBJ_NO_ID = 0xFFFFFFFF;
constexpr size_t QRV_OBJ_NAME_MAX = 128;        // name size including its NUL
constexpr size_t QRV_OBJ_KEY_SIZE = 144;        // buffer in which child keys are formed
constexpr uint32_t QRV_OBJ_ATTR_BUCKETS = 16;
// A child table starts small (or at the size of the children it is made for) and grows fourfold
// whenever it holds twice as many children as buckets, so that a list of 100000 entries is not
// one long chain per bucket. Children are iterated through the key list, so the bucket count
// changes no visible order.
constexpr uint32_t QRV_OBJ_CHILD_BUCKETS_MIN = 16;
constexpr uint32_t QRV_OBJ_CHILD_BUCKETS_MAX = 1u << 20;

// One entry of a parent's key list: the key a child was attached under, in attachment order.
// The list is only walked forward, so an entry has no link back.
struct qrv_obj_key {
    qrv_obj_key* m_next;
    struct qrv_obj* m_child;  // the child stored under the key, so iteration needs no lookup
    char m_key[1];  // the key text with its NUL (the entry is allocated to fit it)
};

struct qrv_obj {
    qrv_obj* m_parent;       // set at construction only
    // Attributes: name with NUL -> value with NUL; null while there are none. An object of an
    // arena whose attributes were all set at once by qrv_obj_set_attrs keeps them as a list of
    // table entries in table order instead (no table, no buckets); qrv_obj_attr_table turns the
    // list into a table when one is asked for. Read them through qrv_obj_get_attr and
    // qrv_obj_attr_iter, which serve both forms.
    union {
        qrv_hash* m_attrs;
        qrv_hash_entry* m_attr_list;
    };
    qrv_obj_key* m_first;    // key list, made together with the child table
    qrv_obj_key* m_last;
    qrv_alloc_stats* m_alloc;
    char* m_value;           // value text or null
    char* m_name;            // at most QRV_OBJ_NAME_MAX bytes with its NUL, or null
    // key with NUL -> qrv_obj*, for lookups by key; made when a lookup meets more children than
    // a walk of the key list is worth, and kept up to date from then on
    qrv_hash* m_children;
    uint32_t m_id;           // QRV_OBJ_NO_ID when the object has no id
    int32_t m_repeat;        // numbers the "___" suffixes of child keys
    uint16_t m_refcnt;       // low 15 bits: holders of the object
    uint16_t m_flags;        // QRV_OBJ_FLAG_* set by the XML reader; the high byte is internal
    uint32_t m_nkeys;        // entries of the key list (kept here, where the record has room)
    // The arena of the tree the object was made in, or null for an object of its own. Everything
    // an arena object allocates (its record, texts, key list, tables, later children and values)
    // comes from the arena and is freed with it.
    qrv_arena* m_arena;
};

// Set by the XML reader on an element whose begin tag named one attribute more than once (the
// last value is kept). Such a document is not XML; readers of peers' documents refuse what holds
// the flag rather than pass it on.
constexpr uint16_t QRV_OBJ_FLAG_DUP_ATTR = 1;

// Set on an object whose attributes are kept as a list (m_attr_list).
constexpr uint16_t QRV_OBJ_FLAG_ATTR_LIST = 0x200;

struct qrv_obj_iter {
    qrv_obj* m_obj;
    qrv_obj_key* m_cur;  // the next key to yield, null at the end
};

struct qrv_objdb {
    qrv_alloc_stats* m_alloc;
    qrv_obj* m_root;  // value text = the root element's name; held once by the database
    qrv_arena* m_arena;  // the tree's arena (holding the record too), or null
};

// Makes an unattached object (count 0). Null when the name is too long (logged) or memory runs
// out; attach it with qrv_obj_add_child or release it with qrv_obj_destruct.
qrv_obj* qrv_obj_construct(qrv_alloc_stats* stats, qrv_obj* parent, const char* value,
                           uint32_t id, const char* name);
// Makes an unattached object in parent's storage: its arena when it has one (parent's statistics
// either way), the texts given by length (neither needs a NUL after it). The XML reader makes its
// objects this way, as the tag helpers below do theirs. kept_name, when given, is a copy of the
// name in parent's arena (the object takes it in place of a copy of its own); it is only taken
// when parent lives in an arena.
qrv_obj* qrv_obj_construct_under_n(qrv_obj* parent, const char* value, size_t value_len,
                                   uint32_t id, const char* name, size_t name_len,
                                   char* kept_name = nullptr);
// Makes the object's attribute table (QRV_OBJ_ATTR_BUCKETS buckets) in its storage when it has
// none, or from its attribute list when it keeps one. The table, or null when memory runs out.
qrv_hash* qrv_obj_attr_table(qrv_obj* obj);
// One attribute for qrv_obj_set_attrs: name and value by pointer and length (neither needs a
// NUL after it), and qrv_hash_func of the name with its NUL, which a reader of many elements
// with the same attributes computes once.
struct qrv_obj_attr_text {
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
    uint32_t name_hash;
};
// Stores the n attributes in the object's attribute table (made when it has none), a later one
// replacing an earlier one of the same name as qrv_hash_insert does. An arena object without
// attributes keeps them as a list in table order, the entries in one block. 0, or -1 when memory
// runs out or a name or value is too long for the table (the object then keeps the attributes
// stored so far, or none).
int qrv_obj_set_attrs(qrv_obj* obj, const qrv_obj_attr_text* attrs, int n);
// The two steps of qrv_obj_set_attrs for an arena object without attributes, for a reader that
// meets the same attribute names on many elements and orders them once:
// qrv_obj_attr_order writes to order the indexes of the attributes to keep (the last of each
// name; of the first QRV_OBJ_LIST_ATTRS_MAX) in table order and returns how many they are;
// qrv_obj_set_attr_list stores those as the object's list (0, or -1 when the object is not such
// an object, a text is too long or memory runs out; the object then has no attributes).
constexpr int QRV_OBJ_LIST_ATTRS_MAX = 32;
int qrv_obj_attr_order(const qrv_obj_attr_text* attrs, int n, uint8_t* order);
int qrv_obj_set_attr_list(qrv_obj* obj, const qrv_obj_attr_text* attrs, const uint8_t* order,
                          int kept);
// Attaches child under a key made from name and takes one reference on it. Returns child, or
// null when an argument is missing or the child storage cannot be made.
qrv_obj* qrv_obj_add_child(qrv_obj* parent, const char* name, qrv_obj* child);
// The same with the name given by length (name_len bytes without a NUL among them).
qrv_obj* qrv_obj_add_child_n(qrv_obj* parent, const char* name, size_t name_len, qrv_obj* child);
// Makes and attaches a child named name (no value, or a copy of value; no id). Null on failure.
qrv_obj* qrv_obj_add_tag(qrv_obj* parent, const char* name);
qrv_obj* qrv_obj_add_tag_value(qrv_obj* parent, const char* name, const char* value);

// Replaces the value text by a copy of text, or removes it for null. 0, or -1 when memory runs
// out (the old value is kept then).
int qrv_obj_set_value(qrv_obj* obj, const char* text);
const char* qrv_obj_get_value(const qrv_obj* obj);

// The child whose key is exactly name (the first child attached under a plain name), or null.
qrv_obj* qrv_obj_find_tag(qrv_obj* obj, const char* name);
// The number of children whose key contains "entry".
int qrv_obj_count_entries(qrv_obj* obj);
// The value of attribute name, or null when the object has no such attribute.
const char* qrv_obj_get_attr(const qrv_obj* obj, const char* name);

// A walk over an object's attributes in table order (buckets in index order, each chain from its
// head), the order the XML writer writes them in, whichever form they are kept in.
struct qrv_obj_attr_iter {
    qrv_hash_iter m_table;   // the table form
    qrv_hash_entry* m_next;  // the list form: the next entry
    bool m_list;
};
inline void qrv_obj_attr_iter_init(qrv_obj_attr_iter* iter, const qrv_obj* obj)
{
    iter->m_list = !obj->m_attrs || (obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST);
    iter->m_next = iter->m_list ? obj->m_attr_list : nullptr;
    if (!iter->m_list)
        qrv_hash_iter_seek(&iter->m_table, obj->m_attrs, 0);
}
// The next attribute's table entry (key and value with their NULs), or null at the end.
inline qrv_hash_entry* qrv_obj_attr_iter_next(qrv_obj_attr_iter* iter)
{
    if (!iter->m_list)
        return qrv_hash_iter_next(&iter->m_table);
    qrv_hash_entry* e = iter->m_next;
    if (e)
        iter->m_next = e->m_next;
    return e;
}
// Whether the object has at least one attribute.
inline bool qrv_obj_has_attrs(const qrv_obj* obj)
{
    return obj->m_attrs && ((obj->m_flags & QRV_OBJ_FLAG_ATTR_LIST) || obj->m_attrs->m_count > 0);
}

// Iteration over the children in attachment order.
qrv_obj_iter* qrv_obj_iter_construct(qrv_obj* obj);
// Yields the current key and child and moves on: 0, or -1 at the end (outputs null).
int qrv_obj_iter_next(qrv_obj_iter* iter, const char** key, qrv_obj** child);
// Moves on to the next child whose key is name or begins with name followed by "___".
int qrv_obj_iter_find(qrv_obj_iter* iter, const char* name, qrv_obj** child);
void qrv_obj_iter_destruct(qrv_obj_iter* iter);

// Releases one reference; frees the object and its subtree when none is left (or when it was
// never attached).
void qrv_obj_destruct(qrv_obj* obj);
// Release callback of the child tables: value is the address of a stored child address.
void qrv_obj_destruct_cb(void* value, uint32_t value_len, void* arg);

// Makes a database whose root carries root_name as its value text. nbuckets is accepted for
// the callers' sake and sizes nothing. Null on failure.
qrv_objdb* qrv_objdb_construct(qrv_alloc_stats* stats, const char* root_name, uint32_t root_id,
                               uint32_t nbuckets);
// The same, with the database and its whole tree in a new arena (one block list, accounted into
// stats block by block), freed at once by qrv_objdb_destruct. Objects of other trees may still be
// attached to it and its objects to other trees: the arena lives while any of them holds it.
qrv_objdb* qrv_objdb_construct_arena(qrv_alloc_stats* stats, const char* root_name,
                                     uint32_t root_id);
qrv_obj* qrv_objdb_get_root_obj(qrv_objdb* db);
void qrv_objdb_destruct(qrv_objdb* db);
