// The server certificate and the MDM sections, with their stored passwords.
#include <gtest/gtest.h>

#include "common/config/ConfigMdmIntegrator.h"
#include "common/config/ConfigMdmSetup.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/Credentials.h"
#include "tests/config/support/PlacedReader.h"
#include "tests/config/support/ConfigFakes.h"

using namespace kestrin;

namespace {


constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\r\n"
    "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGVGb3JUZXN0czAKBggqhkjOPQQDAjAW\r\n"
    "-----END CERTIFICATE-----\r\n"
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhkZXZrZXkxAgIIADAM\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

class CertMdmTest : public ConfigFixture {
protected:

    static std::string Stored(int area) {
        std::string out;
        ReadCredential(area, "", out);
        return out;
    }
};

TEST_F(CertMdmTest, ServerCertRoundTripKeepsPemLineBreaks) {
    CConfigServerCert* c = CConfigServerCert::CreateInstance();
    ASSERT_NE(c, nullptr);
    c->m_strName = "agent.corp.example";
    c->m_strSubjectCn = "agent.corp.example";
    c->m_strSubjAltName = "DNS:agent.corp.example, IP:10.0.0.5";
    c->m_strExpiry = "Jan  1 00:00:00 2030 GMT";
    c->m_strIssuer = "CN=Corp \"Issuing\" CA & Co";
    c->m_strCert = kPem;
    c->m_strPassword = "key pass";
    std::string out;
    c->ToXml(out);
    EXPECT_EQ(out.rfind("<servercert name=\"agent.corp.example\" subjectcn=", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 19), "\">\r\n</servercert>\r\n");
    EXPECT_NE(out.find(" password=\""), std::string::npos);
    EXPECT_EQ(out.find("key pass"), std::string::npos);
    EXPECT_FALSE(Stored(CRED_AREA_SSL).empty());

    m_store.creds.clear();
    CMarkup xml = PlacedOn(out);
    CConfigServerCert r;
    EXPECT_EQ(r.FromXml(xml, 0), 0);
    EXPECT_EQ(r.m_strCert, kPem);
    EXPECT_EQ(r.m_strIssuer, c->m_strIssuer);
    EXPECT_EQ(r.m_strSubjAltName, c->m_strSubjAltName);
    EXPECT_EQ(r.m_strExpiry, c->m_strExpiry);
    EXPECT_EQ(r.m_strPassword, "key pass");

    // Moving the pass phrase out of the file blanks it there and keeps it in memory.
    CMarkup move = PlacedOn(out);
    CConfigServerCert m;
    EXPECT_EQ(m.FromXml(move, 1), 1);
    EXPECT_EQ(m.m_strPassword, "key pass");
    EXPECT_NE(move.GetDoc().find("password=\"\""), std::string::npos);
    delete c;
}

TEST_F(CertMdmTest, ServerCertWithoutPassPhraseRemovesCredential) {
    CConfigServerCert c;
    c.m_strPassword = "x";
    std::string out;
    c.ToXml(out);
    c.m_strPassword.clear();
    out.clear();
    c.ToXml(out);
    EXPECT_EQ(out,
              "<servercert name=\"\" subjectcn=\"\" subjaltname=\"\" expiry=\"\" issuer=\"\" "
              "cert=\"\">\r\n</servercert>\r\n");
    EXPECT_EQ(Stored(CRED_AREA_SSL), "");
}

TEST_F(CertMdmTest, MdmSetupNewObjectAndDefaults) {
    CConfigMdmSetup m;
    std::string out;
    m.ToXml(out);
    EXPECT_EQ(out,
              "<mdm vendor=\"\" hipinterval=\"30\"/>\r\n"
              "<api username=\"\" serveraddress=\"\" tenantcode=\"\"/>\r\n"
              "<eventnotification username=\"\" port=\"5011\"/>\r\n");
    EXPECT_EQ(m.m_strEvtPort, "5011");

    // A missing or empty hipinterval and port, their element left out included, read as their
    // defaults, "30" and "5011", each noted; numbers with blanks around them are the numbers.
    const TakenDefaults both = {{"mdm hipinterval", "30"}, {"eventnotification port", "5011"}};
    const struct {
        const char* children;
        const char* numbers;  // hipinterval|port
        TakenDefaults taken;
    } cases[] = {
        {"<mdm vendor=\"AirWatch\"/><eventnotification port=\"\"/>", "30|5011", both},
        {"<mdm vendor=\"AirWatch\" hipinterval=\" \"/>", "30|5011", both},
        {"", "30|5011", both},
        {"<mdm vendor=\"AirWatch\" hipinterval=\" 15\"/><eventnotification port=\"5012 \"/>", "15|5012", {}},
    };
    for (const auto& c : cases) {
        CMarkup xml = PlacedOn(std::string("<mdm-agent-config>") + c.children + "</mdm-agent-config>");
        CConfigMdmSetup r;
        EXPECT_EQ(r.FromXml(xml, 0), 0);
        EXPECT_EQ(r.m_strHipInterval + "|" + r.m_strEvtPort, c.numbers) << c.children;
        EXPECT_EQ(r.m_takenDefaults, c.taken) << c.children;
    }
}

TEST_F(CertMdmTest, MdmSetupRoundTripWithPasswordsAndPermittedIps) {
    CConfigMdmSetup m;
    m.m_strVendor = "AirWatch";
    m.m_strHipInterval = "15";
    m.m_strApiUserName = "api-user";
    m.m_strApiPassword = "api&pass";
    m.m_strServerAddress = "as123.awmdm.com";
    m.m_strTenantCode = "AbCdEf==";
    m.m_strEvtUserName = "evt";
    m.m_strEvtPassword = "evt<pass>";
    m.m_strEvtPort = "5011";
    m.m_permittedIps = {"10.0.0.1", "2001:db8::1"};
    std::string out;
    m.ToXml(out);
    EXPECT_NE(out.find("<evtpermittedips><permittedip ip=\"10.0.0.1\"/>\r\n"
                       "<permittedip ip=\"2001:db8::1\"/>\r\n</evtpermittedips>"),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 18), "</evtpermittedips>");

