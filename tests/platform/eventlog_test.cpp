/*
 * Tests CFileEventLogApi, which answers both the Evt* query calls and the legacy event-log calls
 * from Security.xml exports under KESTRIN_SYSTEM_DIR/eventlog/<server>. Each EventLogTest points
 * that variable at a fresh temporary folder holding one server, dc1. It builds exports with Ev and
 * FormatEventXml, appends them with Append, and reads them back through Drain (EvtNext plus
 * EvtRender) or LegacyIds (ReadEventLog). The tests cover parsing and writing the XML, filtered
 * queries with seeks and bookmarks, rendering, whole-record legacy reads, unreachable servers and
 * scripted failures. With a reporter collecting text, they also cover long, rewritten and
 * unreadable exports.
 */
#include "common/platform/EventLog.h"

#include "common/platform/LastError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace kestrin;

namespace {

// The base of every timestamp Ev makes. Ev adds (1700000000 + id) seconds at 10,000,000 ticks to
// the second, plus a 1234567-tick fraction, so each event's time differs and carries a sub-second
// part through FormatEventXml.
constexpr uint64_t kEpoch = 116444736000000000ull;

EventRecord Ev(uint64_t id, uint32_t eventId, std::vector<std::optional<std::string>> data,
               uint64_t keywords = EVT_KEYWORD_AUDIT_SUCCESS)
{
    EventRecord ev;
    ev.recordId = id;
    ev.eventId = eventId;
    ev.keywords = keywords;
    ev.timeCreated = kEpoch + (1700000000ull + id) * 10000000ull + 1234567;
    ev.data = std::move(data);
    return ev;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrin-evtlog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Points CFileEventLogApi at the temporary folder; TearDown unsets the variable before the
        // folder is removed.
        setenv("KESTRIN_SYSTEM_DIR", m_dir.c_str(), 1);
        // Only dc1 gets a folder, so every other server name is unreachable.
        std::filesystem::create_directories(m_dir + "/eventlog/dc1");
    }
    void TearDown() override
    {
        unsetenv("KESTRIN_SYSTEM_DIR");
        std::filesystem::remove_all(m_dir);
    }
    void Append(const std::string& text, const std::string& server = "dc1")
    {
        // Append mode on a temporary stream creates the file on first use and adds to it
        // afterwards.
        std::ofstream(m_dir + "/eventlog/" + server + "/Security.xml", std::ios::app) << text;
    }
    void AppendEvents(uint64_t from, uint64_t to, uint32_t eventId = 4624)
    {
        std::string text;
        for (uint64_t id = from; id <= to; ++id)
            text += FormatEventXml(Ev(id, eventId, {"user" + std::to_string(id)}));
        Append(text);
    }
    // Record ids of every event EvtNext gives from the query's position.
    std::vector<uint64_t> Drain(EVT_HANDLE query, uint32_t batch = 50)
    {
        std::vector<uint64_t> ids;
        // The system context renders each event into values indexed by system property id, which
        // is why v[EvtSystemEventRecordId] gives the record id.
        EVT_HANDLE ctx = m_api.EvtCreateRenderContext(EvtRenderContextSystem);
        // batch must stay at most 50, the size of this array.
        EVT_HANDLE events[50];
        uint32_t got = 0;
        while (m_api.EvtNext(query, batch, events, 0, got)) {
            EXPECT_LE(got, batch);
            for (uint32_t i = 0; i < got; ++i) {
                std::vector<EvtVariant> v;
                uint32_t used = 0, count = 0;
                EXPECT_TRUE(m_api.EvtRender(ctx, events[i], 65536, &v, used, count));
                ids.push_back(v[EvtSystemEventRecordId].number);
                m_api.EvtClose(events[i]);
            }
        }
        // The test requires the loop to have ended by running out of events, not by some other
        // failure.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        m_api.EvtClose(ctx);
        return ids;
    }

    std::string m_dir;
    CFileEventLogApi m_api;
};

}  // namespace

