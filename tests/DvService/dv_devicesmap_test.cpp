// The device map: adding and replacing devices, its file "DevicesMap.txt" (a round trip of
// hostile values, what the loader accepts and refuses) and a dump that fails.
#include "DvService/DeviceMap/DevicesMap.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_alloc.h"
#include "tests/DvService/support/DvTestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class DevicesMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debugLevel = KA_LOG_LEVEL_INFO;
        ASSERT_EQ(m_map.Init("DevicesMap.txt", &m_stats), 0);
    }
    // A fresh map that loads the file as it now stands.
    void Reload()
    {
        m_map.Destroy();
        ASSERT_EQ(m_map.Init("DevicesMap.txt", &m_stats), 0);
        m_map.Load();
    }
    int Add(const DeviceRecord& r, int* isNew = nullptr)
    {
        int flag = 0;
        const int rc = m_map.AddDevice(r.udid, r.user, r.name, r.type, r.digest, r.managed, r.lastCheckin, &flag);
        if (isNew != nullptr)
            *isNew = flag;
        return rc;
    }
    static void ExpectSame(const DeviceRecord& a, const DeviceRecord& b)
    {
        EXPECT_EQ(a.udid, b.udid);
        EXPECT_EQ(a.user, b.user);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.digest, b.digest);
        EXPECT_EQ(a.managed, b.managed);
        EXPECT_EQ(a.lastCheckin, b.lastCheckin);
    }

    DvTestDir m_dir;
    qrv_alloc_stats m_stats{};
    CDevicesMap m_map;
};

const DeviceRecord kPhone{"udid-1", "CORP\\jdoe", "Jane's phone", "Apple", "0123456789abcdef0123456789abcdef",
                          "yes", "2026-12-14T10:00:00"};

TEST(DvDeviceId, SafeCharacterSet)
{
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"ABCdef0123456789", true},
        {"a.b_c-d", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"../etc", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DvDeviceIdValid(c.id), c.valid) << c.id;
}

TEST_F(DevicesMapTest, AddReplaceAndLookUp)
{
    int isNew = 0;
    ASSERT_EQ(Add(kPhone, &isNew), 0);
    EXPECT_EQ(isNew, 1);
    auto got = m_map.GetDevice("udid-1");
    ASSERT_TRUE(got.has_value());
    ExpectSame(*got, kPhone);

    // Attributes that differ only in letter case change nothing.
    DeviceRecord upper = kPhone;
    upper.name = "JANE'S PHONE";
    upper.digest = "0123456789ABCDEF0123456789ABCDEF";
    ASSERT_EQ(Add(upper, &isNew), 0);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(m_map.GetDevice("udid-1")->name, "Jane's phone");

    // Any other difference replaces all six attributes.
    DeviceRecord changed = kPhone;
    changed.digest = "ffffffffffffffffffffffffffffffff";
    changed.managed = "no";
    ASSERT_EQ(Add(changed, &isNew), 0);
    EXPECT_EQ(isNew, 0);
    ExpectSame(*m_map.GetDevice("udid-1"), changed);

    EXPECT_EQ(m_map.AddDevice("", "u", "n", "t", "d", "yes", "x", &isNew), -1);
    EXPECT_FALSE(m_map.GetDevice("udid-2").has_value());

    // Two udids that agree in their first 128 bytes share one entry.
    const std::string longId(128, 'x');
    DeviceRecord a = kPhone;
    a.udid = longId + "-first";
    DeviceRecord b = kPhone;
    b.udid = longId + "-second";
    b.name = "other";
    ASSERT_EQ(Add(a, &isNew), 0);
    EXPECT_EQ(isNew, 1);
    ASSERT_EQ(Add(b, &isNew), 0);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(m_map.GetDevice(longId)->name, "other");
    EXPECT_EQ(m_map.Count(), 2u);
}

