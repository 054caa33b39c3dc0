// The sample configuration file read into every section and written back.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/config/ConfigACL.h"
#include "common/config/ConfigCustomLogFmt.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigIncExcNet.h"
#include "common/config/ConfigMdmIntegrator.h"
#include "common/config/ConfigMdmSetup.h"
#include "common/config/ConfigServer.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/ConfigSyslogProfile.h"
#include "common/config/ConfigVMSource.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/Markup.h"
#include "tests/config/support/ConfigFakes.h"

using namespace kestrin;

namespace {

// Reads in binary mode so the sample's CR LF line ends reach the comparisons byte for byte;
// KESTRIN_SOURCE_DIR gives the root of the source tree.
std::string ReadSample() {
    std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/tests/config/data/KestrinAgentConfig.xml",
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares two file texts line by line, reporting only the first line that differs.
void ExpectSameFile(const std::string& actual, const std::string& expected) {
    // getline splits only on '\n', so each line keeps its '\r', and a line that differs only in
    // its line end is still reported as differing.
    std::istringstream a(actual), e(expected);
    std::string la, le;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, la));
        const bool moreE = static_cast<bool>(std::getline(e, le));
        // Both texts ran out together, so every line matched. getline still returns a final line
        // that has no '\n', so "a\n" and "a" both yield the one line "a"; only the sizes, 2 and 1,
        // tell them apart.
        if (!moreA && !moreE) {
            EXPECT_EQ(actual.size(), expected.size()) << "the texts differ in their last line end";
            return;
        }
        // Either one text has more lines than the other, or the lines differ. Stopping at the
        // first difference keeps a single inserted line from reporting every line after it.
        if (moreA != moreE || la != le) {
            ADD_FAILURE() << "line " << line << " differs:\n  got:      " << la
                          << "\n  expected: " << le;
            return;
        }
    }
}

// Every section of the file, read and written in the order the console writes them.
struct ConfigFile {
    CConfigGeneral general;
    // Each list holds one object per child of its container, in document order. The lists own
    // their objects; custom formats are constructed directly, and all other entries come from
    // CreateInstance.
    std::vector<std::unique_ptr<CConfigACL>> acls;
    std::vector<std::unique_ptr<CConfigSyslogProfile>> profiles;
    std::vector<std::unique_ptr<CConfigServer>> servers;
    std::vector<std::unique_ptr<CConfigIncExcNet>> nets;
    std::vector<std::unique_ptr<CConfigCustomLogFmt>> formats;
    std::vector<std::unique_ptr<CConfigVMSource>> vmSources;
    // Stays null unless a servercert element is read; Write then writes no certificate at all.
    std::unique_ptr<CConfigServerCert> cert;
    // Read fills this and mdm from the same mdm-agent-config element; Write puts both back inside
    // that one element.
    CConfigMdmIntegrator mdmPort;
    CConfigMdmSetup mdm;

    // Enters the container and calls read(tag) with each child entered, in document order.
    template <class F>
    static void ForEachEntry(CMarkup& xml, const char* container, F&& read) {
        // A missing container leaves its list empty and skips XmlLeaveElem, which must only pair
        // with a successful enter. Write still emits an empty container for that list.
        if (!XmlEnterChild(xml, container)) return;
        while (xml.FindChildElem()) {
            const std::string tag = xml.GetChildTagName();
            // IntoElem makes the child the current element that the entry's FromXml reads.
            // OutOfElem returns to the container, so the next FindChildElem moves on to the
            // following sibling.
            xml.IntoElem();
            read(tag);
            xml.OutOfElem();
        }
        XmlLeaveElem(xml);
    }