TEST(EventXml, ParsesFieldsAndKeepsAnUnfinishedElement)
{
    // The first event has entities and several forms of Data; the second has no EventRecordID; the
    // third stops partway through.
    std::string text =
        "<Event xmlns='x'><System><EventID Qualifiers='0'>4624</EventID><Keywords>0x8020000000000000</Keywords>"
        "<TimeCreated SystemTime='2023-11-14T22:13:20.5000000Z'/><EventRecordID>7</EventRecordID></System>"
        "<EventData><Data Name='A'>a&amp;b &lt;c&gt; &#233;</Data><Data Name='B'/><Data Name='C'></Data>"
        "<Data Name='D'>x</Data></EventData></Event>\r\n"
        "<Event><System><EventID>4624</EventID></System></Event>"  // no record id: skipped
        "<Event><System><EventID>4768</EventID><EventRecordID>9</EventRecordID>";
    size_t consumed = 0;
    // Only complete events that have a record id come back; consumed marks where the unread input
    // begins.
    std::vector<EventRecord> evs = ParseEventXml(text.data(), text.size(), consumed);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].recordId, 7u);
    EXPECT_EQ(evs[0].eventId, 4624u);
    EXPECT_EQ(evs[0].keywords, EVT_KEYWORD_AUDIT_SUCCESS);
    uint32_t secs = 0;
    ASSERT_TRUE(FileTimeToUnixSeconds(evs[0].timeCreated, secs));
    EXPECT_EQ(secs, 1700000000u);
    ASSERT_EQ(evs[0].data.size(), 4u);
    // Entities decode, and the numeric reference &#233; becomes its UTF-8 bytes C3 A9.
    EXPECT_EQ(*evs[0].data[0], "a&b <c> \xC3\xA9");
    // A self-closing Data element and an empty one both give no value, not an empty string.
    EXPECT_FALSE(evs[0].data[1]);
    EXPECT_FALSE(evs[0].data[2]);
    EXPECT_EQ(*evs[0].data[3], "x");
    // The skipped second event counts as consumed, but the unfinished third lies past consumed, so
    // a caller can keep it and parse it once the rest arrives.
    EXPECT_EQ(text.substr(consumed), "<Event><System><EventID>4768</EventID><EventRecordID>9</EventRecordID>");

    // What the writer makes reads back the same.
    EventRecord ev = Ev(42, 4769, {"u<&>'\"", std::nullopt, "10.0.0.1"}, EVT_KEYWORD_AUDIT_FAILURE);
    std::string xml = FormatEventXml(ev);
    std::vector<EventRecord> back = ParseEventXml(xml.data(), xml.size(), consumed);
    ASSERT_EQ(back.size(), 1u);
    // FormatEventXml writes two bytes after </Event> that consumed does not cover.
    EXPECT_EQ(consumed, xml.size() - 2);  // up to the closing tag
    EXPECT_EQ(back[0].recordId, 42u);
    EXPECT_EQ(back[0].eventId, 4769u);
    EXPECT_EQ(back[0].keywords, EVT_KEYWORD_AUDIT_FAILURE);
    EXPECT_EQ(back[0].timeCreated, ev.timeCreated);
    // The quote, apostrophe, angle brackets and ampersand survive escaping, and the missing value
    // stays missing.
    EXPECT_EQ(back[0].data, ev.data);
}