// Values holding the separator, line breaks and backslashes come back as they were; no value
// shifts a field or makes a device of its own. Empty values come back as "UNKNOWN".
TEST_F(DevicesMapTest, DumpAndLoadKeepHostileValues)
{
    const DeviceRecord hostile[] = {
        kPhone,
        {"udid-2", "a|b", "name|x|y|z|w|v|u", "t\r\nudid-phantom|u|n|t|d|yes|x", "d", "no", "\\x7C"},
        {"udid-3", "", "", "", "", "", ""},
        {"udid-4", "CORP\\nancy", "back\\slash\\", "line\nbreak", "cr\rhere", "yes", "2026"},
    };
    for (const auto& r : hostile)
        ASSERT_EQ(Add(r), 0) << r.udid;
    ASSERT_EQ(m_map.Dump(), 0);
    EXPECT_TRUE(m_dir.Logged("Saved 4 udid devices mappings in file"));
    const std::string text = m_dir.Read("DevicesMap.txt");
    EXPECT_NE(text.find("udid-3|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("udid-1|CORP\\x5Cjdoe|Jane's phone|Apple|"), std::string::npos) << text;

    Reload();
    EXPECT_EQ(m_map.Count(), 4u);
    EXPECT_FALSE(m_map.GetDevice("udid-phantom").has_value());
    for (int i : {0, 1, 3})
        ExpectSame(*m_map.GetDevice(hostile[i].udid), hostile[i]);
    auto unknown = m_map.GetDevice("udid-3");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->user, "UNKNOWN");
    EXPECT_EQ(unknown->lastCheckin, "UNKNOWN");
}

TEST_F(DevicesMapTest, LoaderAcceptsAnsiAndUtf8Only)
{
    const std::string line = "udid-1|user|name|Apple|0123|yes|2026\r\n";
    const std::string utf16le = std::string("u\0d\0i\0d\0|\0", 10);
    const struct {
        const char* what;
        std::string bytes;
        int devices;
        bool refused;
        const char* present = nullptr;  // a device the map must hold
    } cases[] = {
        {"plain text", line + "udid-2|u|n|t|d|no|x", 2, false},
        {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + line, 1, false},
        {"UTF-8 values", "udid-1|J\xC3\xB6rg|n|t|d|no|x\n", 1, false},
        {"LF only, blank lines", "\n\n" + std::string("udid-1|u|n|t|d|no|x\n\n\r\nudid-2|u|n|t|d|no|x"), 2, false},
        {"UTF-16 LE with byte-order mark", "\xFF\xFE" + utf16le, 0, true},
        {"UTF-16 LE without byte-order mark", utf16le, 0, true},
        {"UTF-16 BE", std::string("\0u\0d\0i\0d", 8), 0, true},
        {"Latin-1 first byte", "\xE9udid|u|n|t|d|no|x", 0, true},
        {"short and long lines skipped",
         "udid-s|u|n|t|d|no\r\nudid-l|u|n|t|d|no|x|extra\r\nudid-ok|u|n|t|d|no|x\r\n|u|n|t|d|no|x\r\n", 1, false},
        // An empty field of a hand-edited file is a field (kept empty), so a run of separators
        // makes a line too long.
        {"runs of separators are fields", "udid-r||n|t|d|no|x\r\nudid-q|u||n|t|d|no|x\r\n", 1, false, "udid-r"},
        {"empty file", "", 0, false},
        // Ids name report folders: the file's get the check AirWatch's get.
        {"unusable udids skipped", "../../etc|u|n|t|d|no|x\r\nudid\x01|u|n|t|d|no|x\r\n.hidden|u|n|t|d|no|x\r\n" +
                                       std::string(129, 'a') + "|u|n|t|d|no|x\r\nudid-ok|u|n|t|d|no|x\r\n",
         1, false, "udid-ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(m_dir.File("DvDebug.log").c_str());
        m_dir.Write("DevicesMap.txt", c.bytes);
        Reload();
        EXPECT_EQ(m_map.Count(), static_cast<uint32_t>(c.devices));
        EXPECT_EQ(m_dir.Logged("Unsupported file format for"), c.refused) << m_dir.Log();
        if (c.present != nullptr) {
            EXPECT_TRUE(m_map.GetDevice(c.present).has_value());
        }
    }
}

// A dump that cannot write its temporary file reports the failure and leaves the saved file as
// it was.
TEST_F(DevicesMapTest, FailedDumpKeepsThePreviousFile)
{
    ASSERT_EQ(Add(kPhone), 0);
    ASSERT_EQ(m_map.Dump(), 0);
    const std::string saved = m_dir.Read("DevicesMap.txt");
    DeviceRecord other = kPhone;
    other.udid = "udid-2";
    ASSERT_EQ(Add(other), 0);
    std::remove(m_dir.File("DvDebug.log").c_str());
    const std::string blocker = m_dir.File("DevicesMap.txt_" + std::to_string(getpid()));
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    EXPECT_EQ(m_map.Dump(), -1);
    rmdir(blocker.c_str());
    EXPECT_TRUE(m_dir.Logged("Create dump data file failed with error"));
    EXPECT_FALSE(m_dir.Logged("Saved ")) << m_dir.Log();
    EXPECT_EQ(m_dir.Read("DevicesMap.txt"), saved);
}

}  // namespace
