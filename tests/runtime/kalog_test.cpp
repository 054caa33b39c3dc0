#include "common/runtime/KaLog.h"

#include "common/platform/Files.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/MsgLogs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace kestrin;

namespace {

class AcceptingLink : public CKaLogLink {
public:
    // Takes the batch as the firewall link would, and is done with it at once.
    int SendLogs(CMsgLogs* logs) override
    {
        logs->Destroy();
        return 0;
    }
};

const std::regex kLineRe(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d\d\d\[[ A-Za-z]{5} [ \d]{4,}\]: .*)");

bool WaitUntil(const std::function<bool()>& pred, uint32_t ms = 5000)
{
    for (uint64_t end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(2))
        if (pred())
            return true;
    return pred();
}

class KaLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kalog_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("KESTRIN_INSTALL_DIR", m_dir.c_str(), 1);
        g_debugLevel = KA_LOG_LEVEL_INFO;
        g_logFileMaxSize = KA_LOG_DEFAULT_MAX_SIZE;
        g_pLogLink = nullptr;
    }
    void TearDown() override
    {
        if (m_log) {
            if (m_log->GetState() != CKaLog::STATE_STOPPED)
                m_log->Stop();
            SetGlobalLog(nullptr);
            m_log->Destroy();
        }
        g_pLogLink = nullptr;
        g_debugLevel = KA_LOG_LEVEL_INFO;
        g_logFileMaxSize = KA_LOG_DEFAULT_MAX_SIZE;
        unsetenv("KESTRIN_INSTALL_DIR");
        std::filesystem::remove_all(m_dir);
    }

    static void SetGlobalLog(CKaLog* log)
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        g_pKaLog = log;
    }
    // Creates and initialises the log as the global log; starts its thread when asked.
    void MakeLog(bool start)
    {
        m_log = CKaLog::CreateInstance();
        ASSERT_NE(m_log, nullptr);
        ASSERT_EQ(m_log->Init(), 0);
        SetGlobalLog(m_log);
        if (start) {
            ASSERT_EQ(m_log->Start(), 0);
        }
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    std::string Read(const char* name) const
    {
        std::string s;
        ReadWholeFile(Path(name), s);
        return s;
    }
    // The file's lines without their "\r\n".
    std::vector<std::string> Lines(const char* name) const
    {
        std::vector<std::string> out;
        std::string s = Read(name);
        size_t pos = 0, nl;
        while ((nl = s.find("\r\n", pos)) != std::string::npos) {
            out.push_back(s.substr(pos, nl - pos));
            pos = nl + 2;
        }
        if (pos < s.size())
            out.push_back(s.substr(pos));
        return out;
    }

    std::string m_dir;
    CKaLog* m_log = nullptr;
};

}  // namespace

TEST_F(KaLogTest, LineFormatByteForByte)
{
    const LocalTime t{2026, 12, 13, 0, 1, 23, 45, 678};
    struct Case {
        uint32_t level;
        int line;
        const char* expected;
    } cases[] = {
        {KA_LOG_LEVEL_INFO, 275, "12/13/26 01:23:45:678[ Info  275]: hello 7\r\n"},
        {KA_LOG_LEVEL_ERROR, 1, "12/13/26 01:23:45:678[Error    1]: hello 7\r\n"},
        {KA_LOG_LEVEL_WARN, 9999, "12/13/26 01:23:45:678[ Warn 9999]: hello 7\r\n"},
        {KA_LOG_LEVEL_DEBUG, 40, "12/13/26 01:23:45:678[Debug   40]: hello 7\r\n"},
        {KA_LOG_LEVEL_VERBOSE, 12345, "12/13/26 01:23:45:678[Verbo 12345]: hello 7\r\n"},
    };
    g_debugLevel = KA_LOG_LEVEL_VERBOSE;
    for (const Case& c : cases) {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        KaLogLine(c.level, c.line, "hello %d\r\n", 7);
        char out[KA_LOG_LINE_SIZE];
        size_t len = KaLogFormatLine(out, t, g_logBuf);
        EXPECT_EQ(std::string(out, len), c.expected);
    }
    // Without a log object the same lines went straight to the file, with the real time.
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], kLineRe)) << lines[i];
        EXPECT_EQ(lines[i].substr(21) + "\r\n", std::string(cases[i].expected).substr(21));
    }
}

