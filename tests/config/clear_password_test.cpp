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
#include "common/platform/CredStore.h"
#include "common/runtime/qrv_string.h"
#include "tests/config/support/ConfigFakes.h"
#include "tests/config/support/PlacedReader.h"
#include "tests/runtime/support/LogCapture.h"

#include <filesystem>
#include <functional>

using namespace kestrin;

namespace {

// One password attribute: the document that holds it (with "@" where the value goes), how a
// section reads it and which password it read, how the console reads it and saves the section
// (the saved document, placed as the reader expects it), and its credential's target name.
struct PasswordSlot {
    const char* name;
    const char* doc;
    std::function<int(CMarkup&, int, std::string&)> read;
    std::function<std::string(CMarkup&, std::string&)> save;
    const char* target;
    // Reads the document as the console does, takes `typed` as the password entered, saves.
    std::function<std::string(CMarkup&, const std::string&)> retype;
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

// The section's ToXml between `open` and `close`.
template <class Section>
std::function<std::string(CMarkup&, std::string&)> Saver(std::string Section::*member, const char* open,
                                                         const char* close)
{
    return [=](CMarkup& xml, std::string& plain) {
        Section s;
        s.FromXml(xml, 0);
        plain = s.*member;
        std::string out = open;
        s.ToXml(out);
        return out + close;
    };
}

// The section's ToXml between `open` and `close`, after a new password was entered.
template <class Section>
std::function<std::string(CMarkup&, const std::string&)> Retyper(std::string Section::*member, const char* open,
                                                                const char* close)
{
    return [=](CMarkup& xml, const std::string& typed) {
        Section s;
        s.FromXml(xml, 0);
        s.*member = typed;
        std::string out = open;
        s.ToXml(out);
        return out + close;
    };
}

const PasswordSlot kSlots[] = {
    {"account", "<general-settings><authentication netbiosdomain=\"c\" password=\"@\"/></general-settings>",
     Reader<CConfigGeneral>(&CConfigGeneral::m_strPassword),
     Saver<CConfigGeneral>(&CConfigGeneral::m_strPassword, "<general-settings>", "</general-settings>"),
     "QRVN_KaService/authentication",
     Retyper<CConfigGeneral>(&CConfigGeneral::m_strPassword, "<general-settings>", "</general-settings>")},
    {"eDirectory", "<general-settings><edirectory bind-password=\"@\"/></general-settings>",
     Reader<CConfigGeneral>(&CConfigGeneral::m_strBindPassword),
     Saver<CConfigGeneral>(&CConfigGeneral::m_strBindPassword, "<general-settings>", "</general-settings>"),
     "QRVN_KaService/eDirectory",
     Retyper<CConfigGeneral>(&CConfigGeneral::m_strBindPassword, "<general-settings>", "</general-settings>")},
    {"VM source", "<entry name=\"vc1\" type=\"vcenter\" password=\"@\"/>", VmReader(),
     Saver<CConfigVMSource>(&CConfigVMSource::m_strPassword, "", ""), "QRVN_KaService/VMSrc/vc1",
     Retyper<CConfigVMSource>(&CConfigVMSource::m_strPassword, "", "")},
    {"server certificate", "<servercert password=\"@\"/>",
     Reader<CConfigServerCert>(&CConfigServerCert::m_strPassword),
     Saver<CConfigServerCert>(&CConfigServerCert::m_strPassword, "", ""), "QRVN_KaService/ssl",
     Retyper<CConfigServerCert>(&CConfigServerCert::m_strPassword, "", "")},
    {"MDM API", "<mdm-agent-config><api password=\"@\"/></mdm-agent-config>",
     Reader<CConfigMdmSetup>(&CConfigMdmSetup::m_strApiPassword),
     Saver<CConfigMdmSetup>(&CConfigMdmSetup::m_strApiPassword, "<mdm-agent-config>", "</mdm-agent-config>"),
     "QRVN_KaService/mdm-api",
     Retyper<CConfigMdmSetup>(&CConfigMdmSetup::m_strApiPassword, "<mdm-agent-config>", "</mdm-agent-config>")},
    {"MDM events", "<mdm-agent-config><eventnotification password=\"@\"/></mdm-agent-config>",
     Reader<CConfigMdmSetup>(&CConfigMdmSetup::m_strEvtPassword),
     Saver<CConfigMdmSetup>(&CConfigMdmSetup::m_strEvtPassword, "<mdm-agent-config>", "</mdm-agent-config>"),
     "QRVN_KaService/mdm-evt",
     Retyper<CConfigMdmSetup>(&CConfigMdmSetup::m_strEvtPassword, "<mdm-agent-config>", "</mdm-agent-config>")},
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

// Passwords of every kind read, stored and read again: the same password every time, the file
// changed at most once. One that cannot be protected (a control character, bytes that are not
// UTF-8) stays in the file as it is, never reaches the store and wins over a credential stored
// earlier; each reading logs its byte position, never the text.
TEST_F(ClearPasswordTest, EveryPasswordReadsBackTheSameEachTime)
{
    std::string protectedForm = "Pr0tected pass";
    ASSERT_EQ(EncryptPassword(protectedForm), 0);
    std::string stale = "stale";
    ASSERT_EQ(EncryptPassword(stale), 0);
    const struct {
        const char* what;
        std::string file;
        std::string password;
        const char* warn;  // the Warn's ending for one that stays in the clear
    } cases[] = {
        {"printable ASCII", "p@ss word=&<\"'>~", "p@ss word=&<\"'>~", nullptr},
        {"UTF-8 beyond U+FFFF", "key\xF0\x9F\x94\x91s", "key\xF0\x9F\x94\x91s", nullptr},
        {"TAB", "Tab\tpw1", "Tab\tpw1", ": its byte 4 is a control character"},
        {"LF", "line\nbreak", "line\nbreak", ": its byte 5 is a control character"},
        {"DEL", "de\x7Fl", "de\x7Fl", ": its byte 3 is a control character"},
        {"a C1 control", "c1\xC2\x85x", "c1\xC2\x85x", ": its byte 3 is a control character"},
        {"Latin-1 bytes", "P\xE4ss", "P\xE4ss", ": its byte 2 is not UTF-8"},
        {"a protected form", protectedForm, "Pr0tected pass", nullptr},
    };
    for (const PasswordSlot& slot : kSlots) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(slot.name) + ": " + c.what);
            const std::string original = Doc(slot, c.file);
            std::string plain;

            // The agent and the service: each start reads the file and rewrites it when the
            // reading changed it.
            kestrin::test::LogCapture log(KA_LOG_LEVEL_WARN);
            m_store.creds.clear();
            m_store.creds[slot.target] = stale;
            std::string doc = original;
            int rewrites = 0;
            for (int start = 0; start < 3; ++start) {
                CMarkup xml = PlacedOn(doc);
                slot.read(xml, 1, plain);
                EXPECT_EQ(plain, c.password) << "start " << start;
                if (xml.GetDoc() != doc) {
                    ++rewrites;
                    doc = xml.GetDoc();
                }
            }
            EXPECT_LE(rewrites, 1);
            if (c.warn) {
                EXPECT_EQ(doc, original);
                EXPECT_EQ(m_store.creds.count(slot.target), 0u);
                EXPECT_EQ(log.Count(std::string("The password ") + slot.target +
                                    " stays in the clear in the configuration file" + c.warn),
                          3u)
                    << log.Text();
                EXPECT_EQ(log.Text().find(c.file), std::string::npos) << "never the text";
            } else {
                EXPECT_EQ(Decrypted(m_store.creds[slot.target]), c.password);
                EXPECT_FALSE(log.Contains("stays in the clear")) << log.Text();
            }

            // The console: reads the file and saves the section, three times.
            m_store.creds.clear();
            m_store.creds[slot.target] = stale;
            doc = original;
            for (int save = 0; save < 3; ++save) {
                CMarkup xml = PlacedOn(doc);
                doc = slot.save(xml, plain);
                EXPECT_EQ(plain, c.password) << "save " << save;
            }
            CMarkup last = PlacedOn(doc);
            slot.read(last, 0, plain);
            EXPECT_EQ(plain, c.password);
            if (c.warn) {
                EXPECT_NE(doc.find("password=\"" + qrv_xml_escape_str(c.file) + "\""), std::string::npos) << doc;
            }
        }
    }
}