TEST_F(EventLogTest, QueryFiltersSeeksAndReadsInBatches)
{
    // Records 1 to 60 and 71 to 130 match the filter; 61 to 70 carry event id 4634, which leaves
    // 120 matches.
    AppendEvents(1, 60);
    AppendEvents(61, 70, 4634);  // not asked for
    AppendEvents(71, 130);
    EVT_HANDLE session = m_api.EvtOpenSession("dc1");
    ASSERT_NE(session, nullptr);
    EVT_HANDLE query = m_api.EvtQuery(session, "Security", "*[System[(EventID=4624 or EventID=4768)]]",
                                      EvtQueryChannelPath | EvtQueryForwardDirection);
    ASSERT_NE(query, nullptr);

    // Fewer events than asked to go back: refused, and the reader starts from the first one.
    EXPECT_FALSE(m_api.EvtSeek(query, -51200, nullptr, EvtSeekRelativeToLast));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Minus 4 from the last match, 130, lands on 126, so the reader gives the last five.
    ASSERT_TRUE(m_api.EvtSeek(query, -4, nullptr, EvtSeekRelativeToLast));
    EXPECT_EQ(Drain(query), (std::vector<uint64_t>{126, 127, 128, 129, 130}));
    ASSERT_TRUE(m_api.EvtSeek(query, 0, nullptr, EvtSeekRelativeToFirst));
    std::vector<uint64_t> all = Drain(query);
    ASSERT_EQ(all.size(), 120u);
    EXPECT_EQ(all[59], 60u);
    // Because 61 to 70 are skipped, index 59 holds 60 and index 60 holds 71.
    EXPECT_EQ(all[60], 71u);

    // A bookmark on event 125: the next read starts after it; nothing new is 1168; an appended
    // event is seen by the same query.
    EVT_HANDLE bookmark = m_api.EvtCreateBookmark();
    // Minus 5 from 130 is 125, which the next EvtNext hands over for the bookmark.
    ASSERT_TRUE(m_api.EvtSeek(query, -5, nullptr, EvtSeekRelativeToLast));
    EVT_HANDLE ev[1];
    uint32_t got = 0;
    ASSERT_TRUE(m_api.EvtNext(query, 1, ev, 0, got));
    ASSERT_TRUE(m_api.EvtUpdateBookmark(bookmark, ev[0]));
    m_api.EvtClose(ev[0]);
    // One past the bookmark on 125 is 126.
    ASSERT_TRUE(m_api.EvtSeek(query, 1, bookmark, EvtSeekRelativeToBookmark));
    EXPECT_EQ(Drain(query), (std::vector<uint64_t>{126, 127, 128, 129, 130}));
    // A seek to before the first event fails.
    ASSERT_TRUE(m_api.EvtSeek(query, -1, nullptr, EvtSeekRelativeToFirst) == false);
    // The query now sits on 130, and the bookmark is moved there.
    ASSERT_TRUE(m_api.EvtSeek(query, 0, nullptr, EvtSeekRelativeToLast));
    ASSERT_TRUE(m_api.EvtNext(query, 1, ev, 0, got));
    ASSERT_TRUE(m_api.EvtUpdateBookmark(bookmark, ev[0]));
    m_api.EvtClose(ev[0]);
    // Nothing follows 130, so a seek one past the bookmark fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(m_api.EvtSeek(query, 1, bookmark, EvtSeekRelativeToBookmark));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Record 131 is whole; the trailing fragment is an unfinished element.
    Append(FormatEventXml(Ev(131, 4768, {"u"})) + "<Event><System><EventID>4624");  // half written
    ASSERT_TRUE(m_api.EvtSeek(query, 1, bookmark, EvtSeekRelativeToBookmark));
    // Only 131 comes back; the fragment is held until it is complete.
    EXPECT_EQ(Drain(query), (std::vector<uint64_t>{131}));
    // Completes the fragment as an event 4624 with record 132.
    Append("</EventID><EventRecordID>132</EventRecordID></System></Event>");
    // Without a new seek, the same query goes on from where it stopped.
    EXPECT_EQ(Drain(query), (std::vector<uint64_t>{132}));
    m_api.EvtClose(bookmark);
    m_api.EvtClose(query);
    m_api.EvtClose(session);
}

