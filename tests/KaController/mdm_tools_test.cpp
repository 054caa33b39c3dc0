// The console's MDM helpers: the connection test against an HTTPS stand-in of the MDM server's
// REST interface (account, tenant code, certificate checks, time limit), the device-state texts
// read from the MDM service's report files, and the device-identifier and computer-account rules.
#include "KaController/MdmConnectionTest.h"
#include "KaController/MdmDeviceInfo.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_base64.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/peers/HttpsPeer.h"

#include <QApplication>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using kestrin::test::HttpsPeer;
using kestrin::test::PemPair;
using kestrin::test::ServerCertFor;
using kestrin::test::TestCerts;

namespace {

constexpr char kUser[] = "apiuser";
constexpr char kPassword[] = "apipass";
constexpr char kTenant[] = "T-123";

// An MDM server stand-in: "/API/v1/mdm" answers 200 to Basic credentials of kUser and
// kPassword with the tenant code header, 401 (asking for Basic) to anything else.
struct FakeMdmServer {
    explicit FakeMdmServer(const PemPair& cert, int delayMs = 0) : peer(cert)
    {
        peer.Http().Get(kMdmApiTestPath, [this, delayMs](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            if (delayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const std::string expected = "Basic " + Base64(std::string(kUser) + ":" + kPassword);
            if (req.get_header_value("Authorization") != expected || req.get_header_value("aw-tenant-code") != kTenant) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"mdm\"");
                return;
            }
            res.set_content("<DeviceSearchResult/>", "application/xml");
        });
        started = peer.Start();
    }
    static std::string Base64(const std::string& in)
    {
        std::string out(in.size() * 2 + 8, '\0');
        out.resize(static_cast<size_t>(qrv_base64_encode(out.data(), in.data(), in.size())));
        return out;
    }
    MdmConnectionRequest Request(const std::string& password = kPassword) const
    {
        MdmConnectionRequest r;
        r.host = "127.0.0.1:" + std::to_string(peer.Port());
        r.path = kMdmApiTestPath;
        r.user = kUser;
        r.password = password;
        return r;
    }
    HttpsPeer peer;
    std::atomic<int> requests{0};
    bool started = false;
};

std::string Sha256Hex(const std::string& pem)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    BIO_free(in);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i)
        hex += std::string{kHex[md[i] >> 4], kHex[md[i] & 15], ':'};
    return hex;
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
    FakeMdmServer mdm(ServerCertFor({"127.0.0.1"}));
    QVERIFY(mdm.started);
    QCOMPARE(TestMdmConnection(kTenant, mdm.Request()), 0);
    // Wrong password: refused twice, then given up.
    QCOMPARE(TestMdmConnection(kTenant, mdm.Request("wrong")), -1);
    // Another tenant's code.
    QCOMPARE(TestMdmConnection("T-999", mdm.Request()), -1);
    // A tenant code cannot add a header line.
    QCOMPARE(TestMdmConnection(std::string(kTenant) + "\r\nX-Other: 1", mdm.Request()), -1);
}

void MdmToolsTest::connectionTestChecksTheCertificateFirst()
{
    // A server whose certificate no trusted CA issued never sees a request (so no credential).
    const TestCerts stranger = TestCerts::Generate();
    FakeMdmServer untrusted(stranger.server);
    QVERIFY(untrusted.started);
    QCOMPARE(TestMdmConnection(kTenant, untrusted.Request()), -1);
    QCOMPARE(untrusted.requests.load(), 0);

    // A self-signed server is taken only with its fingerprint pinned (any case, with colons).
    const PemPair selfSigned = ServerCertFor({"127.0.0.1"}, true);
    FakeMdmServer pinned(selfSigned);
    QVERIFY(pinned.started);
    MdmConnectionRequest request = pinned.Request();
    QCOMPARE(TestMdmConnection(kTenant, request), -1);
    QCOMPARE(pinned.requests.load(), 0);
    request.certFingerprint = Sha256Hex(selfSigned.cert);
    QCOMPARE(TestMdmConnection(kTenant, request), 0);
    // A pin of another certificate refuses even a trusted server.
    FakeMdmServer trusted(ServerCertFor({"127.0.0.1"}));
    MdmConnectionRequest wrongPin = trusted.Request();
    wrongPin.certFingerprint = request.certFingerprint;
    QCOMPARE(TestMdmConnection(kTenant, wrongPin), -1);
    QCOMPARE(trusted.requests.load(), 0);
}

void MdmToolsTest::connectionTestTimeLimit()
{
    FakeMdmServer slow(ServerCertFor({"127.0.0.1"}), 3000);
    QVERIFY(slow.started);
    MdmConnectionRequest request = slow.Request();
    request.timeoutMs = 500;
    QCOMPARE(TestMdmConnection(kTenant, request), -1);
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
