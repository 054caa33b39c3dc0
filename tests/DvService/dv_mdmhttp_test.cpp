// The AirWatch client's HTTPS GET against the fake AirWatch server over real TLS: what a request
// carries, which server certificates it accepts, the body limit, the receive time-out and the
// stop of a running transfer.
#include "DvService/Airwatch/MdmHttp.h"

#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/TestCerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

using kestrin::test::FakeAirWatch;
using kestrin::test::CertSha256Hex;
using kestrin::test::PemPair;
using kestrin::test::ServerCertFor;
using kestrin::test::TestCerts;

namespace {

class MdmHttpTest : public ::testing::Test {
protected:
    void SetUp() override { g_debugLevel = KA_LOG_LEVEL_NONE; }

    // A session to the fake's port (the trust folder holds the test CA).
    std::unique_ptr<MdmHttpSession> Session(const FakeAirWatch& aw)
    {
        auto session = std::make_unique<MdmHttpSession>();
        session->m_port = aw.Port();
        EXPECT_TRUE(session->Open());
        return session;
    }
    MdmConnection Conn(const FakeAirWatch& aw, const std::string& path = FakeAirWatch::kDevicesPath)
    {
        MdmConnection conn;
        conn.serverAddress = "127.0.0.1";
        conn.urlPath = path;
        conn.userName = aw.user;
        conn.password = aw.password;
        return conn;
    }

    DvTestDir m_dir;
};

TEST_F(MdmHttpTest, RequestCarriesCredentialsTenantAndAccept)
{
    FakeAirWatch aw;
    aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    ASSERT_TRUE(aw.Start());
    auto session = Session(aw);
    MdmReply reply;
    ASSERT_TRUE(session->Get(Conn(aw, std::string(FakeAirWatch::kDevicesPath) + "?pagesize=10&page=0"), aw.tenantCode,
                             MDM_AUTH_BASIC, 0, nullptr, reply))
        << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<Udid>udid-1</Udid>"), std::string::npos);
    const auto requests = aw.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].tenantCode, aw.tenantCode);
    EXPECT_EQ(requests[0].accept, "application/xml");
    EXPECT_EQ(requests[0].userAgent, "QRV Kestrin Agent");
    EXPECT_EQ(requests[0].params.at("pagesize"), "10");

    // A wrong tenant code is refused with the server's offer of schemes.
    ASSERT_TRUE(session->Get(Conn(aw), "other", MDM_AUTH_BASIC, 0, nullptr, reply));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.serverSchemes, static_cast<uint32_t>(MDM_AUTH_BASIC));
    aw.challenges = {"Digest realm=\"aw\", nonce=\"1\"", "Negotiate", "NTLM"};
    ASSERT_TRUE(session->Get(Conn(aw), "other", MDM_AUTH_BASIC, 0, nullptr, reply));
    EXPECT_EQ(reply.serverSchemes, static_cast<uint32_t>(MDM_AUTH_DIGEST | MDM_AUTH_NEGOTIATE | MDM_AUTH_NTLM));

    // A tenant code with a line break would add header lines of its own: nothing is sent.
    aw.ClearRequests();
    for (const char* brk : {"\r\n", "\n", "\r"}) {
        EXPECT_FALSE(session->Get(Conn(aw), aw.tenantCode + brk + "X-Injected: 1", MDM_AUTH_BASIC, 0, nullptr, reply));
        EXPECT_FALSE(reply.error.empty());
    }
    EXPECT_TRUE(aw.Requests().empty());
}

