// The eDirectory monitor in process: entries into mappings and the user map, removals from the
// console racing the clients, the expiry through the change table, the countdown, and the
// reading of directory entries.
#include "KaService/MappingTable/UserIpMap.h"
#include "KaService/Monitors/EDirectory/KaEdir.h"
#include "KaService/Monitors/EDirectory/KaEdirClient.h"
#include "KaService/Monitors/EDirectory/KaEdirEntry.h"
#include "common/config/PasswordProtect.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaConfigFixture.h"
#include "tests/KaService/support/UidTestDoubles.h"
#include "tests/peers/ScriptedLdap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace kestrin;

namespace {

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t v[6] = {'1', '#', a, b, c, d};
    uint32_t out = 0;
    KaEdirDecodeNetworkAddress(v, sizeof v, &out);
    return out;
}

const char kTimeout45[] = "<timeout enabled=\"1\" entry-timeout=\"45\"/>\r\n";

class KaEdirTest : public KaConfigFixture {
protected:
    void SetUp() override
    {
        KaConfigFixture::SetUp();
        // Update messages are made with a statistics record.
        ASSERT_EQ(svc.m_userIpMap.Init("", "", "", &m_stats, 65536), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            printf("%s\n", dir.Log().c_str());
        if (m_edir != nullptr) {
            m_edir->Stop();
            m_edir->Cleanup();
            delete m_edir;
            g_pEdir = nullptr;
        }
        svc.m_userIpMap.Cleanup();
        KaConfigFixture::TearDown();
    }
    // Loads the configuration (general settings and further sections) and makes the monitor.
    void Make(const std::string& general, const std::string& sections = "", bool start = false)
    {
        ASSERT_EQ(Load(Doc("<general-settings>\r\n" + general + "</general-settings>\r\n" + sections)), 0);
        m_edir = CKaEdir::CreateInstance();
        ASSERT_NE(m_edir, nullptr);
        ASSERT_EQ(m_edir->Init(), 0);
        g_pEdir = m_edir;  // as the service sets it: the mapping table reports removals to it
        if (start) {
            ASSERT_EQ(m_edir->Start(), 0);
        }
    }
    int Add(std::string name, const std::vector<uint32_t>& addrs, const char* time = "20240131235959Z")
    {
        return KaEdirAddUser(m_edir, addrs, name, time, 0, 1);
    }
    // address -> (user, owner) of every mapping of the user table.
    std::map<std::string, std::pair<std::string, uint32_t>> Table()
    {
        std::map<std::string, std::pair<std::string, uint32_t>> out;
        std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
        for (qrv_cache_node* n = svc.m_userIpMap.m_cache->m_oldest; n; n = n->m_newer) {
            auto* item = static_cast<CUserIpItem*>(n->m_value);
            out[item->Address()] = {item->Name(), item->m_ownerType};
        }
        return out;
    }
    std::vector<uint32_t> Record(const std::string& name)
    {
        std::lock_guard<CriticalSection> guard(m_edir->m_lock);
        const KaEdirUserItem* item = m_edir->m_users.Find(name);
        return item ? item->m_addrs : std::vector<uint32_t>{99};
    }
    // Runs change passes until nothing is pending; every entry posted, in order.
    std::vector<UidEntry> Drain(int maxPasses = 100000)
    {
        std::vector<UidEntry> out;
        for (uint32_t pass = 0; pass < static_cast<uint32_t>(maxPasses); ++pass) {
            svc.m_userIpMap.ProcessChangeTables(pass);
            std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
            if (svc.m_userIpMap.m_chgTbl.Count() == 0 && svc.m_userIpMap.m_pendingMsg == nullptr)
                break;
        }
        std::lock_guard<std::mutex> guard(m_link.lock);
        for (const UidMessage& m : m_link.messages) {
            EXPECT_LE(m.entries.size(), 31u);
            out.insert(out.end(), m.entries.begin(), m.entries.end());
        }
        m_link.messages.clear();
        return out;
    }

    // Starts the monitor with one server, "edir1" on 127.0.0.1 at port, searched every second.
    void StartOne(bool ssl, uint16_t port)
    {
        std::string enc = "Bind-Pass1";
        ASSERT_EQ(EncryptPassword(enc), 0);
        Make(std::string(kTimeout45) + "<server-monitor edir-interval=\"1\"/>\r\n" +
                 "<edirectory base-dn=\"o=corp\" bind-dn=\"cn=svc,o=corp\" bind-password=\"" + enc +
                 "\" use-ssl=\"" + (ssl ? "1" : "0") + "\"/>\r\n",
             "<server-settings>\r\n<server-entry name=\"edir1\" type=\"edirectory\" address=\"127.0.0.1\" port=\"" +
                 std::to_string(port) + "\"/>\r\n</server-settings>\r\n",
             true);
    }

    qrv_alloc_stats m_stats{};
    CKaEdir* m_edir = nullptr;
    RecordingDevLink m_link;
};

TEST_F(KaEdirTest, EntriesBecomeMappingsAndAddressesThatLeaveAreDeleted)
{
    Make(kTimeout45, "<include-exclude-settings>\r\n"
                     "<net-entry name=\"out\" include=\"0\" address=\"10.9.0.0/16\"/>\r\n"
                     "<net-entry name=\"in\" include=\"1\" address=\"10.0.0.0/8\"/>\r\n"
                     "</include-exclude-settings>\r\n");
    const uint32_t a1 = Ip(10, 0, 0, 1), a2 = Ip(10, 0, 0, 2), a3 = Ip(10, 0, 0, 3), a4 = Ip(10, 0, 0, 4);
    ASSERT_EQ(Add("CORP\\Ann", {a1, a2, a3}), 0);
    Drain();
    // A2 and A4 in the new entry: A1 and A3 go with their addresses, A2 stays, A4 comes.
    ASSERT_EQ(Add("corp\\ann", {a2, a4}), 0);
    EXPECT_EQ(Record("corp\\ann"), (std::vector<uint32_t>{a2, a4}));
    auto table = Table();
    EXPECT_EQ(table.count("10.0.0.1") + table.count("10.0.0.3"), 0u);
    EXPECT_EQ(table["10.0.0.2"], std::make_pair(std::string("corp\\ann"), uint32_t(KA_OWNER_EDIR)));
    EXPECT_EQ(table["10.0.0.4"].first, "corp\\ann");
    std::set<std::string> deleted, added;
    for (const UidEntry& e : Drain())
        (e.list == "del_list" ? deleted : added).insert(e.ip);
    EXPECT_EQ(deleted, (std::set<std::string>{"10.0.0.1", "10.0.0.3"}));
    // A2 is announced again with the entry's time; A4 is new.
    EXPECT_EQ(added, (std::set<std::string>{"10.0.0.2", "10.0.0.4"}));

    // An older entry (a replica that lags) changes no record and maps none of its addresses:
    // the record would not hold them, so the user's logout could never delete them.
    ASSERT_EQ(Add("corp\\ann", {Ip(10, 0, 0, 5), Ip(10, 9, 0, 1)}, "20240101000000Z"), 0);
    EXPECT_EQ(Record("corp\\ann"), (std::vector<uint32_t>{a2, a4}));
    EXPECT_EQ(Table().count("10.0.0.5"), 0u);
    EXPECT_EQ(Table().count("10.9.0.1"), 0u);

    // The attributes went away: every mapping of the user goes, the record stays empty; a name
    // without a record gets none.
    ASSERT_EQ(Add("corp\\ann", {}, "20240201000000Z"), 0);
    EXPECT_TRUE(Record("corp\\ann").empty());
    EXPECT_EQ(Table().count("10.0.0.2") + Table().count("10.0.0.4"), 0u);
    ASSERT_EQ(Add("corp\\bob", {}), 0);
    EXPECT_EQ(Record("corp\\bob"), std::vector<uint32_t>{99});

    // Refused entries: malformed and impossible login times, a 14-character time read to the
    // minute.
    EXPECT_EQ(Add("corp\\cat", {Ip(10, 0, 1, 1)}, "2024013123"), -1);
    EXPECT_EQ(Add("corp\\cat", {Ip(10, 0, 1, 1)}, "20241301000000Z"), -1);
    EXPECT_EQ(Add("corp\\cat", {Ip(10, 0, 1, 1)}, "20240131235959"), 0);
    std::lock_guard<CriticalSection> guard(m_edir->m_lock);
    EXPECT_EQ(m_edir->m_users.Find("corp\\cat")->m_loginTime, 1706745540u);
}

// A newer entry, then an older one from a lagging replica with another address, then the
// logout (an entry without addresses): no mapping of the user is left.
TEST_F(KaEdirTest, LaggingReplicaLeavesNoMappingAfterLogout)
{
    Make(kTimeout45);
    ASSERT_EQ(Add("corp\\fay", {Ip(10, 3, 0, 1)}, "20240301120000Z"), 0);
    ASSERT_EQ(Add("corp\\fay", {Ip(10, 3, 0, 2)}, "20240301110000Z"), 0);
    ASSERT_EQ(Add("corp\\fay", {}, "20240301130000Z"), 0);
    auto table = Table();
    EXPECT_EQ(table.count("10.3.0.1"), 0u);
    EXPECT_EQ(table.count("10.3.0.2"), 0u) << "the older entry's address outlived the logout";
    EXPECT_TRUE(Record("corp\\fay").empty());
}

TEST_F(KaEdirTest, ConsoleClearLeavesTheRecordAndNeverBlocksAClient)
{
    Make(kTimeout45);
    const uint32_t a = Ip(10, 1, 0, 1), b = Ip(10, 1, 0, 2);
    ASSERT_EQ(Add("corp\\dan", {a, b}), 0);
    std::string errors;
    // The console's clear user_ip deletes with notification: the record loses the address.
    ASSERT_EQ(svc.m_userIpMap.AddDelEntry("10.1.0.1", "corp\\dan", KA_OWNER_NONE, errors, 1, 1), 0);
    EXPECT_EQ(Record("corp\\dan"), std::vector<uint32_t>{b});
    // IPv6 and unknown names change nothing.
    m_edir->RemoveUser("::1", "corp\\dan");
    m_edir->RemoveUser("10.1.0.2", "corp\\eve");
    EXPECT_EQ(Record("corp\\dan"), std::vector<uint32_t>{b});

    // A client storing entries while the console clears the same mappings: the monitor's lock
    // and the table's lock are taken in one order only, so both sides always finish.
    auto done = std::async(std::launch::async, [&] {
        std::thread client([&] {
            for (int i = 0; i < 3000; ++i)
                Add("corp\\dan", {a, b}, i % 2 ? "20240301000000Z" : "20240301000001Z");
        });
        std::string errs;
        for (int i = 0; i < 3000; ++i)
            svc.m_userIpMap.AddDelEntry(i % 2 ? "10.1.0.1" : "10.1.0.2", "corp\\dan", KA_OWNER_NONE, errs, 1, 1);
        client.join();
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the client and the console's clear block each other";
        std::_Exit(1);
    }
    // Every address the record holds has its mapping unless the console removed it last:
    // an entry stored again makes both agree.
    // The race decides in which order the record holds the two addresses; only which it holds counts.
    ASSERT_EQ(Add("corp\\dan", {a, b}, "20240401000000Z"), 0);
    EXPECT_THAT(Record("corp\\dan"), testing::UnorderedElementsAre(a, b));
    EXPECT_EQ(Table().count("10.1.0.1") + Table().count("10.1.0.2"), 2u);
}

TEST_F(KaEdirTest, ExpiryDeletesThroughTheChangeTableWithAddresses)
{
    Make(kTimeout45);
    // 100 users of the monitor, one mapping of another owner.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Add("corp\\u" + std::to_string(i), {Ip(10, 2, 0, static_cast<uint8_t>(i + 1))}), 0);
    std::string errors;
    ASSERT_EQ(svc.m_userIpMap.AddEntry("10.3.0.1", "corp\\xml", "", 0, 0, KA_OWNER_XMLAPI, nullptr, 0, errors,
                                       0, 0, 1, nullptr),
              0);
    Drain();

    // A client that connected again meanwhile: nothing expires.
    KaEdirClientConnected(m_edir);
    ASSERT_EQ(KaEdirExpireDisconnected(m_edir), 0);
    EXPECT_EQ(Table().size(), 101u);
    KaEdirClientDisconnected(m_edir);
    EXPECT_EQ(m_edir->m_allDisconnected.load(), 1);

    // The firewall link's queue is full for the first passes: the deletions wait in the change
    // table and every one arrives, with its address, in messages of at most 31 entries.
    m_link.refuse = 5;
    ASSERT_EQ(KaEdirExpireDisconnected(m_edir), 0);
    EXPECT_EQ(m_edir->m_allDisconnected.load(), 0);
    auto table = Table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "10.3.0.1");
    EXPECT_EQ(Record("corp\\u0"), std::vector<uint32_t>{99});
    std::set<std::string> deleted;
    for (const UidEntry& e : Drain()) {
        EXPECT_EQ(e.list, "del_list");
        EXPECT_EQ(e.user, "corp\\u" + std::to_string(std::stoi(e.ip.substr(7)) - 1));
        deleted.insert(e.ip);
    }
    EXPECT_EQ(deleted.size(), 100u);
    EXPECT_EQ(m_link.refuse.load(), 0);
}

TEST(KaEdirCountdown, ExpiresOnTheLastTickOfAnUnbrokenRun)
{
    struct Case {
        uint32_t length;
        std::vector<bool> flags;
        std::vector<bool> expiries;
    };
    const Case cases[] = {
        {3, {true, true, true, true, true, true}, {false, false, true, false, false, true}},
        // A client that connects before the end starts the count again.
        {3, {true, true, false, true, true, true}, {false, false, false, false, false, true}},
        {1, {true, false, true}, {true, false, true}},
        // A disabled time-out never expires.
        {0, {true, true, true, true}, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        uint32_t counter = c.length;
        for (size_t i = 0; i < c.flags.size(); ++i)
            EXPECT_EQ(KaEdirCountdownTick(counter, c.length, c.flags[i]), c.expiries[i])
                << "length " << c.length << " tick " << i;
    }
}

TEST_F(KaEdirTest, CountdownLengthFollowsTheEntryTimeout)
{
    Make(kTimeout45);
    EXPECT_EQ(m_edir->m_countdownTicks, 13500u);
    m_edir->Cleanup();
    delete m_edir;
    m_edir = nullptr;
    g_pEdir = nullptr;
    Make("<timeout enabled=\"0\" entry-timeout=\"45\"/>\r\n");
    EXPECT_EQ(m_edir->m_countdownTicks, 0u);
}

qrv_ldap_mem_entry Entry(std::vector<qrv_ldap_mem_attr> attrs)
{
    return qrv_ldap_mem_entry{"cn=x,ou=Users,o=corp", std::move(attrs)};
}

TEST(KaEdirReadEntry, TakesEachValueAndSkipsOnlyTheBadEntry)
{
    KaEdirSettings s;
    s.m_nameAttr = "uniqueID";
    s.m_addrAttr = "networkAddress";
    s.m_timeAttr = "loginTime";
    s.m_domainPrefix = "CORP";
    const std::string t9("9#\1\x85\x0a\x01\x02\x03", 8), t1("1#\x0a\x01\x02\x04", 6), t8("8#\1\x85\x0a\x01\x02\x05", 8);
    const std::string zero("1#\0\0\0\0", 6), other("6#\x0a\x01\x02\x03\x04\x05", 8), shortValue("9#\1", 3);
    const std::string tcp6("11#\1\x85\x20\x01\x0d\xb8", 9), url("13#ldap://10.1.2.9", 18);
    struct Case {
        qrv_ldap_mem_entry entry;
        int result;
        std::vector<std::string> addrs;
        std::string name, time, modify;
    };
    const Case cases[] = {
        {Entry({{"NETWORKADDRESS", {t9, t1, tcp6, t8, zero, other, url, shortValue, t9}},
                {"logintime", {"20240131235959Z"}},
                {"UniqueId", {"Ann", "second"}},
                {"modifyTimestamp", {"20240131235959Z"}}}),
         0, {"10.1.2.3", "10.1.2.4", "10.1.2.5"}, "CORP\\Ann", "20240131235959Z", "20240131235959Z"},
        // Without a login time the entry is read but not handed on; a modifyTimestamp that makes
        // no search bound is not kept.
        {Entry({{"uniqueID", {"bob"}}, {"modifyTimestamp", {"20241399999999Z"}}}), 0, {}, "CORP\\bob", "", ""},
        // Two login times, or two modification times: the entry is skipped.
        {Entry({{"uniqueID", {"cat"}}, {"loginTime", {"20240131235959Z", "20240131235958Z"}}}), -1, {}, "", "", ""},
        {Entry({{"uniqueID", {"dan"}}, {"loginTime", {"20240131235959Z"}}, {"modifyTimestamp", {"a", "b"}}}), -1,
         {}, "", "", ""},
    };
    for (const Case& c : cases) {
        qrv_ldap_entry view;
        qrv_ldap_mem_entry_view(c.entry, &view);
        KaEdirEntryValues v;
        ASSERT_EQ(KaEdirReadEntry(s, &view, 0, 0, "edir1", &v), c.result);
        if (c.result != 0)
            continue;
        std::vector<std::string> addrs;
        for (uint32_t a : v.m_addrs)
            addrs.push_back(KaEdirFormatAddress(a));
        EXPECT_EQ(addrs, c.addrs);
        EXPECT_EQ(v.m_name, c.name);
        EXPECT_EQ(v.m_loginTime, c.time);
        EXPECT_EQ(v.m_modifyTime, c.modify);
    }
}

TEST_F(KaEdirTest, PortZeroEmptyOrTextTakesTheDefaultOfTheConnectionKind)
{
    Make(kTimeout45);
    for (const char* port : {"0", "", "abc", "70000", "-5"}) {
        CConfigServer server;
        server.m_strName = "edir1";
        server.m_strAddress = "127.0.0.1";
        server.m_strPort = port;
        KaEdirClient client;
        client.m_settings = &m_edir->m_settings;
        ASSERT_EQ(KaEdirLdapInit(&client, server), 0);
        EXPECT_EQ(client.m_server.m_port, 0) << port;  // the layer: 636 with SSL, 389 without
    }
    CConfigServer bad;
    bad.m_strAddress = "host name with blanks";
    KaEdirClient client;
    client.m_settings = &m_edir->m_settings;
    EXPECT_EQ(KaEdirLdapInit(&client, bad), -1);
}

// A server whose client cannot be set up (no address) is reported; the server after it is
// still searched.
TEST_F(KaEdirTest, ServersAfterAFailedOneStillStart)
{
    kestrin::test::ScriptedLdap server({});
    std::string enc = "Bind-Pass1";
    ASSERT_EQ(EncryptPassword(enc), 0);
    Make(std::string(kTimeout45) + "<server-monitor edir-interval=\"1\"/>\r\n" +
             "<edirectory base-dn=\"o=corp\" bind-dn=\"cn=svc,o=corp\" bind-password=\"" + enc +
             "\" use-ssl=\"0\"/>\r\n",
         "<server-settings>\r\n<server-entry name=\"broken\" type=\"edirectory\" address=\"\"/>\r\n"
         "<server-entry name=\"edir2\" type=\"edirectory\" address=\"127.0.0.1\" port=\"" +
             std::to_string(server.Port()) + "\"/>\r\n</server-settings>\r\n",
         true);
    for (int i = 0; i < 1500 && server.Searches() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.Searches(), 1u);
    m_edir->Stop();
    const std::string log = dir.Log();
    EXPECT_NE(log.find("Edir Client init failed with server broken."), std::string::npos);
    EXPECT_NE(log.find("Edir Client thread 1 with server edir2 is started."), std::string::npos);
}

// A server that takes the search and never answers: the stop ends the client thread in its
// wait, well inside the 3 seconds the monitor gives it.
TEST_F(KaEdirTest, StopDuringASearchWaitEndsTheClient)
{
    kestrin::test::ScriptedRule stall;
    stall.stall = true;
    kestrin::test::ScriptedLdap server({stall});
    StartOne(false, server.Port());
    for (int i = 0; i < 1500 && server.Searches() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(server.Searches(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_edir->Stop();
    const std::string log = dir.Log();
    EXPECT_NE(log.find("Client thread 0(server edir1) is stopped in ldap_result."), std::string::npos);
    EXPECT_NE(log.find("Edir Client thread 0 with server edir1 exited."), std::string::npos);
    EXPECT_EQ(log.find("stopped timeout!"), std::string::npos);
    EXPECT_EQ(m_edir->m_connected, 0);
}

// A server that accepts and never answers, with LDAPS: the client's connect ends with a
// time-out and a clear status (LDAPS handshake, then StartTLS, each bounded), and a stop while
// it waits in the handshake ends the client at once.
TEST_F(KaEdirTest, SilentLdapsServerTimesOutAndStopsAtOnce)
{
    auto server = kestrin::test::ScriptedLdap::Silent();
    StartOne(true, server->Port());
    const char kFailed[] = "ldap_connect failed on error -1: Timed out(client thread 0, server edir1)!";
    for (int i = 0; i < 750 && dir.Log().find(kFailed) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(dir.Log().find(kFailed), std::string::npos);
    // The next attempt, 10 s later, waits in its handshake when the stop comes.
    const uint32_t before = server->Connections();
    for (int i = 0; i < 750 && server->Connections() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(server->Connections(), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    m_edir->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_NE(dir.Log().find("exited on receiving stop event in connect loop."), std::string::npos);
}

// A replica whose clock runs ahead stamps an entry years in the future: that stamp is logged
// and not taken as the newest, so the next incremental search still starts at the newest
// believable change.
TEST_F(KaEdirTest, ModifyTimeInTheFutureIsNotTheNewest)
{
    auto entry = [](const char* cn, const char* stamp) {
        const std::string addr("1\0\x0a\x00\x00\x07", 6);
        return qrv_ldap_mem_entry{std::string("cn=") + cn + ",o=corp",
                                  {{"uniqueID", {cn}}, {"networkAddress", {addr}}, {"loginTime", {"20240131235959Z"}},
                                   {"modifyTimestamp", {stamp}}}};
    };
    kestrin::test::ScriptedRule users;
    users.base = "o=corp";
    users.entries = {entry("now", "20240131235959Z"), entry("ahead", "20991231235959Z")};
    kestrin::test::ScriptedLdap server({users});
    StartOne(false, server.Port());
    for (int i = 0; i < 500 && server.Searches() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(server.Searches(), 2u);
    m_edir->Stop();
    EXPECT_NE(dir.Log().find("modifyTimestamp 20991231235959Z lies in the future; not taken as the newest"), std::string::npos)
        << dir.Log();
    ASSERT_EQ(m_edir->m_clients.size(), 1u);
    EXPECT_EQ(m_edir->m_clients[0]->m_strTime, "20240131235959Z");
}

// A server that drops the connection after each answer (an idle time-out, a restart, a load
// balancer): the search that finds it gone closes the session, the status shows the loss, and
// the client connects and binds again; no search ever goes out on a connection it did not bind.
// Then the server stops accepting: the reconnect is bounded, holds up no other LDAP connection
// of the process, and a stop ends the client within a second.
TEST_F(KaEdirTest, DroppedConnectionIsMadeAgainBoundedAndStoppable)
{
    kestrin::test::ScriptedRule users;
    users.base = "o=corp";
    users.closeAfterAnswer = true;
    kestrin::test::ScriptedLdap server({users});
    kestrin::test::ScriptedRule other;
    other.entries = {{"cn=x,o=other", {{"cn", {"x"}}}}};
    kestrin::test::ScriptedLdap otherServer({other});
    StartOne(false, server.Port());
    auto waitFor = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return server.Searches() >= 3; })) << server.Searches();
    // Every connection was bound before it searched.
    EXPECT_EQ(server.Binds(), server.Connections());
    EXPECT_GE(server.Connections(), 3u);
    EXPECT_NE(dir.Log().find("Search error on server edir1, restart session."), std::string::npos);
    {
        std::lock_guard<std::mutex> guard(m_link.lock);
        bool lost = false;
        for (const auto& [name, status] : m_link.serverStatuses)
            lost = lost || status == "Connecting (Can't contact LDAP server)";
        EXPECT_TRUE(lost);
        ASSERT_FALSE(m_link.serverStatuses.empty());
    }

    // The server stops accepting; the client's next reconnect waits for a connect that gets no
    // answer. Another connection of the process searches meanwhile without waiting for it.
    server.StopAccepting();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string host = "127.0.0.1", dn = "cn=svc,o=other", password = "Bind-Pass1";
    qrv_ldap_server srv{};
    srv.m_host = host.data();
    srv.m_port = otherServer.Port();
    srv.m_timeout = {5, 0};
    qrv_ldap_bind_info bind{};
    bind.m_bind_dn = dn.data();
    bind.m_password = password.data();
    qrv_alloc_stats stats{};
    char err[256] = {};
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        qrv_ldap* l = qrv_ldap_init(&stats, &srv, &bind, err);
        ASSERT_NE(l, nullptr) << err;
        ASSERT_EQ(qrv_ldap_bind(l, &bind, err), 0) << err;
        qrv_ldap_search_params p{};
        p.m_base = "o=other";
        p.m_scope = 2;
        EXPECT_EQ(qrv_ldap_do_search(l, &p, err, sizeof err), 0) << err;
        qrv_ldap_free(l);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    auto t0 = std::chrono::steady_clock::now();
    m_edir->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(dir.Log().find("stopped timeout!"), std::string::npos);
}

}  // namespace
