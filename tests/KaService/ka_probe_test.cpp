// Client probing in process: the WS-Management probe against the fake WinRM service (names,
// rows, faults, a refused account, a refused certificate), the rules that apply a probe's
// answer to the mapping table, the refresh near expiry on an injected clock, the retry that only
// initial probes get, and the cap of 40 running probes measured with a slow probe.
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/WinRmProbe.h"
#include "common/runtime/NtlmV2.h"
#include "common/runtime/qrv_base64.h"
#include "KaService/DevLink/NtlmAuth.h"
#include "common/platform/WmiProbe.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaADFixture.h"
#include "tests/peers/FakeWinRm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace kestrin;
using namespace kestrin::test;

namespace {

// The firewall link as the monitor posts to it: takes every message and drops it.
class NullLink : public CDevLinkPost {
public:
    NullLink() { g_pDevLinkPost = this; }
    ~NullLink() { g_pDevLinkPost = nullptr; }
    int SendUids(CMsgUids* msg) override { return Drop(msg); }
    int SendServerStatus(CStrPairUpdate* pair) override { return Drop(pair); }
    int SendSourceStatus(CStrPairUpdate* pair) override { return Drop(pair); }
    int SendDomainMap(CStrPairUpdate* pair) override { return Drop(pair); }

private:
    template <class T>
    static int Drop(T* item)
    {
        item->AddRef();
        item->Release();
        return 0;
    }
};

// A probe whose connections are held until the gate opens (or the monitor stops) and then
// find nobody; it counts the connections per address and the most held at once.
class GateProbe : public IWmiProbe {
public:
    class Locator : public IWmiLocator {
    public:
        Locator(GateProbe& probe, const std::atomic<uint32_t>* cancel) : m_probe(probe), m_cancel(cancel) {}
        int32_t ConnectServer(const std::string& path, uint32_t, std::unique_ptr<IWmiServices>&) override
        {
            std::unique_lock<std::mutex> lock(m_probe.lock);
            ++m_probe.connects[path];
            m_probe.maxHeld = std::max(m_probe.maxHeld, ++m_probe.held);
            m_probe.changed.notify_all();
            // The stopping flag has no wake-up of its own: look at it every 20 ms.
            while (!m_probe.open && (m_cancel == nullptr || m_cancel->load() == 0))
                m_probe.changed.wait_for(lock, std::chrono::milliseconds(20));
            --m_probe.held;
            return WBEM_E_NOT_AVAILABLE;
        }

    private:
        GateProbe& m_probe;
        const std::atomic<uint32_t>* m_cancel;
    };

    GateProbe() { SetWmiProbe(this); }
    ~GateProbe() override { SetWmiProbe(nullptr); }
    int32_t CreateLocator(const std::atomic<uint32_t>* cancel, std::unique_ptr<IWmiLocator>& locator) override
    {
        locator = std::make_unique<Locator>(*this, cancel);
        return WBEM_S_NO_ERROR;
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = false;
    }
    int Connects(const std::string& address)
    {
        std::lock_guard<std::mutex> guard(lock);
        return connects["\\\\" + address + "\\root\\cimv2"];
    }
    int Held()
    {
        std::lock_guard<std::mutex> guard(lock);
        return held;
    }

    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int held = 0;
    int maxHeld = 0;
    std::map<std::string, int> connects;
};

uint32_t g_fakeNow = 0;
uint32_t FakeNow()
{
    return g_fakeNow;
}

class KaProbeTest : public KaADFixture {
protected:
    void TearDown() override
    {
        KaADFixture::TearDown();
        g_kaADNow = m_realClock;
        SetWmiProbe(nullptr);
    }
    // Probing enabled (interval 20 minutes, retry after 3), mappings time out after 45 minutes.
    void Make(const std::string& general, bool start)
    {
        KaADFixture::Make("<probing wmi-enabled=\"1\" interval=\"20\" init-retry-delay=\"3\"/>\r\n"
                          "<timeout enabled=\"1\" entry-timeout=\"45\"/>\r\n" + general,
                          "", start);
    }
    // The time of the address's pending user change (0 when none), which is then forgotten.
    uint32_t TakeChange(const std::string& address)
    {
        CUserIpMap& map = svc.m_userIpMap;
        std::lock_guard<CriticalSection> guard(map.m_lock);
        const uint32_t slot = map.m_chgTbl.Find(address.c_str());
        if (slot == 0)
            return 0;
        const CUserIpChgItem change = map.m_chgTbl.View(slot);
        uint32_t time = change.m_userDelete ? 1 : change.m_userTimestamp;
        map.m_chgTbl.Forget(address.c_str());
        return time;
    }
    void Store(const std::string& address, const std::string& user, uint32_t when, uint16_t flags)
    {
        uint32_t added = 0;
        std::string errors;
        ASSERT_EQ(svc.m_userIpMap.AddEntry(address.c_str(), user.c_str(), "", when, 2700, KA_OWNER_AD,
                                           &added, 0, errors, 0, flags, 1, nullptr),
                  0);
        TakeChange(address);
    }
    void Apply(const std::string& address, const std::string& name)
    {
        KaADProbeInfo info;
        info.m_address = address;
        EXPECT_EQ(KaADUpdateMapping(&info, name, 7), 0);
    }
    bool Logged(const std::string& text)
    {
        return WaitFor([&] { return dir.Log().find(text) != std::string::npos; });
    }
    size_t QueueLength()
    {
        std::lock_guard<CriticalSection> guard(m_ad->m_csProbing);
        return m_ad->m_probeQueue.size();
    }

