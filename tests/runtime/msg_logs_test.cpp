// Log batches: bodies of each type, the full-batch and tenth-drain cadence, refusal by the
// link, escaping of hostile event values, and an event's way from LogEvent to the link.
#include "common/runtime/KaLog.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_user_msg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands in for the firewall link: takes batches (holding a reference and composing them, as
// the link does) or refuses them.
class FakeLink final : public CKaLogLink {
public:
    // Counts every offer, refused ones included, under the lock, because in the last test the
    // logging thread calls this while the test thread polls. A refusal returns -1 without taking a
    // reference, so the batch stays with the batcher; an accepted batch gets its own reference and
    // is composed as the link would, with the result kept for the test to check.
    int SendLogs(CMsgLogs* pLogs) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        ++m_offers;
        if (m_refuse)
            return -1;
        pLogs->AddRef();
        m_composeResult = pLogs->Compose();
        m_taken.push_back(pLogs);
        return 0;
    }
    // Drops the references taken in SendLogs, so batches the link accepted are freed when the
    // test's local link goes out of scope.
    ~FakeLink()
    {
        for (CMsgLogs* b : m_taken)
            b->Release();
    }
    // Guards every field below, which the logging thread and the test thread share.
    std::mutex m_lock;
    bool m_refuse = false;
    int m_offers = 0;
    int m_composeResult = 0;
    std::vector<CMsgLogs*> m_taken;
};

// Copies exactly GetBodyLen bytes, so a NUL counted in the length shows up as the last character,
// which the tests match with a trailing '\0'.
std::string Body(const CMsgLogs* b) { return std::string(b->GetBody(), b->GetBodyLen()); }

int Append(CMsgLogs* b, const std::string& text)
{
    // Passes the length with the NUL of c_str counted, so a 99-character line costs 100 bytes of
    // batch room.
    return b->Append(text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Replaces the digits of every time="..." and <now>...</now> with T.
std::string MaskTimes(std::string s)
{
    for (const char* open : {"time=\"", "<now>"}) {
        size_t pos = 0;
        while ((pos = s.find(open, pos)) != std::string::npos) {
            pos += strlen(open);
            size_t end = pos;
            // Only the run of digits right after the opening is replaced, so "<now>1700</now>"
            // becomes "<now>T</now>" while the rest of the text stays comparable.
            while (end < s.size() && isdigit(static_cast<unsigned char>(s[end])))
                ++end;
            s.replace(pos, end - pos, "T");
        }
    }
    return s;
}

class MsgLogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh directory as the install directory, so KaDebug.log written during
        // a test lands where XmlApiBatchHoldsOneBody can read it.
        char tmpl[] = "/tmp/kestrin-logs-XXXXXX";
        m_dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        // Clears the process-wide batcher and link pointer, because the FakeLink a test installed
        // lives on its stack and must not be reached by the next test.
        KaLogBatchDiscard();
        g_pLogLink = nullptr;
        unsetenv("KESTRIN_INSTALL_DIR");
        fs::remove_all(m_dir);
    }
    CMsgLogs* Make(uint32_t type)
    {
        CMsgLogs* b = CMsgLogs::CreateInstance();
        // A failing Init is recorded as a test failure, but the batch is still returned so the
        // test can go on and destroy it.
        EXPECT_EQ(b->Init(&m_stats, type), 0);
        return b;
    }
    std::string m_dir;
    qrv_alloc_stats m_stats{};
};

}  // namespace

