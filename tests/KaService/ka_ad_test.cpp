// The Active Directory monitor in process: the add-mapping filters, the format table,
// "ADUserIPMap.txt", and the security-log reader over exported event logs on both paths.
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "KaService/Monitors/ActiveDirectory/KaADFormats.h"
#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/EventLog.h"
#include "common/platform/LastError.h"
#include "common/platform/NetSessions.h"
#include "common/platform/Registry.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaADFixture.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace kestrin;

namespace {

// Tests for the Active Directory monitor, run in process: the filters of KaADAddMapping, the
// security-log format table and its limit, loading "ADUserIPMap.txt" by age and encoding, the
// event-log reader on both the modern and the legacy path, reconnection, session passes and how
// Stop ends each thread. KaADFixture provides a temporary directory, Make to build the monitor
// from config fragments, and UserOf to read the mapping table. Events reach the monitor as XML
// exports under system/eventlog/<server>/Security.xml, and sessions as text files under
// system/netapi/sessions/<address>. StatusLink records the statuses the monitor posts, and
// CountingApi counts delivered events; because the monitor's threads run on their own, tests poll
// their results with WaitFor.
constexpr uint64_t kEpoch = 116444736000000000ull;

// The firewall link as the monitor posts to it: records every server status.
class StatusLink : public CDevLinkPost {
public:
    // The constructor installs this object as the global link and the destructor clears it, so the
    // global never outlives the fixture member it points to.
    StatusLink() { g_pDevLinkPost = this; }
    ~StatusLink() { g_pDevLinkPost = nullptr; }
    // AddRef followed by Release leaves the message's reference count as it was, so the message is
    // not kept.
    int SendUids(CMsgUids* msg) override
    {
        msg->AddRef();
        msg->Release();
        return 0;
    }
    // The lock is needed because monitor threads post statuses while the test thread reads them
    // through Saw.
    int SendServerStatus(CStrPairUpdate* pair) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            statuses.emplace_back(pair->m_first, pair->m_second);
        }
        pair->AddRef();
        pair->Release();
        return 0;
    }
    // Source statuses go into the same list as server statuses, so Saw matches either kind.
    int SendSourceStatus(CStrPairUpdate* pair) override { return SendServerStatus(pair); }
    int SendDomainMap(CStrPairUpdate* pair) override
    {
        pair->AddRef();
        pair->Release();
        return 0;
    }
    // Matches only the status text, never the server name, and is true if any status posted so far
    // matched.
    bool Saw(const std::string& status)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& s : statuses)
            if (s.second == status)
                return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> statuses;
};

// Counts the events the reader is handed, to show that nothing is read twice.
class CountingApi : public CFileEventLogApi {
public:
    // Counts only after a successful call, adding the number of events that call returned.
    bool EvtNext(EVT_HANDLE query, uint32_t count, EVT_HANDLE* events, uint32_t timeoutMs,
                 uint32_t& returned) override
    {
        bool ok = CFileEventLogApi::EvtNext(query, count, events, timeoutMs, returned);
        if (ok)
            delivered += returned;
        return ok;
    }
    // Atomic because the reader thread adds to it while the test thread loads it.
    std::atomic<uint32_t> delivered{0};
};

// A 4624 logon: user at 5, domain at 6, logon process at 9, address at 18.
EventRecord Logon(uint64_t id, const std::string& user, const std::string& address,
                  const std::string& process = "NtLmSsp", uint64_t keywords = EVT_KEYWORD_AUDIT_SUCCESS)
{
    EventRecord ev;
    ev.recordId = id;
    ev.eventId = 4624;
    ev.keywords = keywords;
    // The time is kEpoch plus the current Unix seconds times 10,000,000, for example 1,700,000,000
    // s gives kEpoch + 17,000,000,000,000,000, so each event carries the current time.
    ev.timeCreated = kEpoch + static_cast<uint64_t>(time(nullptr)) * 10000000ull;
    ev.data.assign(21, std::string("-"));
    ev.data[5] = user;
    ev.data[6] = "CORP";
    ev.data[9] = process;
    // When the address at 18 is "-", the reader takes this field instead, as the mapping for bob
    // in EventsBecomeMappings shows.
    ev.data[17] = "10.7.7.7";  // the field before the address
    ev.data[18] = address;
    return ev;
}

// A ticket event: user at 0, domain at 1, address at `at`.
EventRecord Ticket(uint64_t id, uint32_t eventId, const std::string& user, const std::string& address, size_t at)
{
    EventRecord ev;
    ev.recordId = id;
    ev.eventId = eventId;
    ev.keywords = EVT_KEYWORD_AUDIT_SUCCESS;
    ev.timeCreated = kEpoch + static_cast<uint64_t>(time(nullptr)) * 10000000ull;
    // Sized at + 2 so that index `at` exists with one filler field after it; the unused fields
    // hold "x".
    ev.data.assign(at + 2, std::string("x"));
    ev.data[0] = user;
    ev.data[1] = "CORP";
    ev.data[at] = address;
    return ev;
}

class KaADTest : public KaADFixture {
protected:
    // The event-log API is cleared after the base teardown, so m_countingApi, which is destroyed
    // with the fixture, is not left installed for the next test.
    void TearDown() override
    {
        KaADFixture::TearDown();
        SetEventLogApi(nullptr);
    }
    void Append(const std::string& server, const std::vector<EventRecord>& events)
    {
        std::filesystem::create_directories(dir.Path() + "system/eventlog/" + server);
        // The controller answers by its name and by its address (the legacy path opens that).
        std::error_code ec;
        std::filesystem::create_directory_symlink(server, dir.Path() + "system/eventlog/10.1.1.1", ec);
        std::ofstream out(dir.Path() + "system/eventlog/" + server + "/Security.xml", std::ios::app);
        for (const EventRecord& ev : events)
            out << FormatEventXml(ev);
    }
    static std::string Dc(const std::string& name, const std::string& type = "active-directory")
    {
        return "<server-settings>\r\n<server-entry name=\"" + name + "\" type=\"" + type +
               "\" address=\"10.1.1.1\"/>\r\n</server-settings>\r\n";
    }

    CountingApi m_countingApi;
    StatusLink m_link;
    FakeDcLocator m_locator;
};

}  // namespace

TEST_F(KaADTest, AddMappingFiltersAndStores)
{
    // entry-timeout 45 works in minutes: a login 46 × 60 s old is dropped and one 44 × 60 s old is
    // kept. The table shows stored users lowercased with the lowercased domain in front,
    // IPv4-mapped addresses stored as IPv4 and brackets removed.
    Make("<timeout enabled=\"1\" entry-timeout=\"45\"/>\r\n", "", false);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    struct Case {
        const char* address;
        const char* user;
        uint32_t loginTime;
        const char* lookup;  // address to look up
        const char* expect;  // stored user, "-" for dropped
    } cases[] = {
        {"10.0.0.1", "Alice", 0, "10.0.0.1", "corp\\alice"},
        {"::ffff:10.0.0.2", "bob", 0, "10.0.0.2", "corp\\bob"},
        {"[fe80::5]", "carol", 0, "fe80::5", "corp\\carol"},
        {"10.0.0.3", "ANONYMOUS logon", 0, "10.0.0.3", "-"},
        {"10.0.0.4", "LOCAL SERVICE", 0, "10.0.0.4", "-"},
        {"10.0.0.5", "", 0, "10.0.0.5", "-"},
        {"10.0.0.6", "pc01$", 0, "10.0.0.6", "-"},  // machine events are off
        {"10.0.0.7", "dave", now - 46 * 60, "10.0.0.7", "-"},  // already expired
        {"10.0.0.8", "erin", now - 44 * 60, "10.0.0.8", "corp\\erin"},
        {"127.0.0.1", "frank", 0, "127.0.0.1", "-"},
        {"::1", "frank", 0, "::1", "-"},
        {"[::1]", "frank", 0, "::1", "-"},
        {"[::]", "frank", 0, "::", "-"},
        {"::ffff:127.0.0.1", "frank", 0, "127.0.0.1", "-"},
        // Every written form of a loopback or unspecified address, IPv4-mapped ones too.
        {"127.0.0.2", "frank", 0, "127.0.0.2", "-"},
        {"127.255.255.254", "frank", 0, "127.255.255.254", "-"},
        {"0.0.0.0", "frank", 0, "0.0.0.0", "-"},
        {"::ffff:127.0.0.5", "frank", 0, "127.0.0.5", "-"},
        {"::FFFF:127.0.0.6", "frank", 0, "127.0.0.6", "-"},
        {"0:0:0:0:0:ffff:7f00:7", "frank", 0, "0:0:0:0:0:ffff:7f00:7", "-"},
        {"::ffff:0.0.0.0", "frank", 0, "0.0.0.0", "-"},
        {"0:0:0:0:0:0:0:1", "frank", 0, "0:0:0:0:0:0:0:1", "-"},
        {"::0", "frank", 0, "::0", "-"},
        {"[0::1]", "frank", 0, "0::1", "-"},
        {"128.0.0.1", "hank", 0, "128.0.0.1", "corp\\hank"},
        {"::2", "ivan", 0, "::2", "corp\\ivan"},
        {"host.example", "gina", 0, "host.example", "-"},
    };
    for (const Case& c : cases) {
        // The call returns 0 even when it drops the mapping, so a drop is only visible as "-" from
        // UserOf.
        EXPECT_EQ(KaADAddMapping(c.address, c.user, "CORP", c.loginTime, 0, 0), 0);
        EXPECT_EQ(UserOf(c.lookup), c.expect) << c.address << " " << c.user;
    }
}

TEST_F(KaADTest, FormatTableTakesCustomRowsUpToItsLimit)
{
    // A row whose eventid does not parse is skipped; it is logged as event id 0 under its
    // zero-based row number, here 9, after the nine repeated rows.
    std::string formats = "<custom-securitylog-formats>\r\n" +
                          Repeat("<format-entry eventid=\"50%d\" name=\"F%d\" user-offset=\"1\" "
                                 "domain-offset=\"2\" ip-offset=\"3\"/>",
                                 9) +
                          "<format-entry eventid=\"abc\" name=\"bad\" user-offset=\"1\" "
                          "domain-offset=\"2\" ip-offset=\"3\"/>\r\n"
                          "<format-entry eventid=\"4624\" name=\"mine\" user-offset=\"0\" "
                          "domain-offset=\"1\" ip-offset=\"2\"/>\r\n</custom-securitylog-formats>\r\n";
    Make("", formats, false);
    // The count is 8 built-in rows + 9 repeated rows + the "mine" row = 18.
    EXPECT_EQ(KaADFormats().size(), 18u);  // 8 built-in, 9 + 1 custom, "abc" skipped
    ASSERT_NE(KaADFindFormat(503), nullptr);
    // m_highestIndex is the largest of the three offsets 1, 2 and 3.
    EXPECT_EQ(KaADFindFormat(503)->m_highestIndex, 3u);
    // The custom 4624 row is stored, but a lookup returns the built-in row that comes earlier.
    EXPECT_EQ(KaADFindFormat(4624)->m_name, "LOGON_SUCCESS_W2008");  // the first row wins
    EXPECT_EQ(dir.Log().find("Invalid eventID 0 in custom log format 9") != std::string::npos, true);

    // Past 142 custom rows the rest is refused; a second initialisation starts afresh.
    g_pCfg->m_customLogFmtList.clear();
    // 150 rows with ids 6000 to 6149. Only 142 fit, and 8 + 142 fills the table to
    // KA_SECURITY_LOG_MAX_FORMATS.
    for (int i = 0; i < 150; ++i) {
        auto f = std::make_unique<kestrin::CConfigCustomLogFmt>();
        f->m_strEventId = std::to_string(6000 + i);
        g_pCfg->m_customLogFmtList.push_back(std::move(f));
    }
    EXPECT_EQ(KaADCompleteFormatTable(*g_pCfg), 142);
    EXPECT_EQ(KaADFormats().size(), KA_SECURITY_LOG_MAX_FORMATS);
    EXPECT_NE(dir.Log().find("Reaching max number of security log format 150. 8 buildin, 142 custom."),
              std::string::npos);
    // Rebuilding with no custom rows leaves only the 8 built-in ids in the query, so each build
    // starts from the built-in rows and does not add to the previous table.
    g_pCfg->m_customLogFmtList.clear();
    KaADCompleteFormatTable(*g_pCfg);
    EXPECT_EQ(KaADBuildEventQuery(),
              "*[System[(EventID=4624 or EventID=4768 or EventID=4769 or EventID=4770 or "
              "EventID=540 or EventID=672 or EventID=673 or EventID=674)]]");
}

TEST_F(KaADTest, DemoMapFileByAgeAndFormat)
{
    Make("", "", false);
    // Sets both the access time and the modification time `age` seconds in the past; 299 is loaded
    // and 301 is not.
    auto writeAged = [&](const std::string& bytes, int age) {
        dir.Write("ADUserIPMap.txt", bytes);
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age;
        utime(dir.File("ADUserIPMap.txt").c_str(), &t);
    };
    // Each line splits at its first space and takes the next word as the user, ignoring trailing
    // text. A line without a space is logged, and blank lines pass. Users are stored as written,
    // with no domain prefix.
    writeAged("10.2.0.1 alice\r\n10.2.0.2   bob  trailing text\n10.2.0.3\r\n\r\n", 299);
    KaADLoadDemoMap(m_ad);
    EXPECT_EQ(UserOf("10.2.0.1"), "alice");
    EXPECT_EQ(UserOf("10.2.0.2"), "bob");
    EXPECT_NE(dir.Log().find("Cannot find space in ip user mapping line 10.2.0.3"), std::string::npos);

    writeAged("10.2.0.4 carol\r\n", 301);
    KaADLoadDemoMap(m_ad);
    EXPECT_EQ(UserOf("10.2.0.4"), "-");
    // Four bytes that look like UTF-16 with no byte-order mark are rejected and logged.
    writeAged(std::string("1\0.\0", 4), 0);  // UTF-16
    KaADLoadDemoMap(m_ad);
    EXPECT_NE(dir.Log().find("Unsupported file format for ADUserIPMap.txt."), std::string::npos);
    // A UTF-8 byte-order mark is skipped before parsing.
    writeAged("\xEF\xBB\xBF" "10.2.0.5 dave\r\n", 0);
    KaADLoadDemoMap(m_ad);
    EXPECT_EQ(UserOf("10.2.0.5"), "dave");
}

// The same events give the same mappings on both reading paths.
class KaADReaderTest : public KaADTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KaADReaderTest, EventsBecomeMappings)
{
    // The registry DWORD is written before Make, so the monitor starts on the legacy path when the
    // parameter is true.
    if (GetParam()) {
        std::unique_ptr<RegKey> key;
        ASSERT_EQ(RegKey::Create("SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Config", key), 0u);
        ASSERT_EQ(key->SetDword("LegacyEventLog", 1), 0u);
    }
    // This event is appended before the monitor starts, so the first read must pick up events
    // already in the export.
    Append("dc1", {Logon(1, "old", "10.3.0.1")});
    Make("<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\"/>\r\n", Dc("dc1"), true);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.3.0.1") == "corp\\old"; }));
    EXPECT_TRUE(m_link.Saw("Connected"));

    // Record 10 is last in the batch, so once it is mapped the checks below can read the earlier
    // records.
    Append("dc1", {
                      Logon(2, "alice", "10.3.0.2"),
                      Logon(3, "bob", "-", "Kerberos"),              // address from the field before
                      Logon(4, "ANONYMOUS LOGON", "10.3.0.4"),
                      Logon(5, "carol", "10.3.0.5", "NtLmSsp", EVT_KEYWORD_AUDIT_FAILURE),
                      Ticket(6, 4768, "dave", "::ffff:10.3.0.6", 9),
                      Ticket(7, 4769, "erin", "10.3.0.7", 6),
                      Ticket(8, 540, "frank", "10.3.0.8", 13),       // not from an Exchange server
                      Ticket(9, 4634, "gina", "10.3.0.9", 6),        // not in the table
                      Logon(10, "last", "10.3.0.10"),
                  });
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.3.0.10") == "corp\\last"; }));
    EXPECT_EQ(UserOf("10.3.0.2"), "corp\\alice");
    EXPECT_EQ(UserOf("10.7.7.7"), "corp\\bob");
    EXPECT_EQ(UserOf("10.3.0.4"), "-");
    EXPECT_EQ(UserOf("10.3.0.5"), "-");
    EXPECT_EQ(UserOf("10.3.0.6"), "corp\\dave");
    EXPECT_EQ(UserOf("10.3.0.7"), "corp\\erin");
    EXPECT_EQ(UserOf("10.3.0.8"), "-");
    EXPECT_EQ(UserOf("10.3.0.9"), "-");
}

// A cleared or restored log numbers its events from below the last one read: both paths start
// over and read the new events, instead of waiting for record ids that never come.
TEST_P(KaADReaderTest, RecordIdsThatGoBackwardsStartTheReadingOver)
{
    // The same switch to the legacy path as in EventsBecomeMappings.
    if (GetParam()) {
        std::unique_ptr<RegKey> key;
        ASSERT_EQ(RegKey::Create("SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Config", key), 0u);
        ASSERT_EQ(key->SetDword("LegacyEventLog", 1), 0u);
    }
    // Record ids start at 1000, so the replaced export's id 1 lies below the last id read.
    Append("dc1", {Logon(1000, "before", "10.8.0.1"), Logon(1001, "last", "10.8.0.2")});
    Make("<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\"/>\r\n", Dc("dc1"), true);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.8.0.2") == "corp\\last"; }));

    // The export is replaced by the cleared log's first events.
    const std::string file = dir.Path() + "system/eventlog/dc1/Security.xml";
    // The file is written beside the export and renamed over it, so the reader never sees a
    // half-written file.
    std::ofstream(file + ".new") << FormatEventXml(Logon(1, "after", "10.8.0.3"));
    std::filesystem::rename(file + ".new", file);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.8.0.3") == "corp\\after"; }));
    // Record 2 mapped after the restart shows that reading continues forward from the new
    // position.
    Append("dc1", {Logon(2, "next", "10.8.0.4")});
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.8.0.4") == "corp\\next"; }));
}

// Test names end in Modern or Legacy, after the parameter.
INSTANTIATE_TEST_SUITE_P(Paths, KaADReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Modern"; });

TEST_F(KaADTest, ExchangeLogonsAndCustomFormats)
{
    // Record 540 from a server typed "exchange" is accepted here, unlike from dc1 in
    // EventsBecomeMappings. Custom event 7001 takes its address from field 4, matching Ticket's
    // `at`.
    Append("ex1", {Ticket(1, 540, "frank", "10.4.0.1", 13), Ticket(2, 7001, "gina", "10.4.0.2", 4)});
    Make("", Dc("ex1", "exchange") +
                 "<custom-securitylog-formats>\r\n<format-entry eventid=\"7001\" name=\"APP\" "
                 "user-offset=\"0\" domain-offset=\"1\" ip-offset=\"4\"/>\r\n</custom-securitylog-formats>\r\n",
         true);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.4.0.2") == "corp\\gina"; }));
    EXPECT_EQ(UserOf("10.4.0.1"), "corp\\frank");
}

TEST_F(KaADTest, ReconnectionResumesAfterTheBookmark)
{
    CountingApi& api = m_countingApi;
    // The counting API is installed before Make, so every call the reader makes passes through it.
    SetEventLogApi(&api);
    Append("dc1", {Logon(1, "a1", "10.5.0.1"), Logon(2, "a2", "10.5.0.2")});
    Make("", Dc("dc1"), true);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.5.0.2") == "corp\\a2"; }));

    // Scripts failing "Next" calls on dc1 with a channel-not-found error to force the reader to
    // reconnect.
    api.ScriptFailure("dc1", "Next", ERROR_EVT_CHANNEL_NOT_FOUND, 2);
    Append("dc1", {Logon(3, "a3", "10.5.0.3")});
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.5.0.3") == "corp\\a3"; }));
    EXPECT_NE(dir.Log().find("Read security log returns error 1 on server 10.1.1.1."), std::string::npos);
    EXPECT_NE(dir.Log().find("Re-connect succeeds on DC dc1"), std::string::npos);
    // Records 1 and 2 before the failure and record 3 after it make 3, so the reconnected reader
    // resumed past the bookmark.
    EXPECT_EQ(api.delivered.load(), 3u);  // nothing read twice
}

TEST_F(KaADTest, UnreachableControllerAndEmptyAddress)
{
    // dc9 has no export, which gives the RPC-unavailable session error. The empty address gives
    // the "Empty Address" status, and the syslog entry gets no client.
    Make("", "<server-settings>\r\n<server-entry name=\"dc9\" type=\"active-directory\" address=\"10.1.1.9\"/>\r\n"
             "<server-entry name=\"nowhere\" type=\"active-directory\" address=\"\"/>\r\n"
             "<server-entry name=\"sys\" type=\"syslog\" address=\"10.1.1.8\"/>\r\n</server-settings>\r\n",
         true);
    ASSERT_TRUE(WaitFor([&] { return m_link.Saw("Empty Address") &&
                                     m_link.Saw("Session Error (The RPC server is unavailable.)"); }));
    EXPECT_EQ(m_ad->m_clients.size(), 2u);  // no client for the syslog server
}

// The log names only the threads that run, and says why an export yields no events.
TEST_F(KaADTest, LogSaysWhatRunsAndWhyAnExportIsNotRead)
{
    std::filesystem::create_directories(dir.Path() + "system/eventlog/dc1");
    // The FF FE mark followed by "<Ev" in two-byte units marks the export as UTF-16, which the
    // reader logs and does not read.
    dir.Write("system/eventlog/dc1/Security.xml", std::string("\xFF\xFE<\0E\0v\0", 8));
    Make("<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\" session-enabled=\"1\"/>\r\n",
         Dc("dc1"), true);
    ASSERT_TRUE(WaitFor([&] {
        return dir.Log().find("Event export of server dc1 is UTF-16 text and is not read; export the log "
                              "as UTF-8: ") != std::string::npos;
    })) << dir.Log();
    ASSERT_TRUE(WaitFor([&] { return m_link.Saw("Session Error (The data is invalid.)"); }));
    const std::string log = dir.Log();
    EXPECT_NE(log.find("DC security log thread for server dc1(index 0) is started."), std::string::npos);
    EXPECT_NE(log.find("DC session query thread for server dc1(index 0) is started."), std::string::npos);
    // No combined line about session threads appears; each thread is named with its server and
    // index.
    EXPECT_EQ(log.find("session query threads"), std::string::npos);
}

TEST_F(KaADTest, StopWaitsForASecurityLogThreadThatMissesItsWait)
{
    CountingApi& api = m_countingApi;
    SetEventLogApi(&api);
    Append("dc1", {Logon(1, "held", "10.6.0.1")});
    // The reader's add-mapping step waits for the mapping table past the stop's wait.
    std::unique_lock<CriticalSection> table(svc.m_userIpMap.m_lock);
    Make("", Dc("dc1"), true);
    // Waiting for one delivered event shows the reader has reached the blocked step.
    ASSERT_TRUE(WaitFor([&] { return api.delivered.load() >= 1; }));

    std::atomic<bool> endedWhenStopReturned{false};
    // Stop runs on another thread because this thread must release the table lock later. The check
    // right after Stop records whether the reader had ended by the time Stop returned.
    auto stopper = Thread::Start([&] {
        m_ad->Stop();
        KaADClient* client = m_ad->m_clients.at(0);
        endedWhenStopReturned = !client->m_secLogThread || client->m_secLogThread->HasEnded();
    });
    ASSERT_NE(stopper, nullptr);
    // The timeout message shows Stop's own wait ran out while the reader was still blocked.
    const bool timedOut = WaitFor(
        [&] { return dir.Log().find("AD security log thread with server dc1 stopped timeout!") != std::string::npos; },
        60000);
    // Releasing the lock lets the reader finish its mapping, after which Stop can return and the
    // stopper thread can be joined.
    table.unlock();
    stopper->Join(INFINITE);
    ASSERT_TRUE(timedOut) << dir.Log();
    EXPECT_TRUE(endedWhenStopReturned) << "Stop returned while the security-log thread still ran";
    EXPECT_EQ(UserOf("10.6.0.1"), "corp\\held");  // its last read was finished, not cut off
}

// One session pass walks every session of the server through repeated calls with the resume
// handle; null sessions and host-name clients become no mapping; names are cut between
// characters.
TEST_F(KaADTest, SessionPassMapsEverySessionWithAUser)
{
    Make("", "", false);
    // 127 bytes is the longest name: a two-byte character straddling byte 127 is left out whole.
    const std::string longUser = std::string(126, 'u') + "\xC3\xA9" + "tail";
    std::filesystem::create_directories(dir.Path() + "system/netapi/sessions");
    // Each line holds the client, the user and two numbers separated by tabs. The leading
    // backslashes are optional and CRLF endings are accepted.
    dir.Write("system/netapi/sessions/10.1.1.1",
              "\\\\10.0.1.1\talice\t5\t1\n"
              "\\\\10.0.1.2\t\t5\t1\n"          // null session
              "host.example\tbob\t5\t1\n"          // host name: not an address
              "\\\\10.0.1.4\tcarol\t5\t1\r\n"
              "10.0.1.5\tdave\t5\t1\n"
              "\\\\10.0.1.6\t" + longUser + "\t5\t1\n"
              "\\\\10.0.1.7\terin\t5\t1\n");
    KaADClient client;
    client.m_name = "dc1";
    client.m_address = "10.1.1.1";
    // The client's NetBIOS domain gives the lowercased "corp\" prefix of every stored user.
    client.m_netbiosDomain = "CORP";
    EXPECT_EQ(KaADQuerySessions(&client), 0);
    struct Case {
        const char* address;
        std::string user;
    } cases[] = {
        {"10.0.1.1", "corp\\alice"}, {"10.0.1.2", "-"},          {"10.0.1.4", "corp\\carol"},
        {"10.0.1.5", "corp\\dave"},  {"10.0.1.6", "corp\\" + std::string(126, 'u')},
        {"10.0.1.7", "corp\\erin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserOf(c.address), c.user) << c.address;
    EXPECT_EQ(UserOf("host.example"), "-");
}

// Scripted failures: an enumeration error is logged with its message and ends the pass; a call
// that reports entries without a buffer is logged and walks nothing.
TEST_F(KaADTest, SessionPassFailures)
{
    Make("", "", false);
    std::filesystem::create_directories(dir.Path() + "system/netapi/sessions");
    // "error=5" scripts an enumeration error, and "null-buffer=4" a call that reports 4 entries
    // without a buffer, which is logged as an access violation.
    dir.Write("system/netapi/sessions/10.2.2.2", "error=5\n");
    dir.Write("system/netapi/sessions/10.3.3.3", "null-buffer=4\n");
    KaADClient client;
    client.m_name = "dc2";
    client.m_address = "10.2.2.2";
    EXPECT_EQ(KaADQuerySessions(&client), 0);
    client.m_name = "dc3";
    client.m_address = "10.3.3.3";
    EXPECT_EQ(KaADQuerySessions(&client), 0);
    client.m_name = "dc4";
    // The address is checked before it is used as a file name, so this pass fails with an error
    // log.
    client.m_address = "../../etc";  // never read outside the folder
    // The pass returns 0 in all three failure cases; the failures show only in the log.
    EXPECT_EQ(KaADQuerySessions(&client), 0);
    const std::string log = dir.Log();
    EXPECT_NE(log.find("Query session for DC dc2 error - "), std::string::npos) << log;
    EXPECT_NE(log.find("Poll DC access violation"), std::string::npos) << log;
    EXPECT_NE(log.find("Query session for DC dc4 error - "), std::string::npos) << log;
}

// The session thread of a started monitor runs its first pass at once and ends on stop.
TEST_F(KaADTest, SessionThreadMapsAtStartAndStops)
{
    std::filesystem::create_directories(dir.Path() + "system/netapi/sessions");
    // The file is named by the controller address given by Dc.
    dir.Write("system/netapi/sessions/10.1.1.1", "\\\\10.0.2.1\tfrank\t1\t1\n");
    // The domain comes from the authentication entry. The 3600 interval means only the first pass
    // runs before Stop.
    Make("<authentication netbiosdomain=\"CORP\"/>\r\n"
         "<server-monitor security-log-enabled=\"0\" session-enabled=\"1\" session-interval=\"3600\"/>\r\n",
         Dc("dc1"), true);
    ASSERT_TRUE(WaitFor([&] { return UserOf("10.0.2.1") == "corp\\frank"; })) << dir.Log();
    // Monitored for sessions only: the pass reports the controller's state.
    EXPECT_TRUE(WaitFor([&] { return m_link.Saw("Connected"); }));
    m_ad->Stop();
    EXPECT_NE(dir.Log().find("Session query thread for DC dc1 is stopped."), std::string::npos);
    EXPECT_NE(dir.Log().find("AD session query thread with server dc1 exited."), std::string::npos);
}

// A monitor whose timer's stop event could not be made starts no timer thread (it would wait on
// nothing and could never be stopped).
TEST_F(KaADTest, NoTimerWithoutItsStopEvent)
{
    Make("", "", false);
    // With the stop event removed, Start still returns 0 but leaves m_timerThread null and logs
    // why.
    m_ad->m_evTimerStop.reset();
    EXPECT_EQ(m_ad->Start(), 0);
    EXPECT_EQ(m_ad->m_timerThread, nullptr);
    EXPECT_NE(dir.Log().find("AD Timer thread not started: it has no stop event."), std::string::npos);
    m_ad->Stop();
}

// An empty or zero interval takes the default; a zero wait would run passes back to back.
TEST_F(KaADTest, EmptyOrZeroIntervalsTakeTheDefault)
{
    std::filesystem::create_directories(dir.Path() + "system/netapi/sessions");
    // Error 13 makes every pass fail and log the same line, so counting those lines counts passes.
    dir.Write("system/netapi/sessions/10.1.1.1", "error=13\n");
    Make("<server-monitor security-log-enabled=\"0\" session-enabled=\"1\" session-interval=\"0\" "
         "security-log-interval=\"\"/>\r\n",
         Dc("dc1"), true);
    ASSERT_EQ(m_ad->m_clients.size(), 1u);
    // A session interval of 0 becomes 10000 and an empty security-log interval becomes 1000.
    EXPECT_EQ(m_ad->m_clients[0]->m_sessionInterval, 10000u);
    EXPECT_EQ(m_ad->m_clients[0]->m_secLogInterval, 1000u);
    ASSERT_TRUE(WaitFor([&] { return dir.Log().find("Query session for DC dc1 error") != std::string::npos; }));
    // The 300 ms pause would let a zero-wait loop log the error more than once before Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_ad->Stop();
    const std::string log = dir.Log();
    size_t passes = 0;
    for (size_t at = log.find("Query session for DC dc1 error"); at != std::string::npos;
         at = log.find("Query session for DC dc1 error", at + 1))
        ++passes;
    EXPECT_EQ(passes, 1u);
    // The failing controller's state reached the console.
    EXPECT_TRUE(m_link.Saw("Connecting (The data is invalid.)"));
}

// A stop during a pass over many sessions is seen between two calls of the enumeration.
TEST_F(KaADTest, StopDuringALongSessionPassEndsIt)
{
    // A controller with a million sessions, three a call.
    class ManySessions : public INetSessions {
    public:
        uint32_t NetSessionEnum(const std::string&, SessionBuffer& out, uint32_t& resume) override
        {
            out = SessionBuffer{};
            out.present = true;
            for (int i = 0; i < 3; ++i) {
                const uint32_t n = resume * 3 + static_cast<uint32_t>(i);
                out.entries.push_back({"\\\\10." + std::to_string(20 + n / 62500) + "." +
                                           std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1),
                                       "user" + std::to_string(n), 1, 1});
            }
            out.entriesRead = 3;
            calls.fetch_add(1);
            // ERROR_MORE_DATA continues until resume reaches 333333, about a million sessions in
            // total.
            return ++resume < 333333 ? ERROR_MORE_DATA : NERR_Success;
        }
        std::atomic<uint32_t> calls{0};
    } sessions;
    // Installed before Make so the session thread enumerates through the fake. It is removed after
    // Stop, while `sessions` is still alive.
    SetNetSessions(&sessions);
    Make("<authentication netbiosdomain=\"CORP\"/>\r\n"
         "<server-monitor security-log-enabled=\"0\" session-enabled=\"1\" session-interval=\"3600\"/>\r\n",
         Dc("dc1"), true);
    // More than 10 calls means the pass is in the middle of its enumeration when Stop is called.
    ASSERT_TRUE(WaitFor([&] { return sessions.calls.load() > 10; }));
    const auto start = std::chrono::steady_clock::now();
    m_ad->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    SetNetSessions(nullptr);
    EXPECT_LT(took, std::chrono::seconds(3));
    const std::string log = dir.Log();
    EXPECT_NE(log.find("Session query for DC dc1 is stopped after "), std::string::npos);
    EXPECT_EQ(log.find("AD session query thread with server dc1 stopped timeout!"), std::string::npos);
    // Fewer calls than the full 333333 shows that the pass was cut short rather than finished.
    EXPECT_LT(sessions.calls.load(), 333333u);
}