    // Returns the number of sections or entries that gave up a password.
    int Read(CMarkup& xml, int movePasswords) {
        int moved = 0;
        if (XmlEnterChild(xml, "general-settings")) {
            // The general, VM source, certificate and MDM readers return how many passwords they
            // moved, and the sum is the result. ACL, profile, server, net and format readers are
            // not counted.
            moved += general.FromXml(xml, movePasswords);
            XmlLeaveElem(xml);
        }
        ForEachEntry(xml, "acl-settings", [&](const std::string&) {
            acls.emplace_back(CConfigACL::CreateInstance())->FromXml(xml);
        });
        ForEachEntry(xml, "syslog-profiles", [&](const std::string& tag) {
            // The profile reader gets 1 for a field-identifier child and 0 for any other tag, so
            // both kinds of child share one list and keep their order.
            profiles.emplace_back(CConfigSyslogProfile::CreateInstance())
                ->FromXml(xml, tag == "field-identifier" ? 1 : 0);
        });
        ForEachEntry(xml, "server-settings", [&](const std::string&) {
            servers.emplace_back(CConfigServer::CreateInstance())->FromXml(xml);
        });
        ForEachEntry(xml, "include-exclude-settings", [&](const std::string&) {
            nets.emplace_back(CConfigIncExcNet::CreateInstance())->FromXml(xml);
        });
        ForEachEntry(xml, "custom-securitylog-formats", [&](const std::string&) {
            formats.emplace_back(std::make_unique<CConfigCustomLogFmt>())->FromXml(xml);
        });
        ForEachEntry(xml, "vmmonitor-settings", [&](const std::string&) {
            moved += vmSources.emplace_back(CConfigVMSource::CreateInstance())
                         ->FromXml(xml, movePasswords);
        });
        if (XmlEnterChild(xml, "servercert")) {
            cert.reset(CConfigServerCert::CreateInstance());
            moved += cert->FromXml(xml, movePasswords);
            XmlLeaveElem(xml);
        }
        if (XmlEnterChild(xml, "mdm-agent-config")) {
            // The port settings take no movePasswords argument and add nothing to the count; only
            // mdm can move passwords here.
            mdmPort.FromXml(xml);
            moved += mdm.FromXml(xml, movePasswords);
            XmlLeaveElem(xml);
        }
        return moved;
    }

    std::string Write() {
        // CR LF ends on every written line match the sample's own line ends, which ExpectSameFile
        // compares exactly.
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n";
        // Writes the open tag, each entry's ToXml, then the close tag. It is generic so one lambda
        // serves every list type.
        auto list = [&out](const char* container, auto& entries) {
            out += std::string("<") + container + ">\r\n";
            for (auto& e : entries) e->ToXml(out);
            out += std::string("</") + container + ">\r\n";
        };
        out += "<general-settings>\r\n";
        general.ToXml(out);
        out += "</general-settings>\r\n";
        list("acl-settings", acls);
        list("syslog-profiles", profiles);
        list("server-settings", servers);
        list("include-exclude-settings", nets);
        list("custom-securitylog-formats", formats);
        // WriteList takes raw pointers, so this vector only borrows from vmSources, which keeps
        // ownership. WriteList writes the vmmonitor-settings wrapper itself.
        std::vector<CConfigVMSource*> sources;
        for (auto& s : vmSources) sources.push_back(s.get());
        CConfigVMSource::WriteList(out, sources);
        if (cert) cert->ToXml(out);
        // An empty vendor leaves out the whole mdm-agent-config element, port included.
        if (!mdm.m_strVendor.empty()) {
            out += "<mdm-agent-config>\r\n";
            mdmPort.ToXml(out);
            mdm.ToXml(out);
            out += "</mdm-agent-config>\r\n";
        }
        out += "</kestrin-agent-config>\r\n";
        return out;
    }
};

// SetUp parses the sample and stops on the root element, so Read's XmlEnterChild calls find the
// sections as its children. The ASSERTs end the test early if the sample is missing or malformed.
class ConfigFileTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        m_sample = ReadSample();
        ASSERT_TRUE(m_xml.SetDoc(m_sample));
        ASSERT_TRUE(m_xml.FindElem("kestrin-agent-config"));
    }

    std::string m_sample;
    CMarkup m_xml;
};

