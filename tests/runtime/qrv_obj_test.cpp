// Object database: child keys, lookup, iteration, counting and release.
#include "common/runtime/qrv_obj.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Every key and child in attachment order.
std::vector<std::pair<std::string, qrv_obj*>> Children(qrv_obj* obj)
{
    std::vector<std::pair<std::string, qrv_obj*>> out;
    qrv_obj_iter* it = qrv_obj_iter_construct(obj);
    const char* key;
    qrv_obj* child;
    while (qrv_obj_iter_next(it, &key, &child) == 0)
        out.emplace_back(key, child);
    qrv_obj_iter_destruct(it);
    return out;
}

std::vector<std::string> Keys(qrv_obj* obj)
{
    std::vector<std::string> keys;
    for (auto& [k, c] : Children(obj))
        keys.push_back(k);
    return keys;
}

class ObjDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = qrv_objdb_construct(&stats, "msg", QRV_OBJ_NO_ID, 1024);
        ASSERT_NE(db, nullptr);
        root = qrv_objdb_get_root_obj(db);
    }
    void TearDown() override
    {
        qrv_objdb_destruct(db);
        // Every object, key, text, table and iterator was released exactly once.
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    qrv_alloc_stats stats{};
    qrv_objdb* db = nullptr;
    qrv_obj* root = nullptr;
};

TEST_F(ObjDb, RootCarriesTheDocumentName)
{
    EXPECT_STREQ(qrv_obj_get_value(root), "msg");
    EXPECT_EQ(root->m_refcnt, 1);
    EXPECT_EQ(root->m_parent, nullptr);
}

TEST_F(ObjDb, RepeatedNamesGetNumberedKeys)
{
    qrv_obj* a = qrv_obj_add_tag_value(root, "ip", "1");
    qrv_obj* b = qrv_obj_add_tag_value(root, "ip", "2");
    qrv_obj* c = qrv_obj_add_tag_value(root, "ip", "3");
    EXPECT_EQ(Keys(root), (std::vector<std::string>{"ip", "ip___0", "ip___1"}));
    EXPECT_EQ(qrv_obj_find_tag(root, "ip"), a);

    qrv_obj_iter* it = qrv_obj_iter_construct(root);
    std::vector<qrv_obj*> found;
    qrv_obj* child;
    while (qrv_obj_iter_find(it, "ip", &child) == 0)
        found.push_back(child);
    qrv_obj_iter_destruct(it);
    EXPECT_EQ(found, (std::vector<qrv_obj*>{a, b, c}));
    EXPECT_EQ(a->m_parent, root);
}

TEST_F(ObjDb, ListNamesAlwaysNumberedAndCounted)
{
    qrv_obj_add_tag_value(root, "entry", "a");
    qrv_obj_add_tag_value(root, "entry", "b");
    qrv_obj_add_tag(root, "member");
    qrv_obj_add_tag(root, "entry_list");
    qrv_obj_add_tag(root, "other");
    EXPECT_EQ(Keys(root), (std::vector<std::string>{"entry___0", "entry___1", "member___2",
                                                    "entry_list", "other"}));
    EXPECT_EQ(qrv_obj_find_tag(root, "entry"), nullptr);
    EXPECT_EQ(qrv_obj_count_entries(root), 3);  // entry___0, entry___1 and entry_list

    // iter_find matches the name followed by "___", not a longer name.
    qrv_obj_iter* it = qrv_obj_iter_construct(root);
    qrv_obj* child;
    int n = 0;
    while (qrv_obj_iter_find(it, "entry", &child) == 0)
        n++;
    qrv_obj_iter_destruct(it);
    EXPECT_EQ(n, 2);
}

TEST_F(ObjDb, TakenKeysAreSkipped)
{
    qrv_obj_add_tag(root, "x___0");
    qrv_obj_add_tag(root, "x");
    qrv_obj_add_tag(root, "x");
    EXPECT_EQ(Keys(root), (std::vector<std::string>{"x___0", "x", "x___1"}));
}

TEST_F(ObjDb, NameLengthLimit)
{
    kestrin::test::LogCapture log;
    std::string ok(127, 'n'), tooLong(128, 'n');
    EXPECT_NE(qrv_obj_add_tag(root, ok.c_str()), nullptr);
    EXPECT_EQ(qrv_obj_add_tag(root, tooLong.c_str()), nullptr);
    EXPECT_TRUE(log.Contains("Error: Name '" + tooLong + "' exceeds max. length(128) allowed"));
    EXPECT_TRUE(log.Contains("qrv_obj_construct(" + tooLong.substr(0, 100)));
    EXPECT_EQ(Keys(root), (std::vector<std::string>{ok}));
}