TEST_F(MsgLogs, DebugBatchBody)
{
    CMsgLogs* b = Make(MSG_LOGS_DEBUG);
    ASSERT_EQ(Append(b, "12/13/26 01:23:45:678[ Info  275]: started\r\n"), 0);
    ASSERT_EQ(Append(b, "12/13/26 01:23:45:679[Error   12]: odd end\n\r\n"), 0);
    ASSERT_EQ(Append(b, "12/13/26 01:23:45:680[Debug    1]: cut line without end"), 0);
    ASSERT_EQ(b->Compose(), 0);
    // CRLF endings become LF, a bare LF before the CRLF is kept, the unterminated last line gets
    // no newline, and the per-append NULs collapse into one NUL at the end.
    EXPECT_EQ(Body(b), std::string("12/13/26 01:23:45:678[ Info  275]: started\n"
                                   "12/13/26 01:23:45:679[Error   12]: odd end\n\n"
                                   "12/13/26 01:23:45:680[Debug    1]: cut line without end") +
                           '\0');
    qrv_user_msg* m = b->GetMsg();
    EXPECT_EQ(m->op, QRV_USER_MSG_OP_POST);
    EXPECT_EQ(m->cmd, QRV_USER_MSG_CMD_DEBUG_LOG);
    EXPECT_EQ(m->is_xml, 0u);
    EXPECT_NE(m->status, 0u);
    EXPECT_EQ(m->body_len, b->GetBodyLen());
    EXPECT_GT(m->msg_len, 0u);
    EXPECT_EQ(b->GetLogCount(), 3u);
    b->Destroy();
}

TEST_F(MsgLogs, EventBatchBody)
{
    CMsgLogs* b = Make(MSG_LOGS_EVENT);
    ASSERT_EQ(Append(b, "\t<entry time=\"100\" type=\"service status\" status=\"started\"/>\n"), 0);
    ASSERT_EQ(Append(b, "\t<entry time=\"101\" type=\"config change\"/>\n"), 0);
    // Reading the clock before and after Compose lets the test check the <now> value without
    // controlling time.
    int before = static_cast<int>(time(nullptr));
    ASSERT_EQ(b->Compose(), 0);
    int after = static_cast<int>(time(nullptr));
    std::string body = Body(b);
    // Adding 5 skips the five characters of "<now>" so atoi starts at the first digit.
    size_t nowAt = body.find("<now>") + 5;
    int now = atoi(body.c_str() + nowAt);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event_logs>\n"
                    "\t<entry time=\"100\" type=\"service status\" status=\"started\"/>\n"
                    "\t<entry time=\"101\" type=\"config change\"/>\n"
                    "\t<now>" + std::to_string(now) + "</now>\n</event_logs>\n" + '\0');
    EXPECT_EQ(b->GetMsg()->cmd, QRV_USER_MSG_CMD_EVENT_LOG);
    EXPECT_EQ(b->GetMsg()->is_xml, 1u);
    b->Destroy();
}