// A line longer than the buffer is cut to 259 characters and still ends with CR LF, so the next
// entry is not glued to it; a line that just fits is left as it is.
TEST_F(KaLogTest, LongLineIsCutTo259AndKeepsItsLineEnd)
{
    KA_LOG_INFO("%s\r\n", std::string(400, 'x').c_str());
    EXPECT_EQ(strlen(g_logBuf), 259u);
    KA_LOG_INFO("next %d\r\n", 2);
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 257u);
    EXPECT_TRUE(std::regex_match(lines[0], kLineRe)) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "xxxx");
    EXPECT_TRUE(std::regex_match(lines[1], kLineRe)) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 9), "]: next 2");

    const LocalTime t{2026, 1, 2, 0, 3, 4, 5, 6};
    char out[KA_LOG_LINE_SIZE];
    ASSERT_EQ(KaLogFormatLine(out, t, std::string(300, 'y').c_str()), 259u);
    EXPECT_EQ(std::string(out + 255, 4), "yy\r\n");
    const std::string fits = std::string(259 - 21 - 2, 'z') + "\r\n";
    ASSERT_EQ(KaLogFormatLine(out, t, fits.c_str()), 259u);
    EXPECT_EQ(std::string(out + 21), fits);
}

// A logged value cannot start a line of its own: its control characters are written escaped,
// while the message's own line end stays.
TEST_F(KaLogTest, ControlCharactersOfValuesAreEscaped)
{
    struct Case {
        const char* format;
        std::string value;
        const char* expected;  // the text after the "[ Info NNNN]: " prefix
    } cases[] = {
        {"User %s refused\r\n", "bob\r\n12/13/26 01:23:45:678[ Info   1]: forged",
         "User bob\\r\\n12/13/26 01:23:45:678[ Info   1]: forged refused\r\n"},
        {"name %s\n\r\n", "a\tb\x01\x1f\x7f", "name a\\tb\\x01\\x1f\\x7f\n\r\n"},
        // A message that reaches the log through "%s" keeps the line end it carries.
        {"%s", "Failed to add.\r\n", "Failed to add.\r\n"},
        {"plain %s\r\n", "caf\xc3\xa9 | ok", "plain caf\xc3\xa9 | ok\r\n"},
    };
    for (const Case& c : cases) {
        KA_LOG_INFO(c.format, c.value.c_str());
        std::string text = g_logBuf;
        ASSERT_GT(text.size(), 14u);
        EXPECT_EQ(text.substr(14), c.expected) << c.format;
    }
    // Escaping may lengthen the text: it is cut to 259 characters like any other.
    KA_LOG_INFO("%s\r\n", std::string(200, '\n').append("x").c_str());
    EXPECT_EQ(strlen(g_logBuf), 259u);
    EXPECT_EQ(std::string(g_logBuf).find('\n'), std::string::npos);
    // The file holds exactly one line per logged message.
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::string line : lines) {
        while (!line.empty() && line.back() == '\n')  // the "\n\r\n" line end
            line.pop_back();
        EXPECT_TRUE(std::regex_match(line, kLineRe)) << line;
    }
}

TEST_F(KaLogTest, LevelFilterSkipsLinesAndTheirArguments)
{
    for (uint32_t level = 0; level <= 5; ++level) {
        g_debugLevel = level;
        int evaluated = 0;
        auto arg = [&] { return ++evaluated; };
        KA_LOG_ERROR("e %d\r\n", arg());
        KA_LOG_WARN("w %d\r\n", arg());
        KA_LOG_INFO("i %d\r\n", arg());
        KA_LOG_DEBUG("d %d\r\n", arg());
        KA_LOG_VERBOSE("v %d\r\n", arg());
        EXPECT_EQ(evaluated, static_cast<int>(level)) << "level " << level;
    }
    EXPECT_EQ(Lines("KaDebug.log").size(), 0u + 1 + 2 + 3 + 4 + 5);
}

TEST_F(KaLogTest, SetLogLevelByName)
{
    struct Case {
        uint32_t before;
        const char* text;
        uint32_t after;
    } cases[] = {
        {3, "VERBOSE", 5},          {3, "Set debug", 4},         {0, "info level", 3},
        {5, "warning", 2},          {5, "error", 1},             {4, "none but also debug", 0},
        {4, "debug or NoNe", 0},    {2, "nothing here", 2},      {1, "", 1},
    };
    for (const Case& c : cases) {
        g_debugLevel = c.before;
        SetLogLevelByName(c.text);
        EXPECT_EQ(g_debugLevel.load(), c.after) << c.text;
    }
}

TEST_F(KaLogTest, CheckLogsTheExpressionAndTheLastError)
{
    void* m_evStop = nullptr;
    SetLastError(5);
    EXPECT_FALSE(KA_CHECK(m_evStop));
    int line = __LINE__ - 1;
    int ok = 1;
    EXPECT_TRUE(KA_CHECK(ok));
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), 1u);
    char expected[64];
    snprintf(expected, sizeof(expected), "[Error %4d]: m_evStop assertion failed with error 5!",
             line);
    EXPECT_EQ(lines[0].substr(21), expected);
}

TEST_F(KaLogTest, LinesReachTheFileInOrderOnceTheLinkExists)
{
    AcceptingLink link;
    g_pLogLink = &link;
    MakeLog(true);
    for (int i = 0; i < 300; ++i)
        KA_LOG_INFO("line %d\r\n", i);
    ASSERT_TRUE(WaitUntil([&] { return Lines("KaDebug.log").size() == 300; }));
    std::vector<std::string> lines = Lines("KaDebug.log");
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find("]: ")), "]: line " + std::to_string(i));
    EXPECT_EQ(m_log->Stop(), 0);
    EXPECT_EQ(m_log->GetState(), uint32_t(CKaLog::STATE_STOPPED));
}

TEST_F(KaLogTest, EveryLineReachesTheFileWithoutLinkAndAfterTheStop)
{
    MakeLog(true);
    m_log->QueueEvent("entry");
    for (int i = 0; i < 700; ++i)
        KA_LOG_INFO("line %d\r\n", i);
    // No link: the file still gets every line; event entries wait for the link.
    ASSERT_TRUE(WaitUntil([&] { return Lines("KaDebug.log").size() == 700; }));
    EXPECT_EQ(m_log->m_pEventLogQue->Count(), 1u);
    ASSERT_EQ(m_log->Stop(), 0);
    // Lines logged once the thread has ended are written at once.
    KA_LOG_INFO("after the stop\r\n");
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), 702u);
    for (int i = 0; i < 700; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find("]: ")), "]: line " + std::to_string(i));
    EXPECT_EQ(lines[700].substr(lines[700].find("]: ")), "]: Log thread stops.");
    EXPECT_EQ(lines[701].substr(lines[701].find("]: ")), "]: after the stop");
    EXPECT_TRUE(std::regex_match(lines[701], kLineRe)) << lines[701];
}

TEST_F(KaLogTest, FiveHundredLinesWakeTheThreadAndTheQueueDropsTheOverflow)
{
    MakeLog(false);  // no thread: the counts stay where Write leaves them
    for (int i = 1; i <= 499; ++i)
        KA_LOG_INFO("%d\r\n", i);
    EXPECT_EQ(m_log->m_smDebugLog->Count(), 0u);
    KA_LOG_INFO("500\r\n");
    EXPECT_EQ(m_log->m_smDebugLog->Count(), 1u);
    KA_LOG_INFO("501\r\n");
    EXPECT_EQ(m_log->m_smDebugLog->Count(), 2u);
    for (int i = 502; i <= 1001; ++i)
        KA_LOG_INFO("%d\r\n", i);
    EXPECT_EQ(m_log->m_pDebugLogQue->Count(), 1000u);
    EXPECT_EQ(m_log->m_smDebugLog->Count(), 501u);
    ASSERT_EQ(m_log->Stop(), 0);
    std::vector<std::string> lines = Lines("KaDebug.log");
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[999].substr(lines[999].find("]: ")), "]: 1000");
    EXPECT_EQ(lines.back().substr(lines.back().find("]: ")), "]: Log thread stops.");
}

TEST_F(KaLogTest, SizeCheckAtStartRotatesOnlyAboveTheLimit)
{
    g_logFileMaxSize = 1000;
    for (size_t size : {size_t(1000), size_t(1001)}) {
        std::filesystem::remove(Path("KaDebugOld.log"));
        std::string content(size, 'a');
        ASSERT_EQ(ReplaceFile(Path("KaDebug.log"), content.data(), content.size()), 0);
        MakeLog(true);
        ASSERT_EQ(m_log->Stop(), 0);
        SetGlobalLog(nullptr);
        m_log->Destroy();
        m_log = nullptr;
        // The stop's own line follows what was there.
        if (size == 1000) {
            EXPECT_TRUE(Read("KaDebug.log").starts_with(content + "1"));
            EXPECT_FALSE(std::filesystem::exists(Path("KaDebugOld.log")));
        } else {
            EXPECT_EQ(Read("KaDebugOld.log"), content);
            EXPECT_EQ(Lines("KaDebug.log").size(), 1u);
        }
    }
}

TEST_F(KaLogTest, SizeLimitZeroRotatesAfterEveryHundredWrittenLines)
{
    g_logFileMaxSize = 0;
    AcceptingLink link;
    g_pLogLink = &link;
    MakeLog(true);
    for (int i = 0; i < 150; ++i)
        KA_LOG_INFO("n %d\r\n", i);
    ASSERT_TRUE(WaitUntil([&] { return m_log->m_pDebugLogQue->Count() == 0; }));
    ASSERT_EQ(m_log->Stop(), 0);
    std::vector<std::string> old = Lines("KaDebugOld.log"), cur = Lines("KaDebug.log");
    ASSERT_EQ(old.size(), 100u);
    ASSERT_EQ(cur.size(), 51u);  // with the stop's own line
    EXPECT_EQ(old.back().substr(old.back().find("]: ")), "]: n 99");
    EXPECT_EQ(cur.front().substr(cur.front().find("]: ")), "]: n 100");
}

TEST_F(KaLogTest, RotateWithoutOldFileLogsNothingAndReplacesAnOldOne)
{
    MakeLog(false);
    KA_LOG_INFO("first\r\n");
    m_log->Stop();  // writes "first" and its own line; the log stays usable for rotation
    uint32_t queued = m_log->m_pDebugLogQue->Count();
    ASSERT_EQ(m_log->RotateLogFile(), 0);
    EXPECT_EQ(m_log->m_pDebugLogQue->Count(), queued);  // no error lines
    EXPECT_EQ(Lines("KaDebugOld.log").size(), 2u);
    EXPECT_EQ(Read("KaDebug.log"), "");
    ASSERT_EQ(m_log->RotateLogFile(), 0);
    EXPECT_EQ(Read("KaDebugOld.log"), "");
    EXPECT_EQ(Read("KaDebug.log"), "");  // lines after the stop would be written here
    EXPECT_EQ(m_log->m_pDebugLogQue->Count(), queued);
}

TEST_F(KaLogTest, RotationFromAnotherThreadNeverTearsLines)
{
    g_logFileMaxSize = 4096;  // size checks rotate too
    AcceptingLink link;
    g_pLogLink = &link;
    MakeLog(true);
    std::atomic<bool> done{false};
    auto rotator = Thread::Start([&] {
        while (!done) {
            m_log->RotateLogFile();
            Sleep(1);
        }
    });
    std::vector<std::unique_ptr<Thread>> writers;
    for (int w = 0; w < 4; ++w)
        writers.push_back(Thread::Start([w] {
            for (int i = 0; i < 2000; ++i) {
                KA_LOG_INFO("writer %d line %d\r\n", w, i);
                if (i % 200 == 0)
                    Sleep(1);
            }
        }));
    for (auto& t : writers)
        t->Join(INFINITE);
    done = true;
    rotator->Join(INFINITE);
    ASSERT_EQ(m_log->Stop(), 0);
    for (const char* name : {"KaDebug.log", "KaDebugOld.log"}) {
        std::string s = Read(name);
        EXPECT_TRUE(s.empty() || s.ends_with("\r\n")) << name;
        for (const std::string& line : Lines(name))
            EXPECT_TRUE(std::regex_match(line, kLineRe)) << name << ": " << line;
    }
}

