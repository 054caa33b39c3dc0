// Parsing syslog messages with FIELD and REGEX profiles into a staging table and the mapping
// table.
#include "KaService/Monitors/Syslog/KaSyslogParse.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/SyslogTestHost.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kestrin::SYSLOG_PARSE_PROFILE_LOGIN;
using kestrin::SYSLOG_PARSE_PROFILE_LOGOUT;
using Table = std::map<std::string, std::string>;

class SyslogParse : public ::testing::Test {
protected:
    // Parses each message into the staging table and moves it into the host's table.
    Table Run(const std::vector<std::string>& msgs, uint32_t* lastActivity = nullptr,
              const std::string& domain = "")
    {
        for (const std::string& m : msgs)
            KaSyslogParseMessage(profiles.m_refs, m.c_str(), static_cast<uint32_t>(m.size()),
                                 lastActivity, &staging, 2700, domain, 1);
        staging.Flush(false, 1);
        return host.Table();
    }

    KaTestDir dir;
    RecordingSyslogHost host;
    KaSyslogStaging staging{&host, 100};
    SyslogProfiles profiles;
};

TEST_F(SyslogParse, FieldProfileFindsMarkersAnywhere)
{
    profiles.AddField("F", SYSLOG_PARSE_PROFILE_LOGIN, "Login", "user=", " ", "ip=", " ", "2");
    struct Case {
        std::string msg;
        Table expected;
    };
    const std::vector<Case> cases = {
        {"Login user=bob ip=10.0.0.1 ip=10.0.0.2", {{"10.0.0.1", "bob"}, {"10.0.0.2", "bob"}}},
        {"ip=10.0.0.3 user=amy at Login", {{"10.0.0.3", "amy"}}},       // any order
        {"Login user=bob ip=10.0.0.1 ip=10.0.0.2 ip=10.0.0.9", {{"10.0.0.1", "bob"},
                                                              {"10.0.0.2", "bob"}}},
        {"Login user=eve ip=2001:db8::5", {{"2001:db8::5", "eve"}}},
        {"Logon user=bob ip=10.0.0.1", {}},                             // no event
        {"Login ip=10.0.0.1", {}},                                      // no user
        {"Login user= ip=10.0.0.1", {}},                                // empty user
        {"Login user=bob", {}},                                         // no address
        {"Login user=bob ip=10.0.0.300 ip=evil.example", {}},           // not addresses
        {std::string("Login user=bob\0ip=10.0.0.1", 26), {}},           // stops at the NUL
    };
    for (const Case& c : cases) {
        RecordingSyslogHost fresh;
        KaSyslogStaging st(&fresh, 100);
        KaSyslogParseMessage(profiles.m_refs, c.msg.c_str(), static_cast<uint32_t>(c.msg.size()),
                             nullptr, &st, 60, "", 1);
        st.Flush(false, 1);
        EXPECT_EQ(fresh.Table(), c.expected) << c.msg;
    }
}

TEST_F(SyslogParse, RegexProfileTakesTheHighestGroupAndAdvances)
{
    profiles.AddRegex("R", SYSLOG_PARSE_PROFILE_LOGIN, "authenticated", "(user|uid)=(\\w+)",
                      "src=([0-9.]+)", "3");
    Table t = Run({"<13>authenticated uid=carol src=10.1.1.1 src=10.1.1.2"});
    EXPECT_EQ(t, (Table{{"10.1.1.1", "carol"}, {"10.1.1.2", "carol"}}));

    // A carriage return turned NUL stays in a REGEX subject.
    Table u = Run({std::string("authenticated user=dan\0 src=10.1.1.3", 37)});
    EXPECT_EQ(u["10.1.1.3"], "dan");
}

TEST_F(SyslogParse, FirstMatchingProfileDecides)
{
    profiles.AddField("F1", SYSLOG_PARSE_PROFILE_LOGIN, "A", "u=", " ", "ip=", " ", "1");
    profiles.AddField("F2", SYSLOG_PARSE_PROFILE_LOGIN, "A", "name=", " ", "ip=", " ", "1");
    profiles.AddField("F3", SYSLOG_PARSE_PROFILE_LOGIN, "B", "name=", " ", "ip=", " ", "1");
    Table t = Run({"A u=" + std::string(64, 'x') + " name=ok ip=10.0.0.1",  // too long: dropped
                   "A name=first ip=10.0.0.2 B",                            // F2, not F3
                   "B name=third ip=10.0.0.3"});
    EXPECT_EQ(t, (Table{{"10.0.0.2", "first"}, {"10.0.0.3", "third"}}));
    EXPECT_NE(dir.Log().find("exceeds max length of limit of 63 bytes"), std::string::npos);
}

TEST_F(SyslogParse, NoAddressWantedStillMatches)
{
    profiles.AddField("F0", SYSLOG_PARSE_PROFILE_LOGIN, "Login", "user=", " ", "ip=", " ", "0");
    profiles.AddField("F1", SYSLOG_PARSE_PROFILE_LOGIN, "Login", "user=", " ", "ip=", " ", "1");
    uint32_t last = 0;
    Table t = Run({"Login user=bob ip=10.0.0.1"}, &last);
    EXPECT_TRUE(t.empty());  // F0 matched with no address; F1 not tried
    EXPECT_NE(last, 0u);
}

TEST_F(SyslogParse, LoginsUseTheDefaultDomainAndTimeout)
{
    profiles.AddField("F", SYSLOG_PARSE_PROFILE_LOGIN, "in", "user=", " ", "ip=", "", "1");
    Table t = Run({"in user=Bob ip=10.0.0.1", "in user=Amy ip=10.0.0.1"}, nullptr, "CORP");
    EXPECT_EQ(t, (Table{{"10.0.0.1", "corp\\amy"}}));  // the later login of the address wins
    EXPECT_EQ(host.Adds(), 1u);
    EXPECT_EQ(host.TimeoutOf("10.0.0.1"), 2700u);
}

TEST_F(SyslogParse, LogoutRemovesTableAndStagedLogins)
{
    profiles.AddField("In", SYSLOG_PARSE_PROFILE_LOGIN, "in", "user=", " ", "ip=", "", "1");
    profiles.AddField("Out", SYSLOG_PARSE_PROFILE_LOGOUT, "out", "user=", " ", "ip=", "", "1");
    host.AddEntry("10.0.0.1", "bob", "", 0, 0, 0);
    host.AddEntry("10.0.0.2", "amy", "", 0, 0, 0);
    // In one pass: a login staged, then a logout of the same user and address; and a logout
    // of a mapping already in the table whose login is also staged again.
    Table t = Run({"in user=eve ip=10.0.0.3", "out user=eve ip=10.0.0.3",
                   "in user=bob ip=10.0.0.1", "out user=bob ip=10.0.0.1",
                   "out user=zed ip=10.0.0.2"});
    EXPECT_EQ(t, (Table{{"10.0.0.2", "amy"}}));
    EXPECT_NE(dir.Log().find("Failed to delete mapping (10.0.0.2) - (zed)"), std::string::npos);
}

TEST_F(SyslogParse, NoProfilesLogsAndReturns)
{
    KaSyslogParseMessage({}, "x", 1, nullptr, &staging, 0, "", 1);
    EXPECT_NE(dir.Log().find("Syslog message parser: given profile is NULL"), std::string::npos);
}

}  // namespace