TEST_F(ObjDb, MissingArgumentsAndEmptyIteration)
{
    qrv_obj* obj = qrv_obj_add_tag(root, "leaf");
    EXPECT_EQ(qrv_obj_add_child(root, nullptr, obj), nullptr);
    EXPECT_EQ(qrv_obj_add_child(root, "x", nullptr), nullptr);
    EXPECT_EQ(qrv_obj_find_tag(obj, "x"), nullptr);
    EXPECT_EQ(qrv_obj_find_tag(root, nullptr), nullptr);

    qrv_obj_iter* it = qrv_obj_iter_construct(obj);
    const char* key = "x";
    qrv_obj* child = obj;
    EXPECT_EQ(qrv_obj_iter_next(it, &key, &child), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(child, nullptr);
    qrv_obj_iter_destruct(it);
}

TEST_F(ObjDb, ValuesAndIds)
{
    qrv_obj* obj = qrv_obj_construct(&stats, root, "v1", 7, "n");
    ASSERT_EQ(qrv_obj_add_child(root, "n", obj), obj);
    EXPECT_EQ(obj->m_refcnt, 1);
    EXPECT_EQ(obj->m_id, 7u);
    EXPECT_EQ(qrv_obj_set_value(obj, "v2"), 0);
    EXPECT_STREQ(qrv_obj_get_value(obj), "v2");
    EXPECT_EQ(qrv_obj_set_value(obj, nullptr), 0);
    EXPECT_EQ(qrv_obj_get_value(obj), nullptr);
}

TEST_F(ObjDb, SharedChildSurvivesOneParent)
{
    qrv_obj* a = qrv_obj_add_tag(root, "a");
    qrv_obj* shared = qrv_obj_add_tag_value(a, "s", "kept");
    qrv_obj* b = qrv_obj_add_tag(root, "b");
    ASSERT_EQ(qrv_obj_add_child(b, "s", shared), shared);
    EXPECT_EQ(shared->m_refcnt, 2);

    // A second database that holds the shared child outlives the first.
    qrv_objdb* other = qrv_objdb_construct(&stats, "other", QRV_OBJ_NO_ID, 1024);
    qrv_obj_add_child(qrv_objdb_get_root_obj(other), "s", shared);
    qrv_objdb_destruct(db);
    EXPECT_EQ(shared->m_refcnt, 1);
    EXPECT_STREQ(qrv_obj_get_value(shared), "kept");
    db = other;
}

TEST(ObjUnattached, ReleaseFreesAtOnce)
{
    qrv_alloc_stats stats{};
    qrv_obj* obj = qrv_obj_construct(&stats, nullptr, "value", QRV_OBJ_NO_ID, "name");
    ASSERT_NE(obj, nullptr);
    qrv_obj_add_tag_value(obj, "child", "c");
    qrv_obj_destruct(obj);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
    EXPECT_GT(stats.m_allocated, 0u);
}

}  // namespace

namespace {

TEST(ObjDbLarge, ManyChildrenKeepOrderAndLookup)
{
    qrv_alloc_stats stats{};
    qrv_objdb* db = qrv_objdb_construct(&stats, "big", QRV_OBJ_NO_ID, 1024);
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    for (int i = 0; i < 5000; i++) {
        std::string v = std::to_string(i);
        qrv_obj_add_tag_value(root, "entry", v.c_str());
        qrv_obj_add_tag_value(root, ("k" + v).c_str(), v.c_str());
    }
    qrv_obj_iter* it = qrv_obj_iter_construct(root);
    qrv_obj* child;
    int n = 0;
    while (qrv_obj_iter_find(it, "entry", &child) == 0)
        EXPECT_EQ(qrv_obj_get_value(child), std::to_string(n++));
    qrv_obj_iter_destruct(it);
    EXPECT_EQ(n, 5000);
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "entry___4999")), "4999");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "k4321")), "4321");
    qrv_objdb_destruct(db);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace

namespace {

// Key formation and lookups are the same for a database of its own objects and for one whose
// tree lives in an arena, for few children (found by walking the key list) and for many (found
// through the child table made on the first lookup).
TEST(ObjDbStorage, KeysAndLookupsAlike)
{
    for (bool arena : {false, true}) {
        for (int before : {2, 20}) {
            SCOPED_TRACE(std::string(arena ? "arena" : "own") + ", children before: " +
                         std::to_string(before));
            qrv_alloc_stats stats{};
            qrv_objdb* db = arena ? qrv_objdb_construct_arena(&stats, "r", QRV_OBJ_NO_ID)
                                  : qrv_objdb_construct(&stats, "r", QRV_OBJ_NO_ID, 1024);
            ASSERT_NE(db, nullptr);
            qrv_obj* root = qrv_objdb_get_root_obj(db);
            for (int i = 0; i < before; i++)
                qrv_obj_add_tag_value(root, ("k" + std::to_string(i)).c_str(), "v");
            // A key given verbatim in the numbered form is skipped by the counted keys.
            qrv_obj_add_tag(root, "entry___1");
            qrv_obj_add_tag_value(root, "entry", "a");
            qrv_obj_add_tag_value(root, "entry", "b");
            qrv_obj_add_tag_value(root, "k1", "again");
            std::vector<std::string> keys = Keys(root);
            std::vector<std::string> tail(keys.end() - 4, keys.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"entry___1", "entry___0", "entry___2", "k1___3"}));
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "entry___2")), "b");
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "k1___3")), "again");
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "k1")), "v");
            EXPECT_EQ(qrv_obj_find_tag(root, "entry"), nullptr);
            ASSERT_EQ(qrv_obj_set_value(qrv_obj_find_tag(root, "k0"), "changed"), 0);
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "k0")), "changed");
            qrv_objdb_destruct(db);
            EXPECT_EQ(stats.m_allocated, stats.m_freed);
        }
    }
}

// A repeated plain name in a parent with a child table: the numbered key goes where the table
// looks for it (not into the chain of the taken key), so it is found, and growing the table
// later loses no key and no entry.
TEST(ObjDbStorage, RepeatedNamesStayFoundAcrossTableGrowth)
{
    for (bool arena : {false, true}) {
        SCOPED_TRACE(arena ? "arena" : "own");
        qrv_alloc_stats stats{};
        qrv_objdb* db = arena ? qrv_objdb_construct_arena(&stats, "r", QRV_OBJ_NO_ID)
                              : qrv_objdb_construct(&stats, "r", QRV_OBJ_NO_ID, 1024);
        ASSERT_NE(db, nullptr);
        qrv_obj* root = qrv_objdb_get_root_obj(db);
        // The first repeat of a plain name comes once the table is there; the list after it
        // makes the table grow.
        for (int i = 0; i < 20; i++)
            ASSERT_NE(qrv_obj_add_tag_value(root, ("k" + std::to_string(i)).c_str(), "v"), nullptr);
        for (int i = 20; i < 400; i++) {
            const char* name = i % 2 ? "k3" : "entry";
            ASSERT_NE(qrv_obj_add_tag_value(root, name, std::to_string(i).c_str()), nullptr);
        }
        for (auto& [key, child] : Children(root))
            EXPECT_EQ(qrv_obj_find_tag(root, key.c_str()), child) << key;
        EXPECT_EQ(Children(root).size(), 400u);
        qrv_objdb_destruct(db);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
}

// Objects move between an arena's tree and other trees: each lives while a tree holds it and is
// released exactly once.
TEST(ObjDbStorage, ObjectsCrossArenas)
{
    qrv_alloc_stats stats{};
    qrv_objdb* parsed = qrv_objdb_construct_arena(&stats, "parsed", QRV_OBJ_NO_ID);
    qrv_objdb* own = qrv_objdb_construct(&stats, "own", QRV_OBJ_NO_ID, 1024);
    ASSERT_NE(parsed, nullptr);
    ASSERT_NE(own, nullptr);
    qrv_obj* fromArena = qrv_obj_add_tag_value(qrv_objdb_get_root_obj(parsed), "p", "kept");
    qrv_obj_add_tag_value(fromArena, "leaf", "l");
    ASSERT_EQ(qrv_obj_add_child(qrv_objdb_get_root_obj(own), "p", fromArena), fromArena);
    // An object of its own attached into the arena's tree goes when that tree goes.
    qrv_obj* foreign = qrv_obj_construct(&stats, nullptr, "f", QRV_OBJ_NO_ID, "f");
    ASSERT_EQ(qrv_obj_add_child(qrv_objdb_get_root_obj(parsed), "f", foreign), foreign);

    qrv_objdb_destruct(parsed);
    EXPECT_STREQ(qrv_obj_get_value(fromArena), "kept");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(fromArena, "leaf")), "l");
    EXPECT_NE(stats.m_allocated, stats.m_freed);  // the arena is still held by the other tree
    qrv_objdb_destruct(own);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace
