// The exact bytes of composed update messages: the message text and the XML body of a table of
// messages, so that any change to how they are composed is checked byte for byte.
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/qrv_user_msg.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

// Every composed body starts with this declaration; the tests compare whole bodies as kDecl, then
// the list XML, then one NUL byte.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The arguments of one AddEntry call. The name may be nullptr. The cases below show how isAdd and
// isUser pick the list: 1/1 add_list, 0/1 del_list, 1/0 machine_add_list, 0/0 machine_del_list.
struct Entry {
    const char* address;
    const char* name;
    uint32_t timestamp;
    uint32_t timeout;
    int isAdd;
    int isUser;
};

// The body as an entry's lines appear in it.
std::string EntryXml(const std::string& ip, const std::string& user, const std::string& primary,
                     const std::string& timestamp, const std::string& timeout)
{
    // An empty ip or user becomes a self-closing element. Timeout is written whenever the string
    // is non-empty, so an add with timeout 0 still shows <timeout>0</timeout>.
    std::string s = "\t\t<entry>\n\t\t\t" + (ip.empty() ? "<ip/>"s : "<ip>" + ip + "</ip>") + "\n\t\t\t" +
                    (user.empty() ? "<user/>"s : "<user>" + user + "</user>") + "\n";
    // primary_user_name appears only for names that carry one; callers pass "" for the rest.
    if (!primary.empty())
        s += "\t\t\t<primary_user_name>" + primary + "</primary_user_name>\n";
    s += "\t\t\t<timestamp>" + timestamp + "</timestamp>\n";
    // Deletes pass "" here, which drops the element, because delete entries carry no timeout.
    if (!timeout.empty())
        s += "\t\t\t<timeout>" + timeout + "</timeout>\n";
    return s + "\t\t</entry>\n";
}

// Sets the global service pointer for the length of each test. m_dir is declared before m_svc, so
// by language rules it is constructed first and destroyed last.
class MsgUidsBytesTest : public ::testing::Test {
protected:
    void SetUp() override { g_pKaService = &m_svc; }
    void TearDown() override { g_pKaService = nullptr; }

    // The body bytes (with their NUL) of a message filled with entries and composed; checks the
    // frame's fields and its message text on the way.
    std::string ComposeBody(const std::vector<Entry>& entries, std::vector<int>* results = nullptr)
    {
        // Runs the full order the message needs: CreateInstance, Init, every AddEntry, Compose,
        // then reading the frame, then Release. Each AddEntry return is recorded in call order, so
        // tests can check which entries were refused.
        CMsgUids* msg = CMsgUids::CreateInstance();
        EXPECT_EQ(msg->Init(&m_stats), 0);
        for (const Entry& e : entries) {
            int rc = msg->AddEntry(e.address, e.name, e.timestamp, e.timeout, e.isAdd, e.isUser);
            if (results)
                results->push_back(rc);
        }
        EXPECT_EQ(msg->Compose(), 0);
        // The body is copied out before Release, because the last Release frees the message's
        // memory.
        std::string body = CheckFrame(msg->GetMsg());
        msg->Release();
        return body;
    }

    // Checks the reply header and rebuilds the expected message text from the frame's own now and
    // body size. For an empty table the body is the 39-byte declaration, the 22-byte
    // "<ip_users>\n</ip_users>" and a NUL, so body_len is 62.
    static std::string CheckFrame(const qrv_user_msg* m)
    {
        EXPECT_EQ(m->op, QRV_USER_MSG_OP_REPLY);
        EXPECT_EQ(m->cmd, QRV_USER_MSG_CMD_USER_IP);
        EXPECT_EQ(m->status, 1u);
        EXPECT_EQ(m->is_xml, 1u);
        // The header's length counts only the message text; the body follows separately with its
        // own length.
        EXPECT_EQ(m->hdr.msglen, m->msg_len);
        EXPECT_EQ(m->hdr.type, QRV_USER_MSG_TYPE);
        // The string is built from the length, not from the first NUL, so the trailing NUL stays
        // in and counts toward body_len.
        std::string body(m->body, m->body_len);
        std::string text(m->msg, m->msg_len);
        std::string expected = kDecl + "<msg>\n\t<op>reply</op>\n\t<cmd>user_ip</cmd>\n\t<status>success</status>\n"
                               "\t<now>" + std::to_string(m->now) + "</now>\n\t<body_len>" +
                               std::to_string(body.size()) + "</body_len>\n</msg>" + '\0';
        EXPECT_EQ(text, expected);
        // Rejects a zero or otherwise unset time.
        EXPECT_GT(m->now, 1600000000u);
        return body;
    }

    KaTestDir m_dir;
    CKaService m_svc;
    // Zero-initialised allocation counters for the message. The last test compares allocated
    // against freed.
    qrv_alloc_stats m_stats{};
};

TEST_F(MsgUidsBytesTest, BodiesAreByteExact)
{
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::string body;  // without the declaration and the final NUL
    };
    // Each case gives a body that proves a rule. Lists appear in the order their first entry
    // arrived, and entries keep call order within a list. An at sign after the first character
    // adds primary_user_name, even on machine entries such as "@lead". Ampersand, angle brackets
    // and double quotes are escaped, while apostrophes, tabs and UTF-8 pass through. A null name
    // reads like an empty one. 4294967295 is printed unsigned.
    const Case cases[] = {
        {"no entries", {}, "<ip_users>\n</ip_users>"},
        {"one user add",
         {{"10.0.0.1", "jdoe", 1700000000, 3600, 1, 1}},
         "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", "jdoe", "", "1700000000", "3600") +
             "\t</add_list>\n</ip_users>"},
        {"lists in the order of their first entry; deletes carry no timeout",
         {{"10.0.0.9", "WS01$", 7, 0, 0, 0},
          {"10.0.0.1", "jdoe", 1, 60, 1, 1},
          {"10.0.0.8", "WS02$", 8, 120, 1, 0},
          {"10.0.0.3", "old", 9, 0, 0, 1},
          {"10.0.0.10", "WS03$", 10, 0, 0, 0},
          {"fe80::1", "corp\\u2", 2, 0, 1, 1}},
         "<ip_users>\n\t<machine_del_list>\n" + EntryXml("10.0.0.9", "WS01$", "", "7", "") +
             EntryXml("10.0.0.10", "WS03$", "", "10", "") + "\t</machine_del_list>\n\t<add_list>\n" +
             EntryXml("10.0.0.1", "jdoe", "", "1", "60") + EntryXml("fe80::1", "corp\\u2", "", "2", "0") +
             "\t</add_list>\n\t<machine_add_list>\n" + EntryXml("10.0.0.8", "WS02$", "", "8", "120") +
             "\t</machine_add_list>\n\t<del_list>\n" + EntryXml("10.0.0.3", "old", "", "9", "") +
             "\t</del_list>\n</ip_users>"},
        {"names with an at sign carry their legacy form and themselves",
         {{"10.0.0.2", "JDoe@Corp", 8, 60, 1, 1}, {"10.0.0.4", "x@", 4, 0, 0, 1}, {"10.0.0.5", "@lead", 5, 1, 1, 0}},
         "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.2", "corp\\jdoe", "JDoe@Corp", "8", "60") +
             "\t</add_list>\n\t<del_list>\n" + EntryXml("10.0.0.4", "x", "x@", "4", "") +
             "\t</del_list>\n\t<machine_add_list>\n" + EntryXml("10.0.0.5", "@lead", "@lead", "5", "1") +
             "\t</machine_add_list>\n</ip_users>"},
        {"escaping of names and addresses",
         {{"10.0.0.1&<>", "a<b> & \"c\" 'd'", 1, 2, 1, 1}, {"10.0.0.2", "O'Neil&Co@Dom<x>", 3, 4, 1, 1}},
         "<ip_users>\n\t<add_list>\n" +
             EntryXml("10.0.0.1&amp;&lt;&gt;", "a&lt;b&gt; &amp; &quot;c&quot; 'd'", "", "1", "2") +
             EntryXml("10.0.0.2", "dom&lt;x&gt;\\o'neil&amp;co", "O'Neil&amp;Co@Dom&lt;x&gt;", "3", "4") +
             "\t</add_list>\n</ip_users>"},
        {"text beyond printable ASCII is written as it is",
         {{"10.0.0.1", "corp\\M\xC3\xBCller\t", 1, 2, 1, 1}, {"10.0.0.2", "J\xC3\xB6rg@Dom", 3, 4, 1, 1}},
         "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", "corp\\M\xC3\xBCller\t", "", "1", "2") +
             EntryXml("10.0.0.2", "dom\\j\xC3\xB6rg", "J\xC3\xB6rg@Dom", "3", "4") + "\t</add_list>\n</ip_users>"},
        {"empty and missing texts, extreme numbers",
         {{"", "", 0, 0, 1, 1}, {"10.0.0.1", nullptr, 4294967295u, 4294967295u, 1, 1}, {"10.0.0.2", "", 0, 0, 0, 0}},
         "<ip_users>\n\t<add_list>\n" + EntryXml("", "", "", "0", "0") +
             EntryXml("10.0.0.1", "", "", "4294967295", "4294967295") + "\t</add_list>\n\t<machine_del_list>\n" +
             EntryXml("10.0.0.2", "", "", "0", "") + "\t</machine_del_list>\n</ip_users>"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.what);
        // The expected bytes are built as declaration, case body and closing NUL, mirroring what
        // Compose writes.
        EXPECT_EQ(ComposeBody(c.entries), kDecl + c.body + '\0');
    }
}

TEST_F(MsgUidsBytesTest, ThirtyOneEntriesFillTheMessageAndLargeBodiesMoveToTheHeap)
{
    // 31 entries with names long enough that the body outgrows the inline buffer; the 32nd and
    // 33rd are refused and leave no trace.
    std::vector<Entry> entries;
    // Each name is over 300 bytes, so 31 entries take the body past the inline buffer.
    std::vector<std::string> names, addresses;
    for (int i = 0; i < 33; ++i) {
        names.push_back("corp\\user" + std::to_string(i) + std::string(300, 'n'));
        addresses.push_back("10.1.0." + std::to_string(i));
    }
    std::string adds, deletes;
    for (int i = 0; i < 33; ++i) {
        // Every third entry starting at i = 1 is a delete. Among i = 0..30 that gives 10 deletes
        // and 21 adds. The refused i = 31 is a delete and i = 32 an add, so both kinds are
        // refused.
        const bool isAdd = i % 3 != 1;
        entries.push_back({addresses[i].c_str(), names[i].c_str(), static_cast<uint32_t>(100 + i),
                           static_cast<uint32_t>(i), isAdd ? 1 : 0, 1});
        // Refused entries must leave no trace, so they get no expected XML.
        if (i >= 31)
            continue;
        (isAdd ? adds : deletes) += EntryXml(addresses[i], names[i], "", std::to_string(100 + i),
                                             isAdd ? std::to_string(i) : "");
    }
    std::vector<int> results;
    const std::string body = ComposeBody(entries, &results);
    std::vector<int> expected(31, 0);
    // 31 zeros, then -1 for each refused entry.
    expected.insert(expected.end(), {-1, -1});
    EXPECT_EQ(results, expected);
    // Proves the heap path was taken rather than the inline buffer.
    EXPECT_GT(body.size(), QRV_USER_MSG_INLINE_BODY_SIZE);
    // add_list comes first because entry 0 is an add.
    EXPECT_EQ(body, kDecl + "<ip_users>\n\t<add_list>\n" + adds + "\t</add_list>\n\t<del_list>\n" + deletes +
                        "\t</del_list>\n</ip_users>" + '\0');
}

TEST_F(MsgUidsBytesTest, AnOverlongEscapedValueIsCutAtAWholeEntity)
{
    // 60000 ampersands escape to 300000 bytes; the text is cut after the last whole entity
    // that fits 262143 bytes.
    const std::string name(60000, '&');
    std::string cut;
    // 262143 / 5 truncates to 52428 whole "&amp;" entities, which is 262140 bytes. The 3 bytes
    // left cannot hold another entity, so the cut falls on an entity boundary.
    for (int i = 0; i < 262143 / 5; ++i)
        cut += "&amp;";
    EXPECT_EQ(ComposeBody({{"10.0.0.1", name.c_str(), 1, 2, 1, 1}}),
              kDecl + "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", cut, "", "1", "2") +
                  "\t</add_list>\n</ip_users>" + '\0');
}

TEST_F(MsgUidsBytesTest, ValuesNoParserWouldReadAreRefusedAndLeftOut)
{
    // Refused inputs, in order: a control byte in a name, a byte never valid in UTF-8, a control
    // byte in an address, and a UTF-8 lead byte cut short by "@". CR and LF in the last name are
    // accepted.
    const std::vector<Entry> entries = {
        {"10.0.0.1", "bad\x01", 1, 2, 1, 1},   {"10.0.0.2", "bad\xFF", 1, 2, 1, 1},
        {"10.0.0.3\x1F", "jdoe", 1, 2, 1, 1},  {"10.0.0.4", "x\xC3@Dom", 1, 2, 1, 1},
        {"10.0.0.5", "ok\r\n", 5, 6, 1, 1},
    };
    std::vector<int> results;
    EXPECT_EQ(ComposeBody(entries, &results),
              kDecl + "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.5", "ok\r\n", "", "5", "6") +
                  "\t</add_list>\n</ip_users>" + '\0');
    const int refused = CMsgUids::kRefused;
    // Each refused entry returns kRefused, and only the fifth entry reaches the body.
    EXPECT_EQ(results, (std::vector<int>{refused, refused, refused, refused, 0}));
}

TEST_F(MsgUidsBytesTest, AnOverlongPlainValueIsCutLikeAnEscapedOne)
{
    const std::string name(300000, 'n');
    // Unescaped text is cut at the same 262143-byte limit.
    EXPECT_EQ(ComposeBody({{"10.0.0.1", name.c_str(), 1, 2, 1, 1}}),
              kDecl + "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", name.substr(0, 262143), "", "1", "2") +
                  "\t</add_list>\n</ip_users>" + '\0');
}

TEST_F(MsgUidsBytesTest, ComposingAgainTakesLaterEntriesClearingEmptiesAndReleaseFreesEverything)
{
    CMsgUids* msg = CMsgUids::CreateInstance();
    ASSERT_EQ(msg->Init(&m_stats), 0);
    ASSERT_EQ(msg->AddEntry("10.0.0.1", "a", 1, 2, 1, 1), 0);
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(CheckFrame(msg->GetMsg()),
              kDecl + "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", "a", "", "1", "2") +
                  "\t</add_list>\n</ip_users>" + '\0');
    // Entries accumulate across Compose calls, so the second body still holds the first entry.
    ASSERT_EQ(msg->AddEntry("10.0.0.2", "b", 3, 0, 0, 0), 0);
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(CheckFrame(msg->GetMsg()),
              kDecl + "<ip_users>\n\t<add_list>\n" + EntryXml("10.0.0.1", "a", "", "1", "2") +
                  "\t</add_list>\n\t<machine_del_list>\n" + EntryXml("10.0.0.2", "b", "", "3", "") +
                  "\t</machine_del_list>\n</ip_users>" + '\0');

    // Cleared, the message starts again from an empty body.
    msg->Clear();
    // Clear empties both counts; the next Compose yields a table with no lists.
    EXPECT_EQ(msg->GetAddCount() + msg->GetDelCount(), 0);
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(CheckFrame(msg->GetMsg()), kDecl + "<ip_users>\n</ip_users>" + '\0');
    // isAdd 0 with isUser 1 lands in del_list, and its timeout of 5 is dropped.
    ASSERT_EQ(msg->AddEntry("10.0.0.3", "c", 4, 5, 0, 1), 0);
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(CheckFrame(msg->GetMsg()), kDecl + "<ip_users>\n\t<del_list>\n" + EntryXml("10.0.0.3", "c", "", "4", "") +
                                             "\t</del_list>\n</ip_users>" + '\0');
    msg->Release();
    // After Release, every allocation counted through m_stats has been freed.
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

}  // namespace