    NullLink m_link;
    uint32_t (*m_realClock)() = g_kaADNow;
};

// ---- the WS-Management probe ------------------------------------------------------------------

class KaProbeWinRmTest : public KaProbeTest {
protected:
    void SetUp() override
    {
        KaProbeTest::SetUp();
        std::filesystem::create_directories(dir.Path() + "trust");
        dir.Write("trust/ca.pem", TestCerts::Shared().ca.cert);
    }
    WinRmSettings Settings(int port, const std::string& password = FakeWinRm::kPassword)
    {
        WinRmSettings s;
        s.port = port;
        s.user = std::string(FakeWinRm::kDomain) + "\\" + FakeWinRm::kUser;
        s.password = password;
        s.trustDir = dir.Path() + "trust";
        s.ntlm = NtlmNewInitiator;
        return s;
    }
    // Runs the probe of one address: the result and the name found.
    std::pair<int, std::string> Probe(const std::string& address)
    {
        KaADProbeInfo info;
        info.m_address = address;
        std::string name;
        int rc = KaADProbeWmi(&info, name, 9);
        return {rc, name};
    }
};

TEST_F(KaProbeWinRmTest, MachinesAnswerTheirLoggedOnUser)
{
    Make("", false);
    FakeWinRm fake({"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64", "127.0.0.65", "127.0.0.66"});
    ASSERT_TRUE(fake.Started());
    CWinRmProbe probe(Settings(fake.Port()));
    SetWmiProbe(&probe);
    struct Case {
        const char* address;
        std::vector<std::optional<std::string>> users;
        int rc;
        const char* name;
    } cases[] = {
        {"127.0.0.61", {"CORP\\Alice"}, 0, "corp\\alice"},
        // only the last two backslash parts remain; accented capitals are lowered too
        {"127.0.0.62", {"FOREST\\CORP\\\xC3\x89MILE"}, 0, "corp\\\xC3\xA9mile"},
        // the last string read wins; a null value is not a string (rows come through Pull)
        {"127.0.0.63", {"CORP\\first", "CORP\\second", std::nullopt}, 0, "corp\\second"},
        {"127.0.0.64", {std::nullopt}, -1, ""},  // nobody logged on
        {"127.0.0.65", {}, -1, ""},              // no row at all
        {"127.0.0.66", {"plain"}, 0, "plain"},
    };
    for (const Case& c : cases)
        fake.SetMachine(c.address, WinRmMachine{c.users, 0, ""});
    for (const Case& c : cases) {
        auto [rc, name] = Probe(c.address);
        EXPECT_EQ(rc, c.rc) << c.address;
        EXPECT_EQ(name, c.name) << c.address;
    }
    EXPECT_EQ(fake.AuthFailures(), 0);
    EXPECT_EQ(fake.NtlmSchemeRefusals(), 0);
    EXPECT_EQ(fake.Identifies(), 6);
    // NTLM inside Negotiate authenticates each probe's connection once, Pulls included.
    EXPECT_EQ(fake.Logons(), 6);
    EXPECT_GE(fake.Pulls(), 2);
    EXPECT_NE(dir.Log().find("tid 9: Wmi query found IP 127.0.0.61 with username corp\\alice."), std::string::npos);
}

// Every stage's failure is reachable and logged with its own line; none finds a user.
TEST_F(KaProbeWinRmTest, FailuresOfEachStageAreLogged)
{
    Make("", false);
    FakeWinRm fake({"127.0.0.71"});
    ASSERT_TRUE(fake.Started());
    fake.SetMachine("127.0.0.71", WinRmMachine{{"CORP\\alice"}, 0, "w:AccessDenied"});

    CWinRmProbe good(Settings(fake.Port()));
    SetWmiProbe(&good);
    EXPECT_EQ(Probe("127.0.0.71").first, -1);  // the query's fault
    EXPECT_TRUE(Logged("tid 9: ExecQuery ip 127.0.0.71 failed with error 0x80041003."));
    EXPECT_EQ(Probe("127.0.0.72").first, -1);  // nobody listens there
    EXPECT_TRUE(Logged("tid 9: Wmi connect to server 127.0.0.72 failed with error 0x800706ba"));
    EXPECT_EQ(Probe("127.0.0.71:1/x?").first, -1);  // never put into a URL
    EXPECT_TRUE(Logged("tid 9: Wmi connect to server 127.0.0.71:1/x? failed with error 0x8004100e"));

    fake.SetMachine("127.0.0.71", WinRmMachine{{"CORP\\alice"}, 0, ""});
    CWinRmProbe wrongPassword(Settings(fake.Port(), "not-the-password"));
    SetWmiProbe(&wrongPassword);
    EXPECT_EQ(Probe("127.0.0.71").first, -1);
    EXPECT_TRUE(Logged("tid 9: ExecQuery ip 127.0.0.71 failed with error 0x80070005."));
    EXPECT_GE(fake.AuthFailures(), 1);

    WinRmSettings noAccount = Settings(fake.Port());
    noAccount.user.clear();
    CWinRmProbe unauthenticated(noAccount);
    SetWmiProbe(&unauthenticated);
    EXPECT_EQ(Probe("127.0.0.71").first, -1);
    EXPECT_TRUE(Logged("tid 9: CoSetProxyBlanket ip 127.0.0.71 failed with error 0x80070005."));
}

// The probes' NTLM initiator answers the relay's own verifier: each account form the probes
// use logs on with the right password only.
TEST(ProbeNtlm, InitiatorAnswersAreVerifiedByTheNtlmPackage)
{
    CNtlmV2Package package("CORP", "WS1", "corp.test", "ws1.corp.test");
    package.AddUser("CORP", "svc-probe", "Probe-Pass1");
    package.AddUser("", "svc@corp.test", "Upn-Pass1");
    auto decode = [](const std::string& text) {
        std::vector<uint8_t> out;
        qrv_base64_decode_string(text, out);
        return out;
    };
    struct Case {
        const char* account;
        const char* password;
        uint32_t result;
    } cases[] = {
        {"CORP\\svc-probe", "Probe-Pass1", SEC_E_OK},
        {"corp\\SVC-PROBE", "Probe-Pass1", SEC_E_OK},  // names match without regard to case
        {"svc@corp.test", "Upn-Pass1", SEC_E_OK},
        {"CORP\\svc-probe", "probe-pass1", SEC_E_LOGON_DENIED},
        {"OTHER\\nobody", "Probe-Pass1", SEC_E_LOGON_DENIED},
    };
    for (const Case& c : cases) {
        auto initiator = NtlmNewInitiator(c.account, c.password);
        auto server = package.AcquireInbound();
        std::vector<uint8_t> negotiate = decode(initiator->NegotiateToken());
        uint8_t out[4096];
        size_t outLen = 0;
        ASSERT_EQ(server->Step(negotiate.data(), negotiate.size(), out, sizeof out, &outLen), SEC_I_CONTINUE_NEEDED);
        std::vector<uint8_t> auth = decode(initiator->AuthenticateToken(qrv_base64_encode_string(out, outLen)));
        ASSERT_FALSE(auth.empty()) << c.account;
        EXPECT_EQ(server->Step(auth.data(), auth.size(), out, sizeof out, &outLen), c.result) << c.account;
    }
    // Garbage, and a message that is no challenge, get no answer.
    auto initiator = NtlmNewInitiator("CORP\\svc-probe", "Probe-Pass1");
    (void)initiator->NegotiateToken();
    EXPECT_EQ(initiator->AuthenticateToken("not base64!"), "");
    EXPECT_EQ(initiator->AuthenticateToken(initiator->NegotiateToken()), "");
}

// Answers are outside input: Pulls that never end, an answer far beyond the announced envelope
// size, bytes that are no XML, a machine slower than the probe's deadline, and user names no
// mapping may carry each end the probe with a line that says why, having taken little.
TEST_F(KaProbeWinRmTest, MisbehavingMachinesEndTheProbe)
{
    Make("", false);
    FakeWinRm fake({"127.0.0.91", "127.0.0.92", "127.0.0.93", "127.0.0.94", "127.0.0.95", "127.0.0.96"});
    ASSERT_TRUE(fake.Started());
    WinRmMachine endless{{"CORP\\alice"}, 0, ""};
    endless.habit = WinRmHabit::EndlessPulls;
    WinRmMachine huge{{"CORP\\alice"}, 0, ""};
    huge.habit = WinRmHabit::Oversized;
    huge.oversizedBytes = size_t{64} << 20;
    WinRmMachine garbage{{"CORP\\alice"}, 0, ""};
    garbage.habit = WinRmHabit::Garbage;
    fake.SetMachine("127.0.0.91", endless);
    fake.SetMachine("127.0.0.92", huge);
    fake.SetMachine("127.0.0.93", garbage);
    fake.SetMachine("127.0.0.94", WinRmMachine{{"CORP\\alice"}, 30000, ""});
    fake.SetMachine("127.0.0.95", WinRmMachine{{"CORP\\al|ice"}, 0, ""});
    fake.SetMachine("127.0.0.96", WinRmMachine{{"CORP\\" + std::string(KA_PROBE_MAX_NAME, 'a')}, 0, ""});
    WinRmSettings settings = Settings(fake.Port());
    settings.probeDeadlineMs = 1500;
    CWinRmProbe probe(settings);
    SetWmiProbe(&probe);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe("127.0.0.91"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: Reading the answer of ip 127.0.0.91 failed with error 0x80041001: no end of the "
                       "enumeration after 16 Pulls"));
    EXPECT_EQ(fake.Pulls(), static_cast<int>(kWinRmMaxPulls));

