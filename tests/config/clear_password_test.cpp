// Passwords written in the clear into a password attribute: every section reader takes them as
// the password and keeps them protected, in the store and (when the store refuses) in the file.
#include <gtest/gtest.h>

#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigMdmSetup.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/ConfigVMSource.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/runtime/qrv_string.h"
#include "tests/config/support/ConfigFakes.h"
#include "tests/config/support/PlacedReader.h"

#include <functional>

using namespace kestrin;

namespace {

// One password attribute: the document that holds it (with "@" where the value goes), how a
// section reads it and which password it read, and its credential's target name.
struct PasswordSlot {
    const char* name;
    const char* doc;
    std::function<int(CMarkup&, int, std::string&)> read;
    const char* target;
};

template <class Section>
std::function<int(CMarkup&, int, std::string&)> Reader(std::string Section::*member)
{
    return [member](CMarkup& xml, int move, std::string& plain) {
        Section s;
        const int rc = s.FromXml(xml, move);
        plain = s.*member;
        return rc;
    };
}

// A VM source's reader stands in its entry element.
std::function<int(CMarkup&, int, std::string&)> VmReader()
{
    return [](CMarkup& xml, int move, std::string& plain) {
        CConfigVMSource s;
        const int rc = s.FromXml(xml, move);
        plain = s.m_strPassword;
        return rc;
    };
}

const PasswordSlot kSlots[] = {
    {"account", "<general-settings><authentication netbiosdomain=\"c\" password=\"@\"/></general-settings>",
     Reader<CConfigGeneral>(&CConfigGeneral::m_strPassword), "QRVN_KaService/authentication"},
    {"eDirectory", "<general-settings><edirectory bind-password=\"@\"/></general-settings>",
     Reader<CConfigGeneral>(&CConfigGeneral::m_strBindPassword), "QRVN_KaService/eDirectory"},
    {"VM source", "<entry name=\"vc1\" type=\"vcenter\" password=\"@\"/>", VmReader(),
     "QRVN_KaService/VMSrc/vc1"},
    {"server certificate", "<servercert password=\"@\"/>",
     Reader<CConfigServerCert>(&CConfigServerCert::m_strPassword), "QRVN_KaService/ssl"},
    {"MDM API", "<mdm-agent-config><api password=\"@\"/></mdm-agent-config>",
     Reader<CConfigMdmSetup>(&CConfigMdmSetup::m_strApiPassword), "QRVN_KaService/mdm-api"},
    {"MDM events", "<mdm-agent-config><eventnotification password=\"@\"/></mdm-agent-config>",
     Reader<CConfigMdmSetup>(&CConfigMdmSetup::m_strEvtPassword), "QRVN_KaService/mdm-evt"},
};

// Clear passwords of every shape, those made only of Base64 characters (whole blocks of them
// included) among them.
const std::string kClearPasswords[] = {
    "secret",
    "abcdefghijklmnopqrstuv",                       // 22 Base64 characters: decodes to one block
    "Summer2024+Winter2025/AutumnSpringXYZ0123ab",  // 43: two blocks
    std::string(64, 'Q'),                           // 64: three blocks
    "AAAAAAAAAAAAAAAAAAAAAA==",                     // padded Base64 of zero bytes
    "p@ss word=&<\"'>",                             // characters outside the alphabet
    "P\xC3\xA4ssw\xC3\xB6rd",                       // UTF-8
    "UF9DeGh0eHMVSXvodPDQsM",                       // decrypts to a block ending in NUL and zeros
};

class ClearPasswordTest : public ConfigFixture {
protected:
    std::string Doc(const PasswordSlot& slot, const std::string& value)
    {
        std::string doc = slot.doc;
        doc.replace(doc.find('@'), 1, qrv_xml_escape_str(value));
        return doc;
    }
    static std::string Decrypted(std::string text)
    {
        EXPECT_EQ(DecryptPassword(text), 0) << text;
        return text;
    }
};

TEST_F(ClearPasswordTest, EveryAttributeKeepsAClearPasswordUsable)
{
    for (const PasswordSlot& slot : kSlots) {
        for (const std::string& clear : kClearPasswords) {
            SCOPED_TRACE(std::string(slot.name) + ": " + clear);
            std::string plain;

            // The console reads it as the password and stores it protected.
            m_store.creds.clear();
            CMarkup console = PlacedOn(Doc(slot, clear));
            EXPECT_EQ(slot.read(console, 0, plain), 0);
            EXPECT_EQ(plain, clear);
            EXPECT_EQ(Decrypted(m_store.creds[slot.target]), clear);

            // The agent and the service move it into the store and out of the file; the next
            // start reads it from the store.
            m_store.creds.clear();
            CMarkup moving = PlacedOn(Doc(slot, clear));
            EXPECT_EQ(slot.read(moving, 1, plain), 1);
            EXPECT_EQ(plain, clear);
            EXPECT_EQ(Decrypted(m_store.creds[slot.target]), clear);
            EXPECT_NE(moving.GetDoc().find("password=\"\""), std::string::npos) << moving.GetDoc();
            CMarkup next = PlacedOn(moving.GetDoc());
            EXPECT_EQ(slot.read(next, 1, plain), 0);
            EXPECT_EQ(plain, clear);

            // A store that refuses it: the file keeps it, protected, and it stays usable.
            m_store.creds.clear();
            m_store.refuseWrites = true;
            CMarkup refused = PlacedOn(Doc(slot, clear));
            EXPECT_EQ(slot.read(refused, 1, plain), 1);
            EXPECT_EQ(plain, clear);
            CMarkup again = PlacedOn(refused.GetDoc());
            EXPECT_EQ(slot.read(again, 1, plain), 0) << "already protected";
            EXPECT_EQ(plain, clear);
            EXPECT_EQ(refused.GetDoc().find(qrv_xml_escape_str(clear)), std::string::npos)
                << refused.GetDoc();
            m_store.refuseWrites = false;
        }
    }
}

// A clear text that an earlier version put into the store as it stood is the password too,
// and is stored protected in its place.
TEST_F(ClearPasswordTest, ClearTextInTheStoreIsThePassword)
{
    m_store.creds["QRVN_KaService/mdm-api"] = "Abcdefghijklmnopqrstuv";
    CMarkup xml = PlacedOn("<mdm-agent-config><api password=\"\"/></mdm-agent-config>");
    CConfigMdmSetup setup;
    EXPECT_EQ(setup.FromXml(xml, 1), 0);
    EXPECT_EQ(setup.m_strApiPassword, "Abcdefghijklmnopqrstuv");
    EXPECT_EQ(Decrypted(m_store.creds["QRVN_KaService/mdm-api"]), "Abcdefghijklmnopqrstuv");
}

// Without a usable key nothing can be told apart: the attribute stays as it is.
TEST_F(ClearPasswordTest, UnreadableKeyLeavesTheAttribute)
{
    WriteSystemFile("keys/password.key", "broken\n");
    CMarkup xml = PlacedOn("<servercert password=\"clear-pass\"/>");
    CConfigServerCert cert;
    EXPECT_EQ(cert.FromXml(xml, 1), 0);
    EXPECT_EQ(xml.GetAttrib("password"), "clear-pass");
    EXPECT_TRUE(m_store.creds.empty());
}

// The reader notes which passwords it took as protected forms, from the file or the store, so
// a refused login can say so.
TEST_F(ClearPasswordTest, PasswordsReadAsProtectedFormsAreNoted)
{
    std::string protectedText = "api-pass";
    ASSERT_EQ(EncryptPassword(protectedText), 0);
    const struct {
        const char* what;
        std::string attribute;
        std::string stored;
        bool asProtected;
    } cases[] = {
        {"protected in the file", protectedText, "", true},
        {"clear in the file", "UF9DeGh0eHMVSXvodPDQsM", "", false},
        {"protected in the store", "", protectedText, true},
        {"clear in the store", "", "clear-in-store", false},
        {"protected in the file over a clear one in the store", protectedText, "clear-in-store", true},
        {"none", "", "", false},
    };
    for (const auto& c : cases) {
        m_store.creds.clear();
        if (!c.stored.empty())
            m_store.creds["QRVN_KaService/mdm-api"] = c.stored;
        CMarkup xml = PlacedOn("<mdm-agent-config><api password=\"" + c.attribute + "\"/></mdm-agent-config>");
        CConfigMdmSetup setup;
        setup.FromXml(xml, 0);
        EXPECT_EQ(PasswordReadAsProtected(CRED_AREA_MDM_API, ""), c.asProtected) << c.what;
        EXPECT_FALSE(PasswordReadAsProtected(CRED_AREA_MDM_EVT, "")) << c.what;
    }
}

// Each password moved counts once.
TEST_F(ClearPasswordTest, MovedPasswordsAreCounted)
{
    std::string protectedText = "evt";
    ASSERT_EQ(EncryptPassword(protectedText), 0);
    CMarkup mdm = PlacedOn("<mdm-agent-config><api password=\"api\"/><eventnotification password=\"" +
                           protectedText + "\"/></mdm-agent-config>");
    CConfigMdmSetup setup;
    EXPECT_EQ(setup.FromXml(mdm, 1), 2);
    CMarkup general = PlacedOn("<general-settings><authentication password=\"a\"/>"
                               "<edirectory bind-password=\"b\"/></general-settings>");
    CConfigGeneral cfg;
    EXPECT_EQ(cfg.FromXml(general, 1), 2);
    EXPECT_EQ(cfg.m_strPassword, "a");
    EXPECT_EQ(cfg.m_strBindPassword, "b");
}

}  // namespace