TEST_F(MsgLogs, XmlApiBatchHoldsOneBody)
{
    CMsgLogs* b = Make(MSG_LOGS_XMLAPI);
    const std::string doc = "<uid-message><type>update</type></uid-message>";
    ASSERT_EQ(Append(b, doc), 0);
    // A second body is refused with -1, and the refusal is written to KaDebug.log in the install
    // directory.
    EXPECT_EQ(Append(b, doc), -1);
    ASSERT_EQ(b->Compose(), 0);
    EXPECT_EQ(Body(b), doc + '\0');
    EXPECT_EQ(b->GetMsg()->cmd, QRV_USER_MSG_CMD_XML_DATA);
    EXPECT_EQ(b->GetMsg()->is_xml, 1u);
    std::string log;
    // Reads up to a NUL or the end of the file, which takes in the whole text log as one string.
    std::getline(std::ifstream(m_dir + "/KaDebug.log"), log, '\0');
    EXPECT_NE(log.find("m_xmlapiBody == NULL assertion failed with error"), std::string::npos);
    b->Destroy();
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(MsgLogs, BatchFillsToExactlyEightThousandBytes)
{
    for (uint32_t type : {MSG_LOGS_DEBUG, MSG_LOGS_EVENT}) {
        CMsgLogs* b = Make(type);
        const std::string line(99, 'x');  // 100 bytes with the NUL
        while (Append(b, line) == 0) {
        }
        // Whatever room is left is less than the line; fill it exactly with a shorter one.
        size_t trailer = type == MSG_LOGS_EVENT ? std::string("\t<now>") .size() + 10 +
                                                      std::string("</now>\n</event_logs>\n").size()
                                                : 0;
        // With, say, 40 bytes of room, a 40-character string needs 41 with its NUL and is refused,
        // while a 39-character one fills the batch exactly.
        size_t room = CMsgLogs::kBodySize - b->GetBodyLen() - trailer;
        ASSERT_LT(room, 100u);
        if (room > 1) {
            EXPECT_EQ(Append(b, std::string(room, 'y')), -1);  // one byte over with its NUL
        }
        if (room > 0) {
            EXPECT_EQ(Append(b, std::string(room - 1, 'y')), 0);
        }
        ASSERT_EQ(b->Compose(), 0);
        EXPECT_EQ(b->GetBodyLen(), CMsgLogs::kBodySize);
        EXPECT_EQ(b->GetBody()[CMsgLogs::kBodySize - 1], '\0');
        b->Destroy();
    }
}

TEST_F(MsgLogs, PostedOnTenthDrainOrWhenFull)
{
    FakeLink link;
    g_pLogLink = &link;
    // The length 4 counts the NUL after "a\r\n".
    ASSERT_EQ(KaLogBatchAppend(KA_LOG_BATCH_DEBUG, "a\r\n", 4), 0);
    for (int i = 0; i < 9; ++i)
        KaLogBatchEndDrain(KA_LOG_BATCH_DEBUG, false);
    EXPECT_EQ(link.m_offers, 0);
    // Nine drains leave the batch unoffered; the tenth offers it.
    KaLogBatchEndDrain(KA_LOG_BATCH_DEBUG, false);
    ASSERT_EQ(link.m_taken.size(), 1u);
    EXPECT_EQ(link.m_composeResult, 0);
    EXPECT_EQ(Body(link.m_taken[0]), std::string("a\n") + '\0');

    // A drain with no current batch counts nothing; the next text starts a new batch.
    KaLogBatchEndDrain(KA_LOG_BATCH_DEBUG, false);
    EXPECT_EQ(link.m_offers, 1);

    // A full batch goes at once; the text that did not fit is not in it.
    std::string entry(250, 'e');
    int r;
    int appended = 0;
    // Each 250-character entry costs 251 bytes with its NUL; a return of 1 marks the first entry
    // that did not fit.
    while ((r = KaLogBatchAppend(KA_LOG_BATCH_EVENT, entry.c_str(), 251)) == 0)
        ++appended;
    EXPECT_EQ(r, 1);
    // The drain's true argument sends the full batch at once instead of waiting for the tenth
    // drain.
    KaLogBatchEndDrain(KA_LOG_BATCH_EVENT, true);
    ASSERT_EQ(link.m_taken.size(), 2u);
    EXPECT_EQ(link.m_taken[1]->GetLogCount(), static_cast<uint32_t>(appended));
    // The count of 1 shows that the batcher gave up its reference once the link took the batch.
    EXPECT_EQ(link.m_taken[1]->GetRefCount(), 1u);
}

TEST_F(MsgLogs, RefusedBatchKeepsFillingAndIsOfferedAgain)
{
    FakeLink link;
    link.m_refuse = true;
    g_pLogLink = &link;
    ASSERT_EQ(KaLogBatchAppend(KA_LOG_BATCH_DEBUG, "one\r\n", 6), 0);
    for (int i = 0; i < 10; ++i)
        KaLogBatchEndDrain(KA_LOG_BATCH_DEBUG, false);
    // The batch is offered only on the tenth drain, and the refusal leaves it in place.
    EXPECT_EQ(link.m_offers, 1);
    ASSERT_EQ(KaLogBatchAppend(KA_LOG_BATCH_DEBUG, "two\r\n", 6), 0);
    link.m_refuse = false;
    // After a refusal, the very next drain offers the batch again, now holding both lines.
    KaLogBatchEndDrain(KA_LOG_BATCH_DEBUG, false);
    EXPECT_EQ(link.m_offers, 2);
    ASSERT_EQ(link.m_taken.size(), 1u);
    EXPECT_EQ(Body(link.m_taken[0]), std::string("one\ntwo\n") + '\0');
}

TEST_F(MsgLogs, EventValuesAreEscaped)
{
    // A real logger is installed globally so the LogEvent functions queue their entries into its
    // event queue.
    CKaLog* log = CKaLog::CreateInstance();
    ASSERT_EQ(log->Init(), 0);
    g_pKaLog = log;
    struct Case {
        std::function<void()> compose;
        std::string entry;
    };
    const Case cases[] = {
        {[] { LogEventDeviceConnection("fw\" status=\"forged\"/><entry time=\"0", "<up> & on"); },
         "\t<entry time=\"T\" type=\"device connection\" name=\"fw&quot; status=&quot;forged&quot;"
         "/&gt;&lt;entry time=&quot;0\" status=\"&lt;up&gt; &amp; on\"/>\n"},
        {[] { LogEventPost("config change\"/>\n</event_logs>"); },
         "\t<entry time=\"T\" type=\"config change&quot;/&gt;\n&lt;/event_logs&gt;\"/>\n"},
        {[] { LogEventDiscoverDC("dc1.corp", "10.0.0.1"); },
         "\t<entry time=\"T\" type=\"discover domain controller\" name=\"dc1.corp\" "
         "address=\"10.0.0.1\"/>\n"},
        {[] { LogEventServiceStatus("started"); },
         "\t<entry time=\"T\" type=\"service status\" status=\"started\"/>\n"},
        {[] { LogEventServerStatus("ldap1", "connected"); },
         "\t<entry time=\"T\" type=\"server status\" name=\"ldap1\" status=\"connected\"/>\n"},
        {[] { LogEventXmlApiConnection("10.1.1.1", "disconnected"); },
         "\t<entry time=\"T\" type=\"XML API connection\" name=\"10.1.1.1\" "
         "status=\"disconnected\"/>\n"},
    };
    for (const Case& c : cases) {
        c.compose();
        char buf[KA_LOG_LINE_SIZE];
        // Pop takes the buffer size in len and leaves the entry length with its NUL there, hence
        // the len - 1 below.
        uint32_t len = sizeof(buf);
        ASSERT_EQ(log->m_pEventLogQue->Pop(buf, len), 0);
        EXPECT_EQ(MaskTimes(std::string(buf, len - 1)), c.entry);
    }
    // An entry longer than a queue slot is dropped.
    LogEventPost(std::string(300, 'p').c_str());
    EXPECT_EQ(log->m_pEventLogQue->Count(), 0u);
    g_pKaLog = nullptr;
    log->Destroy();
}

TEST_F(MsgLogs, EventReachesLinkAboutOneSecondLater)
{
    CKaLog* log = CKaLog::CreateInstance();
    ASSERT_EQ(log->Init(), 0);
    g_pKaLog = log;
    LogEventServiceStatus("started");  // queued before the link exists: waits
    ASSERT_EQ(log->Start(), 0);
    // The logging thread runs for a while with no link, which shows the queued event waits instead
    // of being lost.
    std::this_thread::sleep_for(300ms);
    FakeLink link;
    g_pLogLink = &link;
    // Polls for up to ten seconds under the link's lock, since SendLogs runs on the logging
    // thread.
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(link.m_lock);
            if (!link.m_taken.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(10ms);
    }
    // The thread is stopped before the globals are cleared, so it can no longer reach the logger
    // or the link.
    log->Stop();
    g_pKaLog = nullptr;
    g_pLogLink = nullptr;
    std::lock_guard<std::mutex> l(link.m_lock);
    CMsgLogs* b = nullptr;
    // The link may also receive debug batches, so the event batch is picked out by its type.
    for (CMsgLogs* t : link.m_taken)
        if (t->GetType() == MSG_LOGS_EVENT)
            b = t;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MaskTimes(Body(b)),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event_logs>\n"
                          "\t<entry time=\"T\" type=\"service status\" status=\"started\"/>\n"
                          "\t<now>T</now>\n</event_logs>\n") +
                  '\0');
    log->Destroy();
}