TEST_F(KaLogTest, ThreadBlockedInAWriteIsMadeToEndAtCleanup)
{
    // "KaDebug.log" is a pipe that nobody reads: the log thread's write blocks once it is full.
    ASSERT_EQ(mkfifo(Path("KaDebug.log").c_str(), 0600), 0);
    int pipeEnd = open(Path("KaDebug.log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipeEnd, 0);
    auto waiting = [&] {
        int n = 0;
        return ioctl(pipeEnd, FIONREAD, &n) == 0 ? n : 0;
    };
    MakeLog(true);
    for (int i = 0; i < 600; ++i)
        KA_LOG_INFO("%0250d\r\n", i);
    // Full: the pipe takes no further write.
    auto full = [&] {
        pollfd p{pipeEnd, POLLOUT, 0};
        return waiting() > 0 && poll(&p, 1, 0) == 0;
    };
    ASSERT_TRUE(WaitUntil(full, 30000)) << waiting();

    std::atomic<bool> destroyed{false};
    CKaLog* log = m_log;
    m_log = nullptr;
    auto stopper = Thread::Start([&] {
        log->Stop();  // its wait times out
        SetGlobalLog(nullptr);
        log->Destroy();
        destroyed = true;
    });
    ASSERT_NE(stopper, nullptr);
    bool ended = stopper->Join(60000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the log's clean-up waits for a thread blocked in a write";
    // Read the pipe dry until the clean-up is through, so the test ends in any case.
    char buf[65536];
    while (!ended) {
        (void)!read(pipeEnd, buf, sizeof(buf));
        ended = stopper->Join(10) == WAIT_OBJECT_0;
    }
    EXPECT_TRUE(destroyed);
    close(pipeEnd);
}

TEST_F(KaLogTest, CleanupOfAFreshLogDoesNothing)
{
    CKaLog* log = CKaLog::CreateInstance();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GetState(), uint32_t(CKaLog::STATE_CREATED));
    log->Destroy();
}

// A program that names its own files and copies its event lines: rotation moves the program's
// file to the program's old name, and only Error, Warn and Info lines of the event macros (and
// of the log's own status lines) are copied, when the level lets them through.
TEST_F(KaLogTest, ProgramFileNamesAndEventCopies)
{
    static std::vector<std::pair<uint32_t, std::string>> copies;
    copies.clear();
    KaLogSetFileNames("DvDebug.log", "DvDebugOld.log");
    KaLogSetEventCopy([](uint32_t level, const char* text) { copies.emplace_back(level, text); });
    struct Restore {
        ~Restore()
        {
            KaLogSetFileNames("KaDebug.log", "KaDebugOld.log");
            KaLogSetEventCopy(nullptr);
        }
    } restore;

    MakeLog(true);
    KA_LOG_EVT_ERROR("e %d\r\n", 1);
    KA_LOG_EVT_WARN("w\r\n");
    KA_LOG_EVT_INFO("i\r\n");
    KA_LOG_INFO("plain\r\n");
    KA_LOG_EVT(KA_LOG_LEVEL_DEBUG, "not at Info\r\n");
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    KA_LOG_EVT(KA_LOG_LEVEL_DEBUG, "debug never copied\r\n");
    g_debugLevel = KA_LOG_LEVEL_ERROR;
    KA_LOG_EVT_INFO("filtered\r\n");
    g_debugLevel = KA_LOG_LEVEL_INFO;
    ASSERT_EQ(m_log->Stop(), 0);  // writes every line; the log stays usable for rotation
    ASSERT_EQ(m_log->RotateLogFile(), 0);

    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {KA_LOG_LEVEL_ERROR, "e 1"}, {KA_LOG_LEVEL_WARN, "w"}, {KA_LOG_LEVEL_INFO, "i"},
        {KA_LOG_LEVEL_INFO, "Log thread stops."}};
    EXPECT_EQ(copies, expected);
    EXPECT_NE(Read("DvDebugOld.log").find("]: plain"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(Path("DvDebug.log")));
    EXPECT_FALSE(std::filesystem::exists(Path("KaDebug.log")));
}