TEST_F(MdmHttpTest, SchemeChoice)
{
    struct Case {
        uint32_t offered;
        uint32_t chosen;
    } cases[] = {
        {MDM_AUTH_BASIC, 0},
        {MDM_AUTH_BASIC | MDM_AUTH_DIGEST, MDM_AUTH_DIGEST},
        {MDM_AUTH_DIGEST | MDM_AUTH_NTLM, MDM_AUTH_NTLM},
        {MDM_AUTH_DIGEST | MDM_AUTH_NTLM | MDM_AUTH_NEGOTIATE, MDM_AUTH_NEGOTIATE},
        {MDM_AUTH_PASSPORT | MDM_AUTH_DIGEST, MDM_AUTH_PASSPORT},
        {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MdmPickScheme(c.offered), c.chosen) << c.offered;
}

// The server address as the console's connection test takes it: a port after the host is the
// one asked, a bare IPv6 address is bracketed, and the default port is used otherwise.
TEST_F(MdmHttpTest, ServerAddressWithAndWithoutPort)
{
    struct Case {
        const char* address;
        const char* url;
    } cases[] = {
        {"mdm.example.com", "https://mdm.example.com:443/API/x"},
        {"mdm.example.com:8443", "https://mdm.example.com:8443/API/x"},
        {"10.1.2.3:9", "https://10.1.2.3:9/API/x"},
        {"fe80::1", "https://[fe80::1]:443/API/x"},
        {"[fe80::1]", "https://[fe80::1]:443/API/x"},
        {"[fe80::1]:8443", "https://[fe80::1]:8443/API/x"},
        {"host:", "https://host::443/API/x"},
        {"host:123456", "https://host:123456:443/API/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MdmServerUrl(c.address, 443, "/API/x"), c.url) << c.address;
    EXPECT_EQ(MdmServerUrl("h", 443, "API/x"), "https://h:443/API/x");

    // A request to the fake's port named in the address goes there whatever the default port.
    FakeAirWatch aw;
    aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    ASSERT_TRUE(aw.Start());
    MdmHttpSession session;
    session.m_port = 1;
    ASSERT_TRUE(session.Open());
    MdmConnection conn = Conn(aw);
    conn.serverAddress = "127.0.0.1:" + std::to_string(aw.Port());
    MdmReply reply;
    ASSERT_TRUE(session.Get(conn, aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply)) << reply.error;
    EXPECT_EQ(reply.status, 200);
}

TEST_F(MdmHttpTest, UntrustedOrMisnamedServerIsRefused)
{
    // Self-signed (no chain to the trust folder), and issued by the trusted CA for another address.
    for (const auto& cert : {ServerCertFor({"127.0.0.1"}, true), ServerCertFor({"127.0.0.2"})}) {
        FakeAirWatch aw(cert);
        ASSERT_TRUE(aw.Start());
        auto session = Session(aw);
        MdmReply reply;
        EXPECT_FALSE(session->Get(Conn(aw), aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply));
        EXPECT_TRUE(reply.certRefused) << reply.error;
        EXPECT_TRUE(aw.Requests().empty());
    }
}

// A pinned fingerprint decides alone: the certificate with it is taken whatever its chain or
// name (written in any case, with or without colons), any other is refused, a trusted one too.
TEST_F(MdmHttpTest, PinnedFingerprintDecidesAlone)
{
    const PemPair selfSigned = ServerCertFor({"127.0.0.2"}, true);
    const std::string pin = CertSha256Hex(selfSigned.cert);
    std::string bare;
    for (char ch : pin)
        if (ch != ':')
            bare += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    const struct {
        PemPair cert;
        std::string pin;
        bool taken;
    } cases[] = {
        {selfSigned, pin, true},
        {selfSigned, bare, true},
        {selfSigned, CertSha256Hex(TestCerts::Shared().server.cert), false},
        {selfSigned, "", false},
        {TestCerts::Shared().server, pin, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        FakeAirWatch aw(c.cert);
        aw.SetDevices({FakeAirWatch::MakeDevice(1)});
        ASSERT_TRUE(aw.Start());
        auto session = Session(aw);
        MdmConnection conn = Conn(aw);
        conn.certFingerprint = c.pin;
        MdmReply reply;
        EXPECT_EQ(session->Get(conn, aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply), c.taken) << reply.error;
        EXPECT_EQ(reply.certRefused, !c.taken) << reply.error;
        EXPECT_EQ(aw.Requests().size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(reply.status, 200);
            // The next request of the session goes over the same check.
            EXPECT_TRUE(session->Get(conn, aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply)) << reply.error;
        }
    }
}

TEST_F(MdmHttpTest, BodyLimit)
{
    FakeAirWatch aw;
    ASSERT_TRUE(aw.Start());
    auto session = Session(aw);
    session->m_maxBody = 1 << 20;
    aw.FailNext(FakeAirWatch::Fault::Oversize, 1, 200, (1 << 20) - 100);
    aw.FailNext(FakeAirWatch::Fault::Oversize, 1, 200, (1 << 20) + 100);
    MdmReply reply;
    EXPECT_TRUE(session->Get(Conn(aw), aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply)) << reply.error;
    EXPECT_EQ(reply.body.size(), (1u << 20) - 100);
    EXPECT_FALSE(session->Get(Conn(aw), aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply));
    EXPECT_TRUE(reply.tooLarge);
    EXPECT_LE(reply.body.size(), 1u << 20);
}

TEST_F(MdmHttpTest, StalledReplyTimesOut)
{
    FakeAirWatch aw;
    ASSERT_TRUE(aw.Start());
    auto session = Session(aw);
    session->m_receiveTimeoutMs = 300;
    aw.FailNext(FakeAirWatch::Fault::Stall);
    MdmReply reply;
    EXPECT_FALSE(session->Get(Conn(aw), aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply));
    EXPECT_FALSE(reply.stopped);
    EXPECT_NE(reply.curlCode, 0);
    // The next request is served.
    aw.ReleaseStalls();
    EXPECT_TRUE(session->Get(Conn(aw, "/API/v1/mdm"), aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply));
    EXPECT_EQ(reply.status, 200);
}

TEST_F(MdmHttpTest, StopEndsARunningTransfer)
{
    FakeAirWatch aw;
    ASSERT_TRUE(aw.Start());
    auto session = Session(aw);
    session->m_receiveTimeoutMs = 600000;  // only the stop can end the transfer
    aw.FailNext(FakeAirWatch::Fault::Stall);
    std::atomic<uint32_t> stop{0};
    std::atomic<bool> done{false};
    MdmReply reply;
    std::thread t([&] {
        session->Get(Conn(aw), aw.tenantCode, MDM_AUTH_BASIC, 0, &stop, reply);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return aw.StalledNow() == 1; }));
    EXPECT_FALSE(done.load());
    stop = 1;
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 10000));
    t.join();
    EXPECT_TRUE(reply.stopped);
}

}  // namespace