    EXPECT_EQ(Probe("127.0.0.92"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: ExecQuery ip 127.0.0.92 failed with error 0x80041015."));
    EXPECT_TRUE(Logged("tid 9: The answer of ip 127.0.0.92 was refused: the answer is larger than the 512000 "
                       "bytes the request allows"));
    EXPECT_LT(fake.OversizedBytesSent(), size_t{8} << 20) << "the transfer ends at the envelope size";

    EXPECT_EQ(Probe("127.0.0.93"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: ExecQuery ip 127.0.0.93 failed with error 0x80041015."));
    EXPECT_TRUE(Logged("tid 9: The answer of ip 127.0.0.93 was refused: HTTP 200: the answer is not XML"));

    EXPECT_EQ(Probe("127.0.0.94"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: ExecQuery ip 127.0.0.94 failed with error 0x80043001."));
    fake.ReleaseDelays();

    for (const char* address : {"127.0.0.95", "127.0.0.96"}) {
        EXPECT_EQ(Probe(address), std::make_pair(-1, std::string())) << address;
        EXPECT_TRUE(Logged(std::string("tid 9: User name from ip ") + address + " refused")) << address;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A machine whose certificate does not chain to the trust folder is a failed probe with a
// warning naming it; only a configuration that switches verification off reaches it.
TEST_F(KaProbeWinRmTest, RefusedCertificateFailsTheProbeAndNamesTheMachine)
{
    Make("", false);
    FakeWinRm fake({"127.0.0.81"}, /*selfSignedCert=*/true);
    ASSERT_TRUE(fake.Started());
    fake.SetMachine("127.0.0.81", WinRmMachine{{"CORP\\mallory"}, 0, ""});
    CWinRmProbe verifying(Settings(fake.Port()));
    SetWmiProbe(&verifying);
    EXPECT_EQ(Probe("127.0.0.81"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: TLS certificate of the WinRM service at 127.0.0.81 refused: "));
    EXPECT_EQ(fake.TotalEnumerations(), 0);

    // A certificate of the trusted CA that names another address is refused as well.
    FakeWinRm misnamed({"127.0.0.82"}, false, 4, {"127.0.0.83"});
    ASSERT_TRUE(misnamed.Started());
    misnamed.SetMachine("127.0.0.82", WinRmMachine{{"CORP\\mallory"}, 0, ""});
    CWinRmProbe other(Settings(misnamed.Port()));
    SetWmiProbe(&other);
    EXPECT_EQ(Probe("127.0.0.82"), std::make_pair(-1, std::string()));
    EXPECT_TRUE(Logged("tid 9: TLS certificate of the WinRM service at 127.0.0.82 refused: "));
    EXPECT_EQ(misnamed.TotalEnumerations(), 0);

    WinRmSettings off = Settings(fake.Port());
    off.verifyPeer = false;
    CWinRmProbe trusting(off);
    SetWmiProbe(&trusting);
    EXPECT_EQ(Probe("127.0.0.81"), std::make_pair(0, std::string("corp\\mallory")));
}

// ---- applying the answer ----------------------------------------------------------------------

TEST_F(KaProbeTest, AnswerAddsRenamesOrDeletes)
{
    dir.Write("ignore_user_list.txt", "svc-backup\r\n");
    ASSERT_EQ(svc.LoadIgnoreUserFile(dir.File("ignore_user_list.txt")), 0);
    Make("", false);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    Store("10.4.0.3", "corp\\carol", now - 100, 0);
    Store("10.4.0.4", "corp\\dave", now - 100, KA_ENTRY_FLAG_PROBED);
    Store("10.4.0.5", "corp\\erin", now - 100, 0);
    Store("10.4.0.6", "corp\\frank", now - 100, 0);

    Apply("10.4.0.1", "corp\\alice");  // no mapping: a probed one is made
    Apply("10.4.0.2", "");             // no mapping, nobody: nothing
    Apply("10.4.0.3", "");             // never confirmed: the logs' mapping stays
    Apply("10.4.0.4", "");             // confirmed earlier: the user logged off
    Apply("10.4.0.5", "corp\\eve");    // another user now
    Apply("10.4.0.6", "corp\\svc-backup");  // an ignored user now

    EXPECT_EQ(UserOf("10.4.0.1"), "corp\\alice");
    EXPECT_EQ(UserOf("10.4.0.2"), "-");
    EXPECT_EQ(UserOf("10.4.0.3"), "corp\\carol");
    EXPECT_EQ(UserOf("10.4.0.4"), "-");
    EXPECT_EQ(UserOf("10.4.0.5"), "corp\\eve");
    EXPECT_EQ(UserOf("10.4.0.6"), "-");
    {
        std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
        EXPECT_EQ(Item("10.4.0.1")->m_flags & KA_ENTRY_FLAG_PROBED, KA_ENTRY_FLAG_PROBED);
        EXPECT_EQ(Item("10.4.0.1")->m_ownerType, static_cast<uint32_t>(KA_OWNER_AD));
        EXPECT_EQ(Item("10.4.0.3")->m_flags & KA_ENTRY_FLAG_PROBED, 0);
        EXPECT_EQ(Item("10.4.0.5")->m_flags & KA_ENTRY_FLAG_PROBED, KA_ENTRY_FLAG_PROBED);
    }
    // The firewalls learn every change: the new, renamed and deleted mappings (1: a delete).
    EXPECT_NE(TakeChange("10.4.0.1"), 0u);
    EXPECT_EQ(TakeChange("10.4.0.2"), 0u);
    EXPECT_EQ(TakeChange("10.4.0.3"), 0u);
    EXPECT_EQ(TakeChange("10.4.0.4"), 1u);
    EXPECT_GT(TakeChange("10.4.0.5"), 1u);
    EXPECT_EQ(TakeChange("10.4.0.6"), 1u);
}

// The same user found again is sent again only when the mapping would run out before the next
// periodical round (interval 20 minutes, time-out 45 minutes, 20 seconds of margin).
TEST_F(KaProbeTest, SameUserRefreshesOnlyNearExpiry)
{
    Make("", false);
    const uint32_t t0 = static_cast<uint32_t>(time(nullptr));
    g_kaADNow = FakeNow;
    Store("10.5.0.1", "corp\\alice", t0, KA_ENTRY_FLAG_PROBED);

    g_fakeNow = t0 + 60;
    Apply("10.5.0.1", "corp\\alice");
    EXPECT_EQ(TakeChange("10.5.0.1"), 0u) << "far from expiry: nothing visible";
    {
        std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
        EXPECT_EQ(Item("10.5.0.1")->m_timestamp, t0 + 60) << "the login time still moves";
        EXPECT_EQ(Item("10.5.0.1")->m_announceTime, t0);
    }

    g_fakeNow = t0 + 2700 - 1200 - 20 - 1;  // one second before the margin is reached
    Apply("10.5.0.1", "corp\\alice");
    EXPECT_EQ(TakeChange("10.5.0.1"), 0u);

    g_fakeNow = t0 + 2700 - 1200 - 20;  // expiry no later than the next round plus the margin
    Apply("10.5.0.1", "corp\\alice");
    EXPECT_EQ(TakeChange("10.5.0.1"), g_fakeNow);
    {
        std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
        EXPECT_EQ(Item("10.5.0.1")->m_announceTime, g_fakeNow);
    }
    // Renewed: the next probe a minute later is far from expiry again.
    g_fakeNow += 60;
    Apply("10.5.0.1", "corp\\alice");
    EXPECT_EQ(TakeChange("10.5.0.1"), 0u);
}

// ---- the probe jobs ---------------------------------------------------------------------------

// Only an initial probe that found nobody is made again after the retry delay; requested and
// periodical probes are made once.
TEST_F(KaProbeTest, OnlyInitialProbesAreRetried)
{
    GateProbe probe;
    probe.Open();
    Make("", true);
    m_ad->m_retryDelay = 1;
    // The round at start has nothing to probe; the next one is 20 minutes away.
    ASSERT_TRUE(Logged("Periodical probing: no IP to be probed"));

    KaADAddMapping("10.6.0.1", "alice", "CORP", 0, 0, 0);
    ASSERT_TRUE(Logged("Done probing IP 10.6.0.1"));
    EXPECT_EQ(probe.Connects("10.6.0.1"), 2);
    EXPECT_NE(dir.Log().find("Probing IP 10.6.0.1 failed. For initial probing, try again after 0 min"),
              std::string::npos);
    EXPECT_EQ(UserOf("10.6.0.1"), "corp\\alice") << "a probe that never found a user removes nothing";

    m_ad->ProbeIp("10.6.0.2");
    ASSERT_TRUE(Logged("Done probing IP 10.6.0.2"));
    EXPECT_EQ(probe.Connects("10.6.0.2"), 1);

    Store("10.6.0.3", "corp\\carol", static_cast<uint32_t>(time(nullptr)), KA_ENTRY_FLAG_PROBED);
    KaADPeriodicalProbing(m_ad);
    ASSERT_TRUE(Logged("Done probing IP 10.6.0.3"));
    EXPECT_EQ(probe.Connects("10.6.0.3"), 1);
    EXPECT_TRUE(WaitFor([&] { return UserOf("10.6.0.3") == "-"; })) << "confirmed earlier, nobody now";
    EXPECT_TRUE(WaitFor([&] { return QueueLength() == 0; }));
}

// 60 new mappings: 40 probes run, the 41st waits as next pending entry, and each ending probe
// starts the next until all are done.
TEST_F(KaProbeTest, AtMostFortyProbesRun)
{
    GateProbe probe;
    Make("", true);
    m_ad->m_retryDelay = 0;
    for (int i = 1; i <= 60; ++i)
        KaADAddMapping(("10.7.0." + std::to_string(i)).c_str(), ("user" + std::to_string(i)).c_str(), "CORP", 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return probe.Held() == 40; })) << probe.Held();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a 41st to start wrongly
    {
        std::lock_guard<CriticalSection> guard(m_ad->m_csProbing);
        EXPECT_EQ(m_ad->m_running, 40u);
        EXPECT_EQ(m_ad->m_probeQueue.size(), 60u);
        ASSERT_NE(m_ad->m_nextPending, nullptr);
        EXPECT_EQ(m_ad->m_nextPending->m_address, "10.7.0.41");
    }
    EXPECT_EQ(probe.Held(), 40);
    probe.Open();
    ASSERT_TRUE(WaitFor([&] { return QueueLength() == 0; })) << QueueLength();
    EXPECT_EQ(probe.maxHeld, 40);
    for (int i = 1; i <= 60; ++i)
        EXPECT_EQ(probe.Connects("10.7.0." + std::to_string(i)), 1) << i;
    std::lock_guard<CriticalSection> guard(m_ad->m_csProbing);
    EXPECT_EQ(m_ad->m_running, 0u);
    EXPECT_EQ(m_ad->m_nextPending, nullptr);
}

// A stop while probes are held in their connection and one waits out its retry delay ends
// them at once: every job sees the stopping flag.
TEST_F(KaProbeTest, StopEndsHeldAndWaitingProbes)
{
    GateProbe probe;
    Make("", true);
    m_ad->m_retryDelay = 3600;
    KaADAddMapping("10.8.0.1", "alice", "CORP", 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return probe.Held() == 1; }));
    probe.Open();
    ASSERT_TRUE(Logged("Probing IP 10.8.0.1 failed. For initial probing, try again after 60 min"));
    probe.Close();
    KaADAddMapping("10.8.0.2", "bob", "CORP", 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return probe.Held() == 1; }));
    m_ad->Stop();
    EXPECT_NE(dir.Log().find("Done probing IP 10.8.0.1"), std::string::npos);
    EXPECT_NE(dir.Log().find("Done probing IP 10.8.0.2"), std::string::npos);
    EXPECT_EQ(probe.Connects("10.8.0.1"), 1) << "the retry never ran";
}

// A probe that does not give up on the stop outlives the pool's own stop: the monitor's stop
// still waits for its worker, which uses the probe, its entry and the monitor.
TEST_F(KaProbeTest, StopWaitsForAProbeThatIgnoresTheStop)
{
    class Stubborn : public IWmiProbe {
    public:
        class Locator : public IWmiLocator {
        public:
            explicit Locator(Stubborn& probe) : m_probe(probe) {}
            int32_t ConnectServer(const std::string&, uint32_t, std::unique_ptr<IWmiServices>&) override
            {
                m_probe.entered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(4500));
                m_probe.left = true;
                return WBEM_E_NOT_AVAILABLE;
            }

        private:
            Stubborn& m_probe;
        };
        Stubborn() { SetWmiProbe(this); }
        ~Stubborn() override { SetWmiProbe(nullptr); }
        int32_t CreateLocator(const std::atomic<uint32_t>*, std::unique_ptr<IWmiLocator>& locator) override
        {
            locator = std::make_unique<Locator>(*this);
            return WBEM_S_NO_ERROR;
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> left{false};
    } probe;
    Make("", true);
    m_ad->m_poolDrainRounds = 0;
    KaADAddMapping("10.9.0.1", "alice", "CORP", 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return probe.entered.load(); }));
    m_ad->Stop();
    EXPECT_TRUE(probe.left.load()) << "the stop returned while a worker was inside its probe";
    EXPECT_NE(dir.Log().find("Done probing IP 10.9.0.1"), std::string::npos);
    EXPECT_EQ(QueueLength(), 0u) << "the job unlinked its entry";
}

}  // namespace
