// User and domain name normalisation over the service's domain map, domain cache and
// failed-lookup table.
#include "KaService/Service/KaService.h"
#include "KaService/Monitors/NameNormalize.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

class NameNormalizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pKaService = &m_svc;
        m_locator.flatNames["corp.example"] = "CORP";
    }
    void TearDown() override { g_pKaService = nullptr; }

    KaTestDir m_dir;
    CKaService m_svc;
    FakeDcLocator m_locator;
    RecordingDevLink m_link;
};

TEST_F(NameNormalizeTest, Names)
{
    m_svc.m_domainMap["mapped.example"] = "MaPpEd";
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"JDoe@Corp.Example", "corp\\jdoe"},  // DNS domain resolved (case as received)
        {"jdoe@corp.example", "corp\\jdoe"},
        {"CORP\\JDoe", "corp\\jdoe"},         // backslash form only lower-cased
        {"@jdoe", "@jdoe"},                   // an at sign in the first place does not count
        {"jdoe@", "jdoe"},                    // empty domain part
        {"a@b@c", "b@c\\a"},                  // split at the first at sign: "b@c" has no dot
        {"jdoe@mapped.example", "mapped\\jdoe"},
        {"jdoe@unknown.example", "unknown.example\\jdoe"},
        {"\\x@corp.example", "corp\\\\x"},  // a leading backslash does not count
    };
    m_locator.flatNames["Corp.Example"] = "CORP";
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeUser(c.in), c.out) << c.in;
}

TEST_F(NameNormalizeTest, DomainsAndTheirCache)
{
    m_svc.m_domainMap["mapped.example"] = "MaPpEd";
    EXPECT_EQ(DomainNormalize("CORP"), "corp");
    EXPECT_EQ(DomainNormalize(""), "");
    EXPECT_EQ(DomainNormalize("mapped.example"), "MaPpEd");  // the file's form, unchanged
    EXPECT_EQ(DomainNormalize("corp.example"), "corp");
    EXPECT_EQ(DomainNormalize("corp.example"), "corp");
    EXPECT_EQ(m_locator.lookups["corp.example"], 1);  // served from the cache afterwards
    ASSERT_EQ(m_link.domainPairs.size(), 1u);          // posted once
    EXPECT_EQ(m_link.domainPairs[0], std::make_pair(std::string("corp.example"), std::string("corp")));
    EXPECT_NE(m_dir.Log().find("Add domain map: corp.example - corp"), std::string::npos);
}

TEST_F(NameNormalizeTest, FailedLookupIsRememberedForAnHour)
{
    EXPECT_EQ(DomainNormalize("bad.example"), "");
    EXPECT_EQ(DomainNormalize("bad.example"), "");
    EXPECT_EQ(m_locator.lookups["bad.example"], 1);
    EXPECT_NE(m_dir.Log().find("domain bad.example is added into untrust domain map."),
              std::string::npos);

    // An hour later the domain is asked again, and now it resolves.
    m_svc.m_untrustDomains["bad.example"] =
        static_cast<uint32_t>(time(nullptr)) - KA_UNTRUST_DOMAIN_SECONDS - 1;
    m_locator.flatNames["bad.example"] = "GOOD";
    EXPECT_EQ(DomainNormalize("bad.example"), "good");
    EXPECT_EQ(m_locator.lookups["bad.example"], 2);
    EXPECT_EQ(m_svc.m_untrustDomains.count("bad.example"), 0u);
    EXPECT_NE(m_dir.Log().find("domain bad.example is removed from untrust domain map."),
              std::string::npos);
}

TEST_F(NameNormalizeTest, TableFormOfNames)
{
    struct Case {
        const char* name;
        const char* domain;
        const char* out;
    } cases[] = {
        {"jdoe", "corp", "corp\\jdoe"},
        {"jdoe", "", "jdoe"},
        {"CORP\\jdoe", "other", "corp\\jdoe"},
        {"jdoe@corp", "other", "jdoe@corp"},
        {"\\jdoe", "corp", "corp\\\\jdoe"},  // the first character is not examined
        {"JDoe", "corp.example", "corp\\jdoe"},
        {"jdoe", "bad.example", "bad.example\\jdoe"},  // unresolved: the domain as given
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeUser_n(c.name, c.domain), c.out) << c.name << " / " << c.domain;
}

}  // namespace