TEST_F(EventLogTest, RenderGivesSystemAndDataValuesWithinTheBuffer)
{
    Append(FormatEventXml(Ev(5, 4624, {"a", std::nullopt, "c"}, EVT_KEYWORD_AUDIT_FAILURE)));
    EVT_HANDLE session = m_api.EvtOpenSession("dc1");
    EVT_HANDLE query = m_api.EvtQuery(session, "Security", "*", 0);
    EVT_HANDLE ev[1];
    uint32_t got = 0;
    ASSERT_TRUE(m_api.EvtNext(query, 1, ev, 0, got));
    EVT_HANDLE sys = m_api.EvtCreateRenderContext(EvtRenderContextSystem);
    EVT_HANDLE user = m_api.EvtCreateRenderContext(EvtRenderContextUser);
    std::vector<EvtVariant> v;
    uint32_t used = 0, count = 0;
    // With no buffer, EvtRender fails with ERROR_INSUFFICIENT_BUFFER and puts the size needed in
    // used; the next call passes exactly that size.
    EXPECT_FALSE(m_api.EvtRender(sys, ev[0], 0, nullptr, used, count));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(used, 0u);
    ASSERT_TRUE(m_api.EvtRender(sys, ev[0], used, &v, used, count));
    // The system context gives one value for each system property.
    ASSERT_EQ(count, static_cast<uint32_t>(EvtSystemPropertyIdEND));
    EXPECT_EQ(v[EvtSystemEventID].number, 4624u);
    EXPECT_EQ(v[EvtSystemKeywords].number, EVT_KEYWORD_AUDIT_FAILURE);
    EXPECT_EQ(v[EvtSystemTimeCreated].type, static_cast<uint32_t>(EvtVarTypeFileTime));
    EXPECT_EQ(v[EvtSystemEventRecordId].number, 5u);
    // The user context gives the data values in order, one for each Data element.
    ASSERT_TRUE(m_api.EvtRender(user, ev[0], 65536, &v, used, count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(v[0].text, "a");
    // A missing value renders as EvtVarTypeNull rather than as empty text.
    EXPECT_EQ(v[1].type, static_cast<uint32_t>(EvtVarTypeNull));
    EXPECT_EQ(v[2].text, "c");
    for (EVT_HANDLE h : {ev[0], sys, user, query, session})
        m_api.EvtClose(h);
}

TEST_F(EventLogTest, LegacyReadFillsWholeRecordsAndContinues)
{
    AppendEvents(10, 29);
    HANDLE_EVENTLOG log = m_api.OpenEventLog("dc1", "Security");
    ASSERT_NE(log, nullptr);
    uint32_t oldest = 0, count = 0;
    ASSERT_TRUE(m_api.GetOldestEventLogRecord(log, oldest));
    ASSERT_TRUE(m_api.GetNumberOfEventLogRecords(log, count));
    EXPECT_EQ(oldest, 10u);
    EXPECT_EQ(count, 20u);

    // 200 bytes hold only a few records, so reading all of them takes several calls.
    std::vector<uint8_t> buf(200);  // a few records per read
    uint32_t read = 0, needed = 0;
    // An 8-byte buffer cannot hold even one record, so the call fails and needed reports the size
    // required.
    EXPECT_FALSE(m_api.ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 25, buf.data(), 8, read, needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(needed, 8u);
    std::vector<uint32_t> numbers;
    std::vector<std::string> firstStrings;
    uint32_t flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
    // The first call seeks to record 25; once it succeeds the flags switch to sequential, and
    // later calls continue from the handle's position.
    while (m_api.ReadEventLog(log, flags, 25, buf.data(), static_cast<uint32_t>(buf.size()), read, needed)) {
        flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
        for (uint32_t off = 0; off < read;) {
            EVENTLOGRECORD rec;
            memcpy(&rec, buf.data() + off, sizeof rec);
            // Records are packed back to back, and each Length is a multiple of 4, so adding
            // Length reaches the next record.
            ASSERT_EQ(rec.Length % 4, 0u);
            numbers.push_back(rec.RecordNumber);
            EXPECT_EQ(rec.EventID, 4624u);
            EXPECT_EQ(rec.EventType, EVENTLOG_AUDIT_SUCCESS);
            EXPECT_EQ(rec.NumStrings, 1u);
            // StringOffset counts from the record's start, and the first string is NUL-terminated
            // text.
            firstStrings.emplace_back(reinterpret_cast<const char*>(buf.data() + off + rec.StringOffset));
            off += rec.Length;
        }
    }
    // The loop ends at the log's end, with ERROR_HANDLE_EOF.
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{25, 26, 27, 28, 29}));
    EXPECT_EQ(firstStrings.front(), "user25");

    AppendEvents(30, 30);
    // After record 30 is appended, a sequential read on the still-open handle returns it, even
    // though the offset passed is 0.
    ASSERT_TRUE(m_api.ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(), 200, read, needed));
    EVENTLOGRECORD rec;
    memcpy(&rec, buf.data(), sizeof rec);
    EXPECT_EQ(rec.RecordNumber, 30u);
    EXPECT_TRUE(m_api.CloseEventLog(log));
}