// A password the store refuses, over two starts and a console save, for every attribute: one
// whose protected form is over the store's limit (a long API token), and one refused by a store
// that cannot be written at all (its file system read-only or full), which refuses to delete the
// credential stored earlier too. Either way the file's password is the one read, never the
// earlier credential, and the log says what became of that credential: deleted (Warn), or not
// deleted (Error); no line reports a deletion that did not happen. Lines name the target, never
// the text.
//
// The store that cannot be written is the real file store whose lock file has become a folder:
// every change fails where a read-only or full file system stops it, for root as well, while
// reads go on.
TEST_F(ClearPasswordTest, APasswordTheStoreRefusesIsNotLostToAnEarlierCredential)
{
    CFileCredStore store(m_dir + "credentials");
    SetCredStore(&store);
    const std::string lock = m_dir + "credentials.lock";
    std::string token;
    for (size_t i = 0; token.size() < 3000; ++i)
        token += "tok3n-" + std::to_string(i) + "/";
    token.resize(3000);
    std::string stale = "stale-pass";
    ASSERT_EQ(EncryptPassword(stale), 0);
    const struct {
        const char* what;
        std::string password;
        bool writable;  // the store can be written (and so deletes the earlier credential)
        // The line about the earlier credential, after the target; its error number stands
        // where "#" is.
        const char* line;
    } cases[] = {
        {"over the store's limit", token, true,
         "; the file keeps it and the credential stored earlier is deleted\r\n"},
        {"a store that cannot be written", "N3w-pass", false,
         " and could not delete the credential stored earlier (error #); the file's password is used\r\n"},
        {"the token, a store that cannot be written", token, false,
         " and could not delete the credential stored earlier (error #); the file's password is used\r\n"},
        {"kept in the clear, a store that cannot be written", "Tab\tpw1", false,
         " stored earlier could not be deleted (error #)\r\n"},
    };
    std::string stored;
    for (const auto& c : cases) {
        for (const PasswordSlot& slot : kSlots) {
            SCOPED_TRACE(std::string(c.what) + ", " + slot.name);
            const bool keptClear = c.password.find('\t') != std::string::npos;
            std::string line = std::string(keptClear ? "The credential " : "The credential store refused the password ") +
                               slot.target + c.line;
            const size_t hash = line.find('#');
            kestrin::test::LogCapture log(KA_LOG_LEVEL_WARN);
            auto lines = [&] {
                if (hash == std::string::npos)
                    return log.Count(line);
                // Any error number in place of "#".
                size_t n = 0;
                const std::string text = log.Text(), head = line.substr(0, hash), tail = line.substr(hash + 1);
                for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
                    size_t end = at + head.size();
                    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                        ++end;
                    n += end > at + head.size() && text.compare(end, tail.size(), tail) == 0;
                }
                return n;
            };

            // The earlier credential; then the store becomes unwritable where the case says so.
            std::filesystem::remove_all(lock);
            ASSERT_EQ(store.Write(slot.target, stale), 0u);
            if (!c.writable) {
                std::filesystem::remove(lock);
                std::filesystem::create_directory(lock);
            }

            // The agent and the service: the password typed in the clear into the file, two
            // starts, each rewriting the file when its reading changed it.
            std::string doc = Doc(slot, c.password), plain;
            for (int start = 0; start < 2; ++start) {
                CMarkup xml = PlacedOn(doc);
                slot.read(xml, 1, plain);
                EXPECT_EQ(plain, c.password) << "start " << start;
                doc = xml.GetDoc();
            }
            if (!keptClear) {
                EXPECT_EQ(doc.find(c.password), std::string::npos) << "kept protected in the file";
            }
            EXPECT_EQ(lines(), 2u) << log.Text();

            // The console: the password entered over the one it showed (the earlier credential,
            // the file's attribute being empty), saved, read again.
            CMarkup shown = PlacedOn(Doc(slot, ""));
            const std::string saved = slot.retype(shown, c.password);
            CMarkup readBack = PlacedOn(saved);
            slot.read(readBack, 0, plain);
            EXPECT_EQ(plain, c.password);
            EXPECT_EQ(lines(), 4u) << log.Text();

            if (c.writable) {
                EXPECT_NE(store.Read(slot.target, stored), 0u) << "the earlier credential is gone";
            } else {
                // Still there, as the store could not delete it: nothing said it was deleted.
                EXPECT_EQ(store.Read(slot.target, stored), 0u);
                EXPECT_EQ(stored, stale);
                EXPECT_FALSE(log.Contains("is deleted")) << log.Text();
            }
            EXPECT_EQ(log.Text().find(c.password.substr(0, 40)), std::string::npos) << "never the text";
        }
    }
    std::filesystem::remove_all(lock);
    // A shorter password is stored as before.
    CMarkup xml = PlacedOn(Doc(kSlots[0], token.substr(0, 1900)));
    std::string plain;
    kSlots[0].read(xml, 1, plain);
    EXPECT_EQ(store.Read(kSlots[0].target, stored), 0u);
    EXPECT_EQ(Decrypted(stored), token.substr(0, 1900));
    SetCredStore(&m_store);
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
