/*
 * Tests RegKey against a registry kept as folders and files under KESTRIN_SYSTEM_DIR. It covers
 * typed values read back through another open, names matched without regard to case, names that
 * cannot leave their key's folder, damaged value files that read as ERROR_INVALID_DATA, and change
 * notifications. NotifyChange arms a notification, which signals the given event once and must
 * then be armed again. Closing the key drops it.
 */
#include "common/platform/Registry.h"
#include "common/platform/LastError.h"
#include "common/platform/Sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrin;

namespace {

// Created in each SetUp; the tests watch this key, write below it and delete its tree.
const char kLogKey[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Log";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/registry_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Points the registry into the test folder, so the removal in TearDown wipes every key a
        // test made.
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/sys").c_str(), 1);
        ASSERT_EQ(RegKey::Create(kLogKey, m_key), 0u);
        m_event = Event::Create(false, false);
        ASSERT_TRUE(m_event);
    }
    void TearDown() override
    {
        // Released before the folder goes, which also drops any notification still armed on it.
        m_key.reset();
        unsetenv("KESTRIN_SYSTEM_DIR");
        std::filesystem::remove_all(m_dir);
    }
    // Whether the event fires within a generous limit (the notification is asynchronous).
    bool Fired(uint32_t ms = 5000) { return m_event->Wait(ms) == WAIT_OBJECT_0; }

    std::string m_dir;
    std::unique_ptr<RegKey> m_key;
    std::unique_ptr<Event> m_event;
};