TEST_F(EventLogTest, UnreachableServersAndScriptedFailures)
{
    EXPECT_EQ(m_api.EvtOpenSession("dc2"), nullptr);  // no folder
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    // eventlog/../dc1 would be a dc1 folder beside eventlog, and none exists there.
    EXPECT_EQ(m_api.OpenEventLog("../dc1", "Security"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    AppendEvents(1, 3);
    // The last argument limits the scripted failure to one call.
    m_api.ScriptFailure("dc1", "OpenSession", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(m_api.EvtOpenSession("dc1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EVT_HANDLE session = m_api.EvtOpenSession("dc1");  // only once
    ASSERT_NE(session, nullptr);
    EVT_HANDLE query = m_api.EvtQuery(session, "Security", "*", 0);
    ASSERT_NE(query, nullptr);

    // A failures file holds while its line is there.
    std::ofstream(m_dir + "/eventlog/dc1/failures") << "EvtNext 0\nNext 15007\n";
    EVT_HANDLE ev[50];
    uint32_t got = 0;
    EXPECT_FALSE(m_api.EvtNext(query, 50, ev, 0, got));
    EXPECT_EQ(GetLastError(), ERROR_EVT_CHANNEL_NOT_FOUND);
    EXPECT_FALSE(m_api.EvtNext(query, 50, ev, 0, got));
    std::filesystem::remove(m_dir + "/eventlog/dc1/failures");
    ASSERT_TRUE(m_api.EvtNext(query, 50, ev, 0, got));
    EXPECT_EQ(got, 3u);
    for (uint32_t i = 0; i < got; ++i)
        m_api.EvtClose(ev[i]);

    // Given no count, the scripted ReadEventLog failure repeats until scripting error 0 clears it.
    m_api.ScriptFailure("dc1", "ReadEventLog", ERROR_REM_NOT_LIST);
    HANDLE_EVENTLOG log = m_api.OpenEventLog("dc1", "Security");
    ASSERT_NE(log, nullptr);
    uint8_t buf[1024];
    uint32_t read = 0, needed = 0;
    EXPECT_FALSE(m_api.ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, buf, sizeof buf, read, needed));
    EXPECT_EQ(GetLastError(), ERROR_REM_NOT_LIST);
    EXPECT_FALSE(m_api.ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, buf, sizeof buf, read, needed));
    m_api.ScriptFailure("dc1", "ReadEventLog", 0);
    EXPECT_TRUE(m_api.ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, buf, sizeof buf, read, needed));
    m_api.CloseEventLog(log);
    m_api.EvtClose(query);
    m_api.EvtClose(session);
}

namespace {

// CollectReport appends each reported text here; SetUp clears it so that each test sees only its
// own reports.
std::vector<std::string> g_reports;
void CollectReport(const char* text)
{
    g_reports.emplace_back(text);
}

// Reporting is on for a test and off after it.
class EventLogReportTest : public EventLogTest {
protected:
    // The reporter is set after the base SetUp and cleared before the base TearDown, so it covers
    // exactly the test body.
    void SetUp() override
    {
        EventLogTest::SetUp();
        g_reports.clear();
        SetEventLogReporter(CollectReport);
    }
    void TearDown() override
    {
        SetEventLogReporter(nullptr);
        EventLogTest::TearDown();
    }
    bool Reported(const std::string& text) const
    {
        for (const std::string& r : g_reports)
            if (r.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The record ids a legacy read gives from `from` on.
    std::vector<uint64_t> LegacyIds(HANDLE_EVENTLOG log, uint32_t from)
    {
        std::vector<uint64_t> ids;
        // With a 64 KiB buffer each call returns many records, and the loop still runs until a
        // read fails at the log's end.
        std::vector<uint8_t> buf(65536);
        uint32_t flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, read = 0, needed = 0;
        while (m_api.ReadEventLog(log, flags, from, buf.data(), static_cast<uint32_t>(buf.size()), read, needed)) {
            flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
            for (uint32_t off = 0; off < read;) {
                EVENTLOGRECORD rec;
                memcpy(&rec, buf.data() + off, sizeof rec);
                ids.push_back(rec.RecordNumber);
                off += rec.Length;
            }
        }
        return ids;
    }
};

}  // namespace

// An export far longer than what the store keeps in memory is read right from every position:
// the newest events come from memory, older ones from the file again.
TEST_F(EventLogReportTest, LongExportsAreReadRightFromAnyPosition)
{
    // 20,000 events; every third is not asked for; one element in between is damaged.
    std::string text;
    // Ids divisible by 3 get event 4634, so of the 20,000 events 20000 − 6666 = 13,334 match 4624.
    for (uint64_t id = 1; id <= 20000; ++id) {
        text += FormatEventXml(Ev(id, id % 3 == 0 ? 4634 : 4624, {"user" + std::to_string(id)}));
        // An element with no record id after record 7000, which both reading paths have to skip.
        if (id == 7000)
            text += "<Event><System><EventID>4624</EventID></System></Event>\r\n";  // no record id
    }
    Append(text);
    EVT_HANDLE session = m_api.EvtOpenSession("dc1");
    EVT_HANDLE query = m_api.EvtQuery(session, "Security", "*[System[(EventID=4624)]]", 0);
    ASSERT_NE(query, nullptr);

    // 9,000 matching events back from the last one lies far before the newest in memory.
    ASSERT_TRUE(m_api.EvtSeek(query, -8999, nullptr, EvtSeekRelativeToLast));
    std::vector<uint64_t> ids = Drain(query);
    ASSERT_EQ(ids.size(), 9000u);
    // Matches up to 6502 number 6502 − 2167 = 4335, which leaves 13,334 − 4335 = 8999 after it, so
    // there are 9000 from 6502 on.
    EXPECT_EQ(ids.front(), 6502u);
    EXPECT_EQ(ids.back(), 20000u);
    for (size_t i = 1; i < ids.size(); ++i)
        ASSERT_TRUE(ids[i] > ids[i - 1] && ids[i] % 3 != 0) << ids[i];
    // Minus 13,334 would need 13,335 matches; minus 13,333 lands on record 1 and gives all 13,334.
    EXPECT_FALSE(m_api.EvtSeek(query, -13334, nullptr, EvtSeekRelativeToLast));  // 13,334 match
    ASSERT_TRUE(m_api.EvtSeek(query, -13333, nullptr, EvtSeekRelativeToLast));
    EXPECT_EQ(Drain(query).size(), 13334u);

    // A bookmark early in the file, and a seek from the first event.
    EVT_HANDLE bookmark = m_api.EvtCreateBookmark();
    // Ten past the first match is the 11th match: 1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16.
    ASSERT_TRUE(m_api.EvtSeek(query, 10, nullptr, EvtSeekRelativeToFirst));
    EVT_HANDLE ev[1];
    uint32_t got = 0;
    ASSERT_TRUE(m_api.EvtNext(query, 1, ev, 0, got));
    ASSERT_TRUE(m_api.EvtUpdateBookmark(bookmark, ev[0]));  // the 11th match: record 16
    m_api.EvtClose(ev[0]);
    ASSERT_TRUE(m_api.EvtSeek(query, 2, bookmark, EvtSeekRelativeToBookmark));
    ASSERT_TRUE(m_api.EvtNext(query, 1, ev, 0, got));
    EVT_HANDLE ctx = m_api.EvtCreateRenderContext(EvtRenderContextSystem);
    std::vector<EvtVariant> v;
    uint32_t used = 0, count = 0;
    ASSERT_TRUE(m_api.EvtRender(ctx, ev[0], 65536, &v, used, count));
    EXPECT_EQ(v[EvtSystemEventRecordId].number, 19u);  // 17, then 19 (18 is not asked for)
    for (EVT_HANDLE h : {ev[0], ctx, bookmark, query, session})
        m_api.EvtClose(h);

    // The legacy path: every record from one in the middle on, and the numbers of the log.
    HANDLE_EVENTLOG log = m_api.OpenEventLog("dc1", "Security");
    ASSERT_NE(log, nullptr);
    std::vector<uint64_t> legacy = LegacyIds(log, 5000);
    // The legacy path has no filter, so it gives records 5000 to 20000, 15,001 of them; the
    // element without an id is not among them.
    ASSERT_EQ(legacy.size(), 15001u);
    EXPECT_EQ(legacy.front(), 5000u);
    EXPECT_EQ(legacy.back(), 20000u);
    uint32_t oldest = 0, records = 0;
    ASSERT_TRUE(m_api.GetOldestEventLogRecord(log, oldest));
    ASSERT_TRUE(m_api.GetNumberOfEventLogRecords(log, records));
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(records, 20000u);
    m_api.CloseEventLog(log);
    // Skipping the element without a record id makes no report.
    EXPECT_TRUE(g_reports.empty());
}

// A file that is rewritten (a cleared log exported again) or replaced is read from its start;
// one that only grows is read on.
TEST_F(EventLogReportTest, RewrittenOrReplacedFilesAreReadAgain)
{
    const std::string file = m_dir + "/eventlog/dc1/Security.xml";
    AppendEvents(100, 200);
    HANDLE_EVENTLOG log = m_api.OpenEventLog("dc1", "Security");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(LegacyIds(log, 195), (std::vector<uint64_t>{195, 196, 197, 198, 199, 200}));

    // Each case changes the file while the handle stays open, and the expected oldest record and
    // count show what was read. Growing to 203 keeps 100 and reaches 104 records. The shorter file
    // is read from record 1. Though longer, the rewrite with 5 to 400 is read again from its
    // start, giving 396. The rename gives 7 and 8.
    const struct {
        const char* name;
        std::function<void()> change;
        uint32_t oldest;
        uint32_t records;
    } cases[] = {
        {"grown", [&] { AppendEvents(201, 203); }, 100, 104},
        {"truncated and shorter", [&] {
             std::ofstream(file, std::ios::trunc) << FormatEventXml(Ev(1, 4624, {"a"}));
         }, 1, 1},
        {"rewritten in place, longer", [&] {
             std::string text;
             for (uint64_t id = 5; id <= 400; ++id)
                 text += FormatEventXml(Ev(id, 4624, {"b"}));
             std::ofstream(file, std::ios::trunc) << text;
         }, 5, 396},
        {"replaced by rename", [&] {
             std::ofstream(file + ".new") << FormatEventXml(Ev(7, 4624, {"c"})) + FormatEventXml(Ev(8, 4624, {"c"}));
             std::filesystem::rename(file + ".new", file);
         }, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        uint32_t oldest = 0, records = 0;
        ASSERT_TRUE(m_api.GetOldestEventLogRecord(log, oldest));
        ASSERT_TRUE(m_api.GetNumberOfEventLogRecords(log, records));
        EXPECT_EQ(oldest, c.oldest);
        EXPECT_EQ(records, c.records);
        // Reading from 0 returns every record, as many as the count.
        EXPECT_EQ(LegacyIds(log, 0).size(), c.records);
    }
    m_api.CloseEventLog(log);
}

// An export that cannot be read as asked is refused with ERROR_INVALID_DATA and reported, not
// read as an empty log; one record out of order later on is skipped and reported once.
TEST_F(EventLogReportTest, ExportsThatCannotBeReadAreReported)
{
    // Produces a UTF-16 little-endian byte-order mark, then each byte followed by a zero byte,
    // which is UTF-16 only for ASCII text.
    auto utf16 = [](const std::string& text) {
        std::string out = "\xFF\xFE";
        for (char c : text) {
            out += c;
            out += '\0';
        }
        return out;
    };
    const struct {
        const char* name;
        std::string text;
        const char* report;
    } cases[] = {
        {"UTF-16", utf16(FormatEventXml(Ev(1, 4624, {"a"}))), "is UTF-16 text and is not read; export the log as UTF-8"},
        {"newest first", FormatEventXml(Ev(9, 4624, {"a"})) + FormatEventXml(Ev(8, 4624, {"a"})),
         "lists its newest events first and is not read; export the log oldest first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        std::filesystem::remove(m_dir + "/eventlog/dc1/Security.xml");
        Append(c.text);
        EVT_HANDLE session = m_api.EvtOpenSession("dc1");
        ASSERT_NE(session, nullptr);
        // Both the query path and the legacy path refuse the file instead of treating it as an
        // empty log.
        EXPECT_EQ(m_api.EvtQuery(session, "Security", "*", 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(m_api.OpenEventLog("dc1", "Security"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        // The two refusals together make a single report.
        EXPECT_EQ(g_reports.size(), 1u);
        EXPECT_TRUE(Reported(c.report));
        m_api.EvtClose(session);
    }

    // A readable export again: read from its start; a record out of order is skipped.
    g_reports.clear();
    std::filesystem::remove(m_dir + "/eventlog/dc1/Security.xml");
    AppendEvents(1, 3);
    // A second record 2, out of order after record 3.
    Append(FormatEventXml(Ev(2, 4624, {"again"})));
    AppendEvents(4, 5);
    EVT_HANDLE session = m_api.EvtOpenSession("dc1");
    EVT_HANDLE query = m_api.EvtQuery(session, "Security", "*", 0);
    ASSERT_NE(query, nullptr);
    // The repeated 2 is skipped, and 4 and 5 still follow it.
    EXPECT_EQ(Drain(query), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_TRUE(Reported("record 2 at byte")) << g_reports[0];
    m_api.EvtClose(query);
    m_api.EvtClose(session);
}
