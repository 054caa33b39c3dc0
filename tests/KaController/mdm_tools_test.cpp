// The console's MDM helpers: the connection test against the fake AirWatch server (account,
// tenant code, certificate checks, time limit), the device-state texts read from the MDM
// service's report files, and the computer-account rule the Monitoring page uses.
#include "KaController/MdmConnectionTest.h"
#include "KaController/MdmDeviceInfo.h"
#include "common/platform/CurlTls.h"
#include "common/runtime/SysRoutines.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/MdmNtlmDomain.h"
#include "tests/peers/SambaNtlmAcceptor.h"

#include <QApplication>
#include <QTest>

#include <filesystem>

using kestrin::test::FakeAirWatch;
using kestrin::test::PemPair;
using kestrin::test::ServerCertFor;
using kestrin::test::TestCerts;

namespace {

// A request of the connection test to the fake AirWatch server, with its account.
MdmConnectionRequest RequestTo(const FakeAirWatch& aw, const std::string& password)
{
    MdmConnectionRequest r;
    r.host = "127.0.0.1:" + std::to_string(aw.Port());
    r.path = kMdmApiTestPath;
    r.user = aw.user;
    r.password = password;
    return r;
}

}  // namespace

class MdmToolsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup() { m_dir.reset(); }
    void connectionTest();
    void connectionTestChecksTheCertificateFirst();
    void connectionTestTimeLimit();
    void connectionTestNtlmJudgedByTheDomain();
    void deviceStateTexts();
    void computerAccounts();

private:
    std::unique_ptr<TestInstallDir> m_dir;
};

void MdmToolsTest::init()
{
    // The test CA is the only one trusted.
    m_dir = std::make_unique<TestInstallDir>();
    std::filesystem::create_directories(m_dir->File("system/trust"));
    m_dir->Write("system/trust/ca.pem", TestCerts::Shared().ca.cert);
}

void MdmToolsTest::connectionTest()
{
    FakeAirWatch aw;
    QVERIFY(aw.Start());
    QCOMPARE(TestMdmConnection(aw.tenantCode, RequestTo(aw, aw.password)), 0);
    const std::vector<FakeAirWatch::Request> asked = aw.Requests();
    QVERIFY(!asked.empty());
    QCOMPARE(asked.back().path, std::string(kMdmApiTestPath));
    QCOMPARE(asked.back().userAgent, std::string("QRV Kestrin Agent"));
    QCOMPARE(asked.back().accept, std::string("application/xml"));
    // Wrong password: refused twice, then given up.
    aw.ClearRequests();
    QCOMPARE(TestMdmConnection(aw.tenantCode, RequestTo(aw, "wrong")), -1);
    QVERIFY(aw.Requests().size() <= 2);
    // Another tenant's code.
    QCOMPARE(TestMdmConnection("T-999", RequestTo(aw, aw.password)), -1);
    // A tenant code cannot add a header line.
    QCOMPARE(TestMdmConnection(aw.tenantCode + "\r\nX-Other: 1", RequestTo(aw, aw.password)), -1);

    // NTLM behind a front end that closes every connection: libcurl would start the exchange
    // again on each new connection; the test gives up after a few rounds, long before its time.
    FakeAirWatch ntlm;
    ntlm.challenges = {"NTLM"};
    ntlm.alwaysChallenge = true;
    ntlm.CloseEachConnection();
    QVERIFY(ntlm.Start());
    MdmConnectionRequest request = RequestTo(ntlm, ntlm.password);
    request.timeoutMs = 5000;
    QCOMPARE(TestMdmConnection(ntlm.tenantCode, request), -1);
    QVERIFY2(ntlm.Requests().size() <= 1 + static_cast<size_t>(kestrin::kCurlMaxAuthRounds),
             std::to_string(ntlm.Requests().size()).c_str());
}

void MdmToolsTest::connectionTestChecksTheCertificateFirst()
{
    // A server whose certificate no trusted CA issued never sees a request (so no credential).
    const TestCerts stranger = TestCerts::Generate();
    FakeAirWatch untrusted(stranger.server);
    QVERIFY(untrusted.Start());
    QCOMPARE(TestMdmConnection(untrusted.tenantCode, RequestTo(untrusted, untrusted.password)), -1);
    QVERIFY(untrusted.Requests().empty());

    // A self-signed server is taken only with its fingerprint pinned (any case, with colons),
    // and then whatever name its certificate carries.
    const PemPair selfSigned = ServerCertFor({"127.0.0.2"}, true);
    FakeAirWatch pinned(selfSigned);
    QVERIFY(pinned.Start());
    MdmConnectionRequest request = RequestTo(pinned, pinned.password);
    QCOMPARE(TestMdmConnection(pinned.tenantCode, request), -1);
    QVERIFY(pinned.Requests().empty());
    request.certFingerprint = kestrin::test::CertSha256Hex(selfSigned.cert);
    QCOMPARE(TestMdmConnection(pinned.tenantCode, request), 0);
    // A pin of another certificate refuses even a trusted server.
    FakeAirWatch trusted;
    QVERIFY(trusted.Start());
    MdmConnectionRequest wrongPin = RequestTo(trusted, trusted.password);
    wrongPin.certFingerprint = request.certFingerprint;
    QCOMPARE(TestMdmConnection(trusted.tenantCode, wrongPin), -1);
    QVERIFY(trusted.Requests().empty());
}