TEST_F(RegistryTest, TypedValuesRoundTripAndTypeMismatchIsInvalidData)
{
    // The length is given because the NUL byte would end a C-string construction after one byte.
    const std::string bin("a\0\n\xff", 4);
    ASSERT_EQ(m_key->SetDword("DebugLevel", 4294967295u), 0u);
    ASSERT_EQ(m_key->SetString("Name", "x\ny z"), 0u);
    ASSERT_EQ(m_key->SetValue("Blob", REG_BINARY, bin.data(), bin.size()), 0u);

    // Another open of the same key (names ignore case) sees the values.
    std::unique_ptr<RegKey> other;
    ASSERT_EQ(RegKey::Open("software\\QUORVANE NETWORKS\\Kestrin Agent\\log", other), 0u);
    uint32_t v = 0, type = 0;
    std::string s;
    EXPECT_EQ(other->QueryDword("debuglevel", v), 0u);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(other->QueryString("Name", s), 0u);
    EXPECT_EQ(s, "x\ny z");
    EXPECT_EQ(other->QueryValue("Blob", type, s), 0u);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(s, bin);

    // A value of the wrong type is ERROR_INVALID_DATA, while an absent one is
    // ERROR_FILE_NOT_FOUND, also after a delete.
    EXPECT_EQ(other->QueryDword("Name", v), static_cast<uint32_t>(ERROR_INVALID_DATA));
    EXPECT_EQ(other->QueryString("DebugLevel", s), static_cast<uint32_t>(ERROR_INVALID_DATA));
    EXPECT_EQ(other->QueryDword("Missing", v), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(other->DeleteValue("Name"), 0u);
    EXPECT_EQ(other->QueryString("Name", s), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(other->DeleteValue("Name"), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, NamesCannotLeaveTheirKeyAndDamagedFilesAreInvalidData)
{
    // Value and key names with path characters stay inside the key's folder.
    for (const char* name : {"../../x", "a/b", ".", "..", "", "%2F", "@x"}) {
        // Each name, whether path-like or empty, is stored and then read back as 7.
        ASSERT_EQ(m_key->SetDword(name, 7), 0u) << name;
        uint32_t v = 0;
        EXPECT_EQ(m_key->QueryDword(name, v), 0u) << name;
        EXPECT_EQ(v, 7u) << name;
    }
    std::unique_ptr<RegKey> odd;
    ASSERT_EQ(RegKey::Create(std::string(kLogKey) + "\\..\\.\\@a/b", odd), 0u);
    // A key path with .., . and a slash still lands in a folder below the Log key's folder.
    EXPECT_EQ(odd->Folder().rfind(m_key->Folder() + "/", 0), 0u) << odd->Folder();
    // Nothing in the temp folder lies outside sys and its registry tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir)) {
        const std::string p = entry.path().string();
        EXPECT_TRUE(p == m_dir + "/sys" || p.rfind(m_dir + "/sys/registry", 0) == 0) << p;
    }

    EXPECT_EQ(RegKey::Open("SOFTWARE\\Nothing", odd), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // A path made only of separators names no key at all.
    EXPECT_EQ(RegKey::Open("\\\\", odd), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));

    const struct {
        const char* content;
    } damaged[] = {{"REG_DWORD\n12x\n"}, {"REG_DWORD\n"}, {"REG_DWORD\n4294967296\n"},
                   {"REG_QWORD\n1\n"}, {"no line end"}};
    // The cases are a non-digit, no value line, one past the largest DWORD, a QWORD type, and no
    // line end.
    for (const auto& d : damaged) {
        // Writes the value file directly: SendInterval is read from @sendinterval as a type line
        // followed by a value line.
        std::ofstream(m_key->Folder() + "/@sendinterval", std::ios::trunc) << d.content;
        uint32_t v;
        EXPECT_EQ(m_key->QueryDword("SendInterval", v), static_cast<uint32_t>(ERROR_INVALID_DATA))
            << d.content;
    }
}

TEST_F(RegistryTest, NotificationIsOneShotAndFiresForOwnWrites)
{
    ASSERT_EQ(m_key->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    EXPECT_FALSE(Fired(100)) << "nothing changed yet";
    ASSERT_EQ(m_key->SetDword("DebugLevel", 5), 0u);
    EXPECT_TRUE(Fired());
    // Not re-armed: a further change is not seen.
    ASSERT_EQ(m_key->SetDword("DebugLevel", 3), 0u);
    EXPECT_FALSE(Fired(200));
    // Re-armed: a deletion counts as a change of values too.
    ASSERT_EQ(m_key->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    ASSERT_EQ(m_key->DeleteValue("DebugLevel"), 0u);
    EXPECT_TRUE(Fired());
}

TEST_F(RegistryTest, NotificationSeesOtherProcessesAndHonoursFilterAndSubtree)
{
    std::unique_ptr<RegKey> sub;
    ASSERT_EQ(RegKey::Create(std::string(kLogKey) + "\\Sub", sub), 0u);

    // A value change below the key is seen only with the subtree.
    ASSERT_EQ(m_key->NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    ASSERT_EQ(sub->SetDword("X", 1), 0u);
    EXPECT_FALSE(Fired(200));
    m_key.reset();  // closing the key drops its notification
    // Reopened and armed with the subtree, the same kind of write in Sub now fires.
    ASSERT_EQ(RegKey::Open(kLogKey, m_key), 0u);
    ASSERT_EQ(m_key->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    ASSERT_EQ(sub->SetDword("X", 2), 0u);
    EXPECT_TRUE(Fired());

    // A subkey created is a name change, not a value change.
    ASSERT_EQ(m_key->NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    std::unique_ptr<RegKey> sub2;
    ASSERT_EQ(RegKey::Create(std::string(kLogKey) + "\\Sub2", sub2), 0u);
    EXPECT_FALSE(Fired(200));
    // Reopened to drop the armed LAST_SET notification before arming REG_NOTIFY_CHANGE_NAME, under
    // which deleting Sub2 fires.
    m_key.reset();
    ASSERT_EQ(RegKey::Open(kLogKey, m_key), 0u);
    ASSERT_EQ(m_key->NotifyChange(false, REG_NOTIFY_CHANGE_NAME, *m_event), 0u);
    ASSERT_EQ(RegDeleteTree(std::string(kLogKey) + "\\Sub2"), 0u);
    EXPECT_TRUE(Fired());

    // A write by another process.
    ASSERT_EQ(m_key->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    pid_t child = fork();
    if (child == 0) {
        std::unique_ptr<RegKey> k;
        // _exit skips the gtest teardown and destructors of the forked copy; the exit code is 0
        // only if both the open and the write succeed.
        _exit(RegKey::Open(kLogKey, k) == 0 && k->SetDword("DumpData", 1) == 0 ? 0 : 1);
    }
    int st = 0;
    // Reaped before Fired, so the write is already done when the wait starts.
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(Fired());
    uint32_t v = 0;
    // The other process's write is read through this process's key.
    EXPECT_EQ(m_key->QueryDword("DumpData", v), 0u);
    EXPECT_EQ(v, 1u);
}

TEST_F(RegistryTest, DeletingTheWatchedKeyFiresAndTreeIsGone)
{
    ASSERT_EQ(m_key->NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, *m_event), 0u);
    // Deleting the parent tree fires a notification armed for value changes on the watched key,
    // even without the subtree.
    ASSERT_EQ(RegDeleteTree("SOFTWARE\\Quorvane Networks\\Kestrin Agent"), 0u);
    EXPECT_TRUE(Fired());
    EXPECT_FALSE(RegKeyExists(kLogKey));
    // Only the named tree goes; its parent key remains.
    EXPECT_TRUE(RegKeyExists("SOFTWARE\\Quorvane Networks"));
    // The still-open key cannot write into its deleted folder, and a second delete finds nothing.
    EXPECT_EQ(m_key->SetDword("DebugLevel", 1), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteTree(kLogKey), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