TEST_F(ConfigFileTest, SampleReadIntoEverySectionWritesBackTheSameFile) {
    ConfigFile cfg;
    // With movePasswords 0, no password is moved and the parsed document must stay identical to
    // the sample.
    EXPECT_EQ(cfg.Read(m_xml, 0), 0);
    ExpectSameFile(m_xml.GetDoc(), m_sample);  // the console's read changes nothing

    // Every section and list was found and carries its values.
    EXPECT_EQ(cfg.general.m_strPassword, "Svc-Acct#2024");
    EXPECT_EQ(cfg.general.m_strBindPassword, "eDir&Bind<1>");
    EXPECT_EQ(cfg.acls.size(), 3u);
    ASSERT_EQ(cfg.profiles.size(), 3u);
    EXPECT_EQ(cfg.profiles[0]->m_strUserNameRegex, "UserName=([^,&]+)");
    EXPECT_EQ(cfg.profiles[1]->m_strDescription, "Accounting stop <RADIUS>");
    ASSERT_EQ(cfg.servers.size(), 5u);
    EXPECT_EQ(cfg.servers[3]->m_profileTypes, (std::vector<std::string>{"Logout", "Login"}));
    EXPECT_EQ(cfg.nets.size(), 3u);
    EXPECT_EQ(cfg.formats.size(), 1u);
    ASSERT_EQ(cfg.vmSources.size(), 2u);
    EXPECT_EQ(cfg.vmSources[0]->m_strPassword, "Esx!Root-Pass");
    EXPECT_EQ(cfg.vmSources[1]->m_strPassword, "Vc@Admin-Pass9");
    ASSERT_NE(cfg.cert, nullptr);
    EXPECT_EQ(cfg.cert->m_strPassword, "Kestrin-Cert-Pass1");
    EXPECT_EQ(cfg.cert->m_strCert.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(cfg.mdm.m_strApiPassword, "AirWatch-Api-1");
    EXPECT_EQ(cfg.mdm.m_strEvtPassword, "Evt-Notify-2");
    EXPECT_EQ(cfg.mdm.m_permittedIps.size(), 2u);
    EXPECT_EQ(cfg.mdmPort.m_strListeningPort, "5008");

    // Every section is rewritten in its fixed order, and the result must reproduce the sample byte
    // for byte.
    ExpectSameFile(cfg.Write(), m_sample);
}

TEST_F(ConfigFileTest, MovingPasswordsBlanksOnlyThePasswordAttributes) {
    ConfigFile cfg;
    // General settings and MDM (two passwords each), two VM sources, the certificate.
    EXPECT_EQ(cfg.Read(m_xml, 1), 7);

    // The expected text is the sample with each of the seven protected values cut out. Each
    // attribute stays with an empty value, which is what moving passwords must leave behind.
    std::string expected = m_sample;
    for (const char* protectedText :
         {"z0qdM4WVKHFkwFPHmZG8jg", "03JCAU4l1bLjCLYIGHjujA", "RWJBUwNPMUI9LmuKjKzTDg",
          "7AkTmueEq1kAzoWHT9ggUw", "I7RvpdcVe6pUyyt/Flnky77olkBjsaCKBkE3QpIvbnE",
          "dokSON32nvbrr/G+Qgao/A", "oNU/Wt+CwsDwhrSAXmiLSQ"}) {
        // Including both quotes matches only a whole attribute value. Erasing from at + 1 keeps
        // both quotes, so password="X" becomes password="".
        const size_t at = expected.find(std::string("\"") + protectedText + "\"");
        ASSERT_NE(at, std::string::npos) << protectedText;
        expected.erase(at + 1, std::string(protectedText).size());
    }
    ExpectSameFile(m_xml.GetDoc(), expected);

    // The passwords now come from the store, under the shared target names.
    EXPECT_EQ(cfg.vmSources[1]->m_strPassword, "Vc@Admin-Pass9");
    EXPECT_EQ(cfg.cert->m_strPassword, "Kestrin-Cert-Pass1");
    // The store keeps moved passwords under these target names: one per VM source host, one for
    // the certificate and one for the MDM event password.
    EXPECT_EQ(m_store.creds.count("QRVN_KaService/VMSrc/esx-rack1"), 1u);
    EXPECT_EQ(m_store.creds.count("QRVN_KaService/ssl"), 1u);
    EXPECT_EQ(m_store.creds.count("QRVN_KaService/mdm-evt"), 1u);

    // Read again from the blanked file, the same settings write the original file.
    ConfigFile again;
    // A fresh CMarkup on the blanked text has its position on the root element, as SetUp arranges
    // for m_xml.
    CMarkup blanked;
    ASSERT_TRUE(blanked.SetDoc(m_xml.GetDoc()));
    ASSERT_TRUE(blanked.FindElem("kestrin-agent-config"));
    // Blank attributes have nothing left to move, so the count is 0 and the passwords are loaded
    // from the store. Writing the original protected values back means encrypting a password again
    // gives the same text.
    EXPECT_EQ(again.Read(blanked, 1), 0);
    ExpectSameFile(again.Write(), m_sample);
}

}  // namespace
