// Server entries with their parse profiles, VM sources with their stored passwords, and the
// type name tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/config/ConfigServer.h"
#include "common/config/Credentials.h"
#include "common/config/ConfigTypeNames.h"
#include "common/config/ConfigVMSource.h"
#include "tests/config/support/PlacedReader.h"
#include "tests/config/support/ConfigFakes.h"
#include "tests/runtime/support/LogCapture.h"

using namespace kestrin;

namespace {


// Both directions of each table are checked from the same pairs, so a code or name added to one
// direction and not the other fails here. Code 0 pairs with "unknown" in both tables.
TEST(TypeNamesTest, EveryNameMapsBothWays) {
    struct Case {
        int code;
        const char* name;
    };
    const Case servers[] = {
        {0, "unknown"}, {1, "active-directory"}, {2, "exchange"}, {3, "edirectory"}, {4, "syslog"},
    };
    for (const Case& c : servers) {
        EXPECT_STREQ(ServerTypeToName(c.code), c.name);
        EXPECT_EQ(ServerTypeFromName(c.name), c.code);
    }
    const Case vmSources[] = {{0, "unknown"}, {1, "VMware-ESXi"}, {2, "VMware-vCenter"}};
    for (const Case& c : vmSources) {
        EXPECT_STREQ(VMSourceTypeToName(c.code), c.name);
        EXPECT_EQ(VMSourceTypeFromName(c.name), c.code);
    }
    // Unlisted codes write "unknown"; names match byte for byte only.
    for (int code : {-1, 5, 99}) {
        EXPECT_STREQ(ServerTypeToName(code), "unknown");
        EXPECT_STREQ(VMSourceTypeToName(code), "unknown");
    }
    for (const char* name : {"Syslog", "Active-Directory", "ldap", "", " syslog", "syslog "}) {
        EXPECT_EQ(ServerTypeFromName(name), 0) << name;
    }
    for (const char* name : {"vmware-esxi", "VMware-VCenter", "ESXi", ""}) {
        EXPECT_EQ(VMSourceTypeFromName(name), 0) << name;
    }
}

// IsTextYes accepts only the three letters "yes" in any mix of case. Padded, shortened or longer
// text, and other words such as "true" or "1", are false.
TEST(TypeNamesTest, IsTextYesIgnoresCaseOnly) {
    for (const char* yes : {"yes", "YES", "Yes", "yEs"}) EXPECT_TRUE(IsTextYes(yes)) << yes;
    for (const char* no : {"", "y", " yes", "yes ", "true", "1", "no", "yess"}) {
        EXPECT_FALSE(IsTextYes(no)) << no;
    }
}

// Reads doc into a new server through a reader already placed on its top element, as a section
// reader would be handed it.
std::unique_ptr<CConfigServer> ReadServer(const std::string& doc) {
    CMarkup xml = PlacedOn(doc);
    auto s = std::make_unique<CConfigServer>();
    s->FromXml(xml);
    return s;
}

// An entry with a syslog-profile attribute and no parse-profile children yields exactly one
// profile, named by that attribute and typed "Login". Writing then emits that profile as a child
// element. The blank before "=" in profile-type is part of the written form and is compared byte
// for byte.
TEST(ServerTest, SyslogEntryWithOnlyTheAttributeGetsOneLoginProfile) {
    auto read = ReadServer(
        "<server-entry name=\"ise\" type=\"syslog\" address=\"10.1.1.5\" port=\"\" "
        "syslog-profile=\"P1\" default-domain=\"corp\">\r\n</server-entry>");
    CConfigServer& s = *read;
    EXPECT_EQ(s.m_nType, SERVER_TYPE_SYSLOG);
    EXPECT_EQ(s.m_profileNames, std::vector<std::string>{"P1"});
    EXPECT_EQ(s.m_profileTypes, std::vector<std::string>{"Login"});

    std::string out;
    // The whole output is compared, so this expectation fixes the attribute order, the empty port
    // that is kept, the CR/LF after each tag and the added child.
    s.ToXml(out);
    EXPECT_EQ(out,
              "<server-entry name=\"ise\" type=\"syslog\" address=\"10.1.1.5\" port=\"\" "
              "syslog-profile=\"P1\" default-domain=\"corp\">\r\n"
              "<syslog-parse-profile profile-name=\"P1\" profile-type =\"Login\"/>\r\n"
              "</server-entry>\r\n");
}

// The written syslog-profile attribute is the name of the first profile whose type is exactly
// "Login", else the first name, else empty. For example, names OUT, IN with types Logout, Login
// give "IN". Types Logout, login (lower case) give "A".
TEST(ServerTest, SyslogProfileAttributeNamesFirstLoginProfile) {
    struct Case {
        std::vector<std::string> names, types;
        const char* expected;
    };
    const Case cases[] = {
        {{"OUT", "IN"}, {"Logout", "Login"}, "IN"},
        {{"A", "B"}, {"Logout", "login"}, "A"},  // no exact "Login": the first profile
        {{}, {}, ""},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh server set to syslog, so only the profile lists differ between
        // cases.
        CConfigServer s;
        s.m_nType = SERVER_TYPE_SYSLOG;
        s.m_profileNames = c.names;
        s.m_profileTypes = c.types;
        std::string out;
        s.ToXml(out);
        EXPECT_NE(out.find(std::string("syslog-profile=\"") + c.expected + "\""), std::string::npos)
            << out;
    }
}

// The 25 children alternate Login and Logout, but only the first 20 are kept, in both lists alike.
// Index 19 is odd, hence "P19" with "Logout". Writing those 20 and reading them again must give
// identical lists.
TEST(ServerTest, ProfilesRoundTripAndStopAtTwenty) {
    std::string doc = "<server-entry name=\"s\" type=\"syslog\">";
    for (int i = 0; i < 25; ++i) {
        doc += "<syslog-parse-profile profile-name=\"P" + std::to_string(i) +
               "\" profile-type =\"" + (i % 2 ? "Logout" : "Login") + "\"/>";
    }
    doc += "</server-entry>";
    auto read = ReadServer(doc);
    CConfigServer& s = *read;
    ASSERT_EQ(s.m_profileNames.size(), 20u);
    ASSERT_EQ(s.m_profileTypes.size(), 20u);
    EXPECT_EQ(s.m_profileNames[19], "P19");
    EXPECT_EQ(s.m_profileTypes[19], "Logout");

    std::string out;
    s.ToXml(out);
    auto again = ReadServer(out);
    EXPECT_EQ(again->m_profileNames, s.m_profileNames);
    EXPECT_EQ(again->m_profileTypes, s.m_profileTypes);
}

// The port is trimmed of blanks, CR and LF included, so " 636\r\n" reads "636". An all-blank or
// missing port reads empty: a server entry takes no default port, unlike a VM source.
TEST(ServerTest, PortIsTheNumberWithoutBlanksAndStaysEmptyWhenLeftOut) {
    EXPECT_EQ(ReadServer("<server-entry name=\"e\" type=\"edirectory\" port=\" 636\r\n\"/>")->m_strPort, "636");
    EXPECT_EQ(ReadServer("<server-entry name=\"e\" type=\"edirectory\" port=\"  \"/>")->m_strPort, "");
    EXPECT_EQ(ReadServer("<server-entry name=\"e\" type=\"edirectory\"/>")->m_strPort, "");
}

TEST(ServerTest, OtherTypesAndHostileValues) {
    // A non-syslog entry without children has no profiles; a capitalised type reads as 0.
    auto ad = ReadServer(
        "<server-entry name=\"dc1\" type=\"Active-Directory\" syslog-profile=\"P\"/>");
    EXPECT_EQ(ad->m_nType, SERVER_TYPE_UNKNOWN);
    EXPECT_TRUE(ad->m_profileNames.empty());

    // A quote, angle brackets, ampersand and apostrophe in the name and domain must survive
    // writing and reading exactly. An exchange entry still writes an empty syslog-profile
    // attribute.
    CConfigServer s;
    s.m_nType = SERVER_TYPE_EXCHANGE;
    s.m_strName = "ex \"1\" <&>";
    s.m_strDefaultDomain = "a'b";
    std::string out;
    s.ToXml(out);
    EXPECT_NE(out.find("syslog-profile=\"\""), std::string::npos);
    auto r = ReadServer(out);
    EXPECT_EQ(r->m_nType, SERVER_TYPE_EXCHANGE);
    EXPECT_EQ(r->m_strName, s.m_strName);
    EXPECT_EQ(r->m_strDefaultDomain, s.m_strDefaultDomain);
    EXPECT_TRUE(r->m_profileNames.empty());
}

// Each VM-source test runs on ConfigFixture, with the in-memory credential store and a temporary
// system folder installed.
class VMSourceTest : public ConfigFixture {
protected:

    // Returns what the store holds for item in the VM-source area, or empty on a miss, because the
    // in-memory store clears the output when it finds nothing.
    static std::string Stored(const std::string& item) {
        std::string out;
        ReadCredential(CRED_AREA_VMSRC, item, out);
        return out;
    }
};

TEST_F(VMSourceTest, NewSourceWritesDefaults) {
    // A new source writes an empty name, type unknown, port 443, update interval 5, both flags
    // "no" and time-out interval 2. It writes no password or fingerprint attribute while those are
    // empty.
    CConfigVMSource* s = CConfigVMSource::CreateInstance();
    ASSERT_NE(s, nullptr);
    std::string out;
    s->ToXml(out);
    EXPECT_EQ(out,
              "<vmsource-entry name=\"\" type=\"unknown\" address=\"\" port=\"443\" "
              "username=\"\" update-interval=\"5\" disabled=\"no\" timeout-enabled=\"no\" "
              "timeout-interval=\"2\"/>\r\n");
    delete s;
}

// Writing stores the password under the source name and keeps its plain text out of the XML. Yet
// after the store is cleared, reading restores it, so the file carries it in another form. The
// fingerprint is written only when set.
TEST_F(VMSourceTest, RoundTripKeepsEveryFieldAndStoresPasswordUnderName) {
    CConfigVMSource s;
    s.m_nType = VMSOURCE_TYPE_VCENTER;
    s.m_strName = "vc-east";
    s.m_strAddress = "vcenter.corp.example";
    s.m_strPort = "8443";
    s.m_strUserName = "svc@vsphere.local";
    s.m_strPassword = "p\"w<d&";
    s.m_bDisabled = 1;
    s.m_bTimeoutEnabled = 1;
    s.m_strUpdateInterval = "10";
    s.m_strTimeoutInterval = "4";
    s.m_strCertFingerprint = "0A:1B:2C";
    std::string out;
    s.ToXml(out);
    EXPECT_EQ(out.find("p\"w<d&"), std::string::npos);
    EXPECT_NE(out.find(" certificate-fingerprint=\"0A:1B:2C\""), std::string::npos);
    EXPECT_FALSE(Stored("vc-east").empty());

    m_store.creds.clear();  // the file alone must carry the password
    CMarkup xml = PlacedOn(out);
    CConfigVMSource r;
    // A read with 0 as second argument returns 0 here and, once the password is recovered from the
    // file, stores it again.
    EXPECT_EQ(r.FromXml(xml, 0), 0);
    EXPECT_EQ(r.m_nType, VMSOURCE_TYPE_VCENTER);
    EXPECT_EQ(r.m_strName, "vc-east");
    EXPECT_EQ(r.m_strAddress, s.m_strAddress);
    EXPECT_EQ(r.m_strPort, "8443");
    EXPECT_EQ(r.m_strUserName, s.m_strUserName);
    EXPECT_EQ(r.m_strPassword, s.m_strPassword);
    EXPECT_EQ(r.m_bDisabled, 1);
    EXPECT_EQ(r.m_bTimeoutEnabled, 1);
    EXPECT_EQ(r.m_strUpdateInterval, "10");
    EXPECT_EQ(r.m_strTimeoutInterval, "4");
    EXPECT_EQ(r.m_strCertFingerprint, "0A:1B:2C");
    EXPECT_FALSE(Stored("vc-east").empty());  // reading stores it again
}

// A port or interval left out or empty is a new source's (443, 5, 2: an empty port is never port
// 0, an empty time-out never ages the machines out at every poll), noted as a default taken; a
// number with blanks around it is the number.
TEST_F(VMSourceTest, MissingOrEmptyNumbersReadAsANewSourcesAndFlagsNeedTheExactYes) {
    // These are the three defaults a new source uses, each recorded in m_takenDefaults under its
    // attribute name when it is taken.
    const TakenDefaults all = {{"port", "443"}, {"update-interval", "5"}, {"timeout-interval", "2"}};
    const struct {
        const char* attributes;
        const char* numbers;  // port|update-interval|timeout-interval
        TakenDefaults taken;
    } numberCases[] = {
        {"", "443|5|2", all},
        {" port=\"\" update-interval=\"\" timeout-interval=\"\"", "443|5|2", all},
        {" port=\" \" timeout-enabled=\"yes\" timeout-interval=\"\r\n\"", "443|5|2", all},
        {" port=\" 8443\r\n\" update-interval=\"30 \" timeout-interval=\"\t4\"", "8443|30|4", {}},
        {" port=\"0\" update-interval=\"x\"", "0|x|2", {{"timeout-interval", "2"}}},  // kept as they stand
    };
    for (const auto& c : numberCases) {
        // The type is given in lower case, so it reads as unknown: type names match exactly. Port
        // "0" and interval "x" are kept, because only missing or blank values take a default.
        CMarkup xml = PlacedOn(std::string("<vmsource-entry name=\"v\" type=\"vmware-esxi\"") + c.attributes + "/>");
        CConfigVMSource r;
        EXPECT_EQ(r.FromXml(xml, 1), 0);
        EXPECT_EQ(r.m_nType, VMSOURCE_TYPE_UNKNOWN);
        EXPECT_EQ(r.m_strPort + "|" + r.m_strUpdateInterval + "|" + r.m_strTimeoutInterval, c.numbers) << c.attributes;
        EXPECT_EQ(r.m_takenDefaults, c.taken) << c.attributes;
        EXPECT_EQ(r.m_strPassword, "");
    }

    struct Case {
        const char* value;
        int flag;
    };
    // Both flags need exactly lower-case "yes": "YES" reads 0 here, unlike IsTextYes, which would
    // accept it.
    const Case cases[] = {{"yes", 1}, {"YES", 0}, {"1", 0}, {"true", 0}, {"", 0}, {"no", 0}};
    for (const Case& c : cases) {
        CMarkup xml = PlacedOn(std::string("<vmsource-entry disabled=\"") + c.value +
                                        "\" timeout-enabled=\"" + c.value + "\"/>");
        CConfigVMSource r;
        r.FromXml(xml, 0);
        EXPECT_EQ(r.m_bDisabled, c.flag) << c.value;
        EXPECT_EQ(r.m_bTimeoutEnabled, c.flag) << c.value;
    }
}

// A read with 1 as second argument finds the password attribute, moves the password into the
// store, blanks the attribute in the reader's own document and returns 1. A second read of that
// blanked document returns 0, yet still gets the password from the store.
TEST_F(VMSourceTest, MovePasswordsBlanksTheAttributeAndStoreWins) {
    CConfigVMSource s;
    s.m_strName = "esx1";
    s.m_strPassword = "secret";
    std::string out;
    s.ToXml(out);

    CMarkup xml = PlacedOn(out);
    CConfigVMSource r;
    EXPECT_EQ(r.FromXml(xml, 1), 1);
    EXPECT_EQ(r.m_strPassword, "secret");
    // The reader's document is changed in place, and GetDoc shows the emptied attribute.
    EXPECT_NE(xml.GetDoc().find("password=\"\""), std::string::npos);

    // Without an attribute the stored credential still gives the password.
    CMarkup again = PlacedOn(xml.GetDoc());
    CConfigVMSource r2;
    EXPECT_EQ(r2.FromXml(again, 1), 0);
    EXPECT_EQ(r2.m_strPassword, "secret");
}

// Writing again with an empty password removes the credential stored by the first write, and the
// output has no password attribute at all.
TEST_F(VMSourceTest, EmptyPasswordDeletesTheCredential) {
    CConfigVMSource s;
    s.m_strName = "esx1";
    s.m_strPassword = "secret";
    std::string out;
    s.ToXml(out);
    s.m_strPassword.clear();
    out.clear();
    s.ToXml(out);
    EXPECT_EQ(out.find("password"), std::string::npos);
    EXPECT_EQ(Stored("esx1"), "");
}

// WriteList wraps the entries in vmmonitor-settings and stores each password under the name the
// source has at that write. Swapping A and B moves each password with its source. Renaming C to C2
// stores under C2 and deletes C.
TEST_F(VMSourceTest, RenameAndRemoveLeaveNoPasswordBehind) {
    CConfigVMSource a, b, c;
    a.m_strName = "A";
    a.m_strPassword = "pa";
    b.m_strName = "B";
    b.m_strPassword = "pb";
    c.m_strName = "C";
    c.m_strPassword = "pc";
    std::string out;
    CConfigVMSource::WriteList(out, {&a, &b, &c});
    EXPECT_EQ(out.rfind("<vmmonitor-settings>\r\n<vmsource-entry name=\"A\"", 0), 0u);

    // Swap the names of A and B, rename C, remove nothing yet.
    a.m_strName = "B";
    b.m_strName = "A";
    c.m_strName = "C2";
    out.clear();
    CConfigVMSource::WriteList(out, {&a, &b, &c});
    // A bare element carrying only a name attribute gets its password from the store under that
    // name.
    CMarkup xa = PlacedOn("<e name=\"B\"/>");
    CConfigVMSource ra;
    ra.FromXml(xa, 0);
    EXPECT_EQ(ra.m_strPassword, "pa");
    CMarkup xb = PlacedOn("<e name=\"A\"/>");
    CConfigVMSource rb;
    rb.FromXml(xb, 0);
    EXPECT_EQ(rb.m_strPassword, "pb");
    EXPECT_EQ(Stored("C"), "");
    EXPECT_FALSE(Stored("C2").empty());

    // DeleteStoredPassword removes the credential under the source's current name, as when a
    // source is removed from the list.
    c.DeleteStoredPassword();
    EXPECT_EQ(Stored("C2"), "");

    std::string empty;
    // An empty list still writes the opening and closing tags.
    CConfigVMSource::WriteList(empty, {});
    EXPECT_EQ(empty, "<vmmonitor-settings>\r\n</vmmonitor-settings>\r\n");
}

// A store that cannot be written (its lock file a folder: every change fails as on a read-only
// or full file system, for root too) cannot delete the credentials of a renamed or removed
// source either: an Error names each target that stays, never its secret.
TEST_F(VMSourceTest, CredentialsTheStoreCannotDeleteAreNamed) {
    // A file-backed store in the test folder replaces the in-memory one. It is put back at the
    // end, before TearDown uninstalls stores.
    CFileCredStore store(m_dir + "credentials");
    SetCredStore(&store);
    CConfigVMSource a, b;
    a.m_strName = "A";
    a.m_strPassword = "pa";
    b.m_strName = "B";
    b.m_strPassword = "pb";
    std::string out;
    CConfigVMSource::WriteList(out, {&a, &b});
    // The first WriteList ran while the lock was still a file, so A and B are both stored before
    // every later change starts failing.
    std::filesystem::remove(m_dir + "credentials.lock");
    std::filesystem::create_directory(m_dir + "credentials.lock");

    // Error-level lines are captured so the messages for each credential left behind can be
    // checked.
    kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
    a.m_strName = "A2";  // renamed, saved
    out.clear();
    CConfigVMSource::WriteList(out, {&a});
    b.DeleteStoredPassword();  // removed
    for (const char* target : {"QRVN_KaService/VMSrc/A", "QRVN_KaService/VMSrc/B"}) {
        EXPECT_TRUE(log.Contains(std::string("The credential ") + target + " stored earlier could not be deleted (error "))
            << log.Text();
    }
    std::string stored;
    // Read returning 0 shows B's credential is still present after the failed delete.
    EXPECT_EQ(store.Read("QRVN_KaService/VMSrc/B", stored), 0u) << "it is still there";
    std::filesystem::remove(m_dir + "credentials.lock");
    SetCredStore(&m_store);
}

}  // namespace
