/*
 * Tests GetNetbiosDomainName, which asks an injected IDcLocator for the flat domain name with
 * DS_RETURN_FLAT_NAME. It retries up to five times, sleeping 1000 ms through an injectable sleep
 * hook, and lower-cases the answer. The tests also cover CFileDcLocator, which answers from
 * per-domain files in the temporary system directory. NetbiosTest installs FakeSleep in SetUp and
 * removes both hooks in TearDown, so no fake outlives a test.
 */
#include "common/config/NetbiosDomain.h"
#include "common/platform/DcLocator.h"
#include "tests/config/support/TempSystem.h"

using namespace kestrin;

namespace {

// Answers after a given number of failures and counts the calls and the sleeps.
class FakeLocator : public IDcLocator {
public:
    // Records each call's domain and flags. It fails while failures stays above zero, then returns
    // flatName.
    uint32_t DsGetDcName(const std::string& domain, unsigned flags, DcInfo& out) override
    {
        ++calls;
        lastDomain = domain;
        lastFlags = flags;
        // The post-decrement means failures = 3 fails calls 1 to 3 and answers on call 4.
        if (failures-- > 0)
            return ERROR_NO_SUCH_DOMAIN;
        out.domainName = flatName;
        return 0;
    }
    int failures = 0;
    int calls = 0;
    std::string flatName, lastDomain;
    unsigned lastFlags = 0;
};

// FakeSleep is a free function with no state of its own, so its counters are globals reset for
// each case.
int g_sleeps;
uint32_t g_sleptMs;
void FakeSleep(uint32_t ms)
{
    ++g_sleeps;
    g_sleptMs += ms;
}

class NetbiosTest : public TempSystemTest {
protected:
    void SetUp() override
    {
        TempSystemTest::SetUp();
        g_sleeps = 0;
        g_sleptMs = 0;
        SetNetbiosLookupSleep(FakeSleep);
    }
    void TearDown() override
    {
        SetNetbiosLookupSleep(nullptr);
        SetDcLocator(nullptr);
        TempSystemTest::TearDown();
    }
};

}  // namespace

TEST_F(NetbiosTest, RetriesFiveTimesWithASecondBetween)
{
    const struct {
        int failures;
        const char* flatName;
        int calls, sleeps;
        const char* result;
    } cases[] = {
        {0, "CORP", 1, 0, "corp"},
        {3, "Corp-2", 4, 3, "corp-2"},
        {4, "X", 5, 4, "x"},
        {5, "X", 5, 5, ""},  // also sleeps after the last failed attempt
        {0, "", 1, 0, ""},
    };
    for (const auto& c : cases) {
        FakeLocator fake;
        fake.failures = c.failures;
        fake.flatName = c.flatName;
        // The locator points at a loop-local fake. Each iteration installs its own, and TearDown
        // clears the hook before the fake is gone.
        SetDcLocator(&fake);
        g_sleeps = 0;
        g_sleptMs = 0;
        // Trace for failures = 3: three failed calls each followed by a 1000 ms sleep, then
        // "Corp-2" lower-cased. That gives 4 calls and 3000 ms.
        EXPECT_EQ(GetNetbiosDomainName("corp.example"), c.result);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(g_sleeps, c.sleeps);
        EXPECT_EQ(g_sleptMs, 1000u * c.sleeps);
        EXPECT_EQ(fake.lastDomain, "corp.example");
        EXPECT_EQ(fake.lastFlags, DS_RETURN_FLAT_NAME);
    }
}

TEST_F(NetbiosTest, FileBackedLocator)
{
    WriteSystemFile("netapi/domains/corp.example",
                    "dns-name=corp.example\r\nflat-name=CORP\r\ndc-name=\\\\dc1\r\n");
    // An error= line makes the lookup return that status instead of a name.
    WriteSystemFile("netapi/domains/down.example", "error=1722\n");
    WriteSystemFile("netapi/primary-domain", "flat-name=HOME\n");
    WriteSystemFile("secret", "flat-name=LEAK\n");

    CFileDcLocator locator;
    DcInfo info;
    // The mixed-case name finds the lower-case file. The flat name is returned only when
    // DS_RETURN_FLAT_NAME is asked for; otherwise it is the DNS name.
    EXPECT_EQ(locator.DsGetDcName("CORP.Example", DS_RETURN_FLAT_NAME, info), 0u);
    EXPECT_EQ(info.domainName, "CORP");
    EXPECT_EQ(info.dcName, "\\\\dc1");
    EXPECT_EQ(locator.DsGetDcName("corp.example", 0, info), 0u);
    EXPECT_EQ(info.domainName, "corp.example");
    EXPECT_EQ(locator.DsGetDcName("down.example", 0, info), 1722u);
    EXPECT_EQ(locator.DsGetDcName("none.example", 0, info), ERROR_NO_SUCH_DOMAIN);
    // Names with separators, a leading dot or spaces are refused before any file is opened. So
    // "../secret" cannot read the file outside the domains directory.
    for (const char* hostile : {"../secret", "..", ".hidden", "a/b", "a b"})
        EXPECT_EQ(locator.DsGetDcName(hostile, DS_RETURN_FLAT_NAME, info), ERROR_INVALID_DOMAINNAME)
            << hostile;

    // Through the lookup: found at once, lower-cased; the machine's own domain for an empty name.
    EXPECT_EQ(GetNetbiosDomainName("corp.example"), "corp");
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(GetNetbiosDomainName(""), "home");
    EXPECT_EQ(GetNetbiosDomainName("none.example"), "");
    // The unknown domain costs five attempts and five sleeps. The earlier lookups, which succeeded
    // at once, added none.
    EXPECT_EQ(g_sleeps, 5);
}