    m_store.creds.clear();
    CMarkup xml = PlacedOn("<mdm-agent-config>" + out + "</mdm-agent-config>");
    CConfigMdmSetup r;
    EXPECT_EQ(r.FromXml(xml, 1), 2) << "each password counts";
    EXPECT_EQ(r.m_strApiPassword, "api&pass");
    EXPECT_EQ(r.m_strEvtPassword, "evt<pass>");
    EXPECT_EQ(r.m_strTenantCode, "AbCdEf==");
    EXPECT_EQ(r.m_strServerAddress, m.m_strServerAddress);
    EXPECT_EQ(r.m_strHipInterval, "15");
    EXPECT_EQ(r.m_permittedIps, m.m_permittedIps);
    EXPECT_FALSE(Stored(CRED_AREA_MDM_API).empty());
    EXPECT_FALSE(Stored(CRED_AREA_MDM_EVT).empty());
}

TEST_F(CertMdmTest, PermittedIpsStopAtFiveAndEmptyListWritesNothing) {
    std::string doc = "<mdm-agent-config><evtpermittedips>";
    for (int i = 1; i <= 7; ++i) doc += "<permittedip ip=\"10.0.0." + std::to_string(i) + "\"/>";
    doc += "</evtpermittedips></mdm-agent-config>";
    CMarkup xml = PlacedOn(doc);
    CConfigMdmSetup r;
    r.FromXml(xml, 0);
    ASSERT_EQ(r.m_permittedIps.size(), 5u);
    EXPECT_EQ(r.m_permittedIps.back(), "10.0.0.5");

    CConfigMdmSetup empty;
    std::string out;
    empty.ToXml(out);
    EXPECT_EQ(out.find("evtpermittedips"), std::string::npos);
}

TEST_F(CertMdmTest, MdmIntegratorPortDefaults) {
    CConfigMdmIntegrator m;
    std::string out;
    m.ToXml(out);
    EXPECT_EQ(out, "<mdm-listening-port>5008</mdm-listening-port>\r\n");
    m.m_strListeningPort.clear();
    out.clear();
    m.ToXml(out);
    EXPECT_EQ(out, "<mdm-listening-port>5008</mdm-listening-port>\r\n");
    EXPECT_EQ(m.m_strListeningPort, "5008");

    CMarkup xml =
        PlacedOn("<mdm-agent-config><mdm-listening-port>6008</mdm-listening-port></mdm-agent-config>");
    CConfigMdmIntegrator r;
    r.FromXml(xml);
    EXPECT_EQ(r.m_strListeningPort, "6008");
    EXPECT_TRUE(r.m_takenDefaults.empty());
    CMarkup own = PlacedOn("<mdm-agent-config><mdm-listening-port>\r\n 6008\r\n</mdm-listening-port></mdm-agent-config>");
    r.FromXml(own);
    EXPECT_EQ(r.m_strListeningPort, "6008") << "the number on a line of its own";
    // A missing or empty port reads as the default, never as a port the system would choose.
    for (const char* doc : {"<mdm-agent-config/>", "<mdm-agent-config><mdm-listening-port/></mdm-agent-config>",
                            "<mdm-agent-config><mdm-listening-port>\n</mdm-listening-port></mdm-agent-config>"}) {
        CMarkup none = PlacedOn(doc);
        r.m_strListeningPort = "6008";
        r.FromXml(none);
        EXPECT_EQ(r.m_strListeningPort, "5008") << doc;
        EXPECT_EQ(r.m_takenDefaults, (TakenDefaults{{"mdm-listening-port", "5008"}})) << doc;
    }
}

}  // namespace