// An NTLM-only server whose verdicts come from a real domain (Samba's domain controller, its
// NetBIOS domain beyond ASCII): names and passwords beyond ASCII log on, a wrong password fails.
void MdmToolsTest::connectionTestNtlmJudgedByTheDomain()
{
    using namespace kestrin::test;
    SambaNtlmDomain domain;
    domain.Start(MdmNtlmDomain());
    if (!domain.Skip().empty())
        QSKIP(domain.Skip().c_str());
    QVERIFY2(domain.Dc() != nullptr, domain.Error().c_str());
    auto transcript = std::make_shared<NtlmAuthTranscript>();
    FakeAirWatch aw;
    QVERIFY(aw.Start());
    for (const MdmNtlmOffer& offer : kMdmNtlmOffers)
    for (const MdmNtlmCase& c : kMdmNtlmCases) {
        aw.AcceptNtlm(SambaNtlmAcceptor::Factory(domain.Dc()->Dir() + "etc/smb.conf", transcript), offer.schemes);
        const std::string what = std::string(offer.what) + ", " + c.what + ": " + c.account;
        MdmConnectionRequest request = RequestTo(aw, c.password);
        request.user = c.account;
        const size_t verdictsBefore = transcript->Lines().size();
        QVERIFY2(TestMdmConnection(aw.tenantCode, request) == (c.logsOn ? 0 : -1), what.c_str());
        const std::vector<std::string> verdicts = transcript->Lines();
        QVERIFY2(verdicts.size() > verdictsBefore, ("the domain saw no authenticate message; " + what).c_str());
        QVERIFY2(verdicts.back().substr(0, 2) == (c.logsOn ? "AF" : "NA"), (what + ": " + verdicts.back()).c_str());
    }
}

void MdmToolsTest::connectionTestTimeLimit()
{
    FakeAirWatch aw;
    QVERIFY(aw.Start());
    aw.FailNext(FakeAirWatch::Fault::Stall, 2);
    MdmConnectionRequest request = RequestTo(aw, aw.password);
    request.timeoutMs = 500;
    QCOMPARE(TestMdmConnection(aw.tenantCode, request), -1);
    aw.ReleaseStalls();
}

void MdmToolsTest::deviceStateTexts()
{
    const std::string dir = m_dir->Path();
    auto write = [&](const std::string& udid, const std::string& name, const std::string& text) {
        std::filesystem::create_directories(dir + "hipreports/" + udid);
        m_dir->Write("hipreports/" + udid + "/" + name, text);
    };
    // Tags on one line get a line break between them; the report's zero byte ends its text.
    write("U1", "U1.hip", std::string("<hip-report><a>1</a>\n<b/></hip-report>") + '\0');
    write("U1", "Deviceoutput", "<d><x/>");
    write("U1", "securityoutput", "<s/>");
    write("U1", "appsoutput", "<p/></d>");
    write("U2", "U2.hip", "");
    write("U3", "Deviceoutput", "<only/>");

    const struct {
        std::string udid;
        int result;
        std::string hip;
        std::string data;
    } cases[] = {
        {"U1", 0, "<hip-report>\r\n<a>1</a>\r\n<b/>\r\n</hip-report>", "<d>\r\n<x/>\r\n<s/>\r\n<p/>\r\n</d>"},
        {"U2", -1, kNotAvailable, kNotAvailable},  // an empty report, no device data
        {"U3", 0, kNotAvailable, "<only/>"},
        {"U4", -1, kNotAvailable, kNotAvailable},  // nothing at all
        {"../U1", -1, kNotAvailable, kNotAvailable},  // a path out of the folder is no device
    };
    for (const auto& c : cases) {
        CMdmDeviceInfo info;
        QCOMPARE(BuildDeviceStateText(c.udid, dir, info), c.result);
        QCOMPARE(info.m_strHip, c.hip);
        QCOMPARE(info.m_strMdmData, c.data);
    }
    // Reading leaves nothing behind: no empty "gpsoutput" or folders for unknown devices.
    QVERIFY(!std::filesystem::exists(dir + "hipreports/U1/gpsoutput"));
    QVERIFY(!std::filesystem::exists(dir + "hipreports/U4"));
}

void MdmToolsTest::computerAccounts()
{
    const struct {
        const char* name;
        bool computer;
    } cases[] = {
        {"HOST$", true},          {"CORP\\HOST$", true},          {"host$@corp.example", true},
        {"user@corp.example", false}, {"CORP\\host$@corp.example", false}, {"host$x@corp", false},
        {"a@b$@c", false},        {"", false},                     {"user", false},
    };
    for (const auto& c : cases)
        QVERIFY2(IsComputerAccountName(c.name) == c.computer, c.name);
}

KA_CONSOLE_TEST_MAIN(MdmToolsTest)
#include "mdm_tools_test.moc"
