// Framed messages: composing against hand-written frames, reading them back over a real
// loopback TLS connection, and refusing bad frames.
#include "common/runtime/qrv_user_msg.h"

#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_ssl.h"
#include "tests/peers/TlsPair.h"
#include "tests/runtime/support/LogCapture.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::LogCapture;
using kestrin::test::PeerRead;
using kestrin::test::PeerWrite;
using kestrin::test::TlsPair;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Builds the 16-byte frame header: 4 name bytes, the version as 4 bytes, the type and the maximum
// version as 2 bytes each, then msglen as 4 bytes, every number most significant byte first; for
// example, Header(0) gives 'Q','R','V',0, 0,0,0,5, 0,0x21, 0,5, 0,0,0,0.
std::string Header(uint32_t msglen, uint32_t version = 5, uint16_t type = 33, uint16_t maxVersion = 5,
                   const char name[4] = "QRV")
{
    // Copies exactly four bytes, so for "QRV" the terminating NUL becomes the fourth byte, while
    // "QRVX" puts an X there and leaves no NUL.
    std::string h(name, 4);
    // Shifts of 24, 16, 8 and 0 emit the version high byte first; the char cast keeps only the low
    // 8 bits of each shift.
    for (int s = 24; s >= 0; s -= 8)
        h += static_cast<char>(version >> s);
    h += static_cast<char>(type >> 8);
    h += static_cast<char>(type);
    h += static_cast<char>(maxVersion >> 8);
    h += static_cast<char>(maxVersion);
    // msglen counts only the message text; a body's length travels inside the text as body_len,
    // never in the header.
    for (int s = 24; s >= 0; s -= 8)
        h += static_cast<char>(msglen >> s);
    return h;
}

// The message text as the agent writes it: declaration, <msg>, one TAB-indented line per
// child, </msg> and a NUL where the last line feed would be.
std::string MsgText(const std::vector<std::string>& children)
{
    std::string t = kDecl + "<msg>\n";
    for (const auto& c : children)
        t += "\t" + c + "\n";
    // The text's size includes this NUL, so it is part of the msglen that Frame announces.
    return t + "</msg>" + std::string(1, '\0');
}

// Header, then the text, then the body appended raw; with no body the frame ends with the text's
// NUL.
std::string Frame(const std::string& text, const std::string& body = {})
{
    return Header(static_cast<uint32_t>(text.size())) + text + body;
}

// Each test gets a fresh record that counts its allocations in m_stats and a loopback TLS
// connection whose server end is the side under test.
class UserMsgTest : public ::testing::Test {
protected:
    void SetUp() override { m_msg = qrv_user_msg_construct(&m_stats); }
    void TearDown() override
    {
        // Destructing first lets the allocation check cover every objdb or obj the test handed
        // over with &m_stats, such as parameters and bodydb, which the record must have released.
        qrv_user_msg_destruct(m_msg);
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed) << "leak in the record or its buffers";
        // Undoes the clock and wait-slice overrides installed by StalledPeerEndsInTheTimeOutResult
        // so they do not reach later tests.
        qrv_ssl_set_clock(nullptr);
        qrv_ssl_set_wait_slice_ms(0);
    }

    // Writes the record on the server end and returns exactly the bytes that arrived.
    std::string WriteAndCapture(size_t expected)
    {
        // Sized up front so the peer thread can read straight into it while the server writes;
        // reading concurrently lets a frame larger than the socket buffers finish writing.
        std::string got(expected, '\0');
        std::thread peer([&] { EXPECT_EQ(PeerRead(m_pair.client(), got.data(), expected), expected); });
        EXPECT_EQ(qrv_user_msg_write(m_pair.server(), m_msg), 0);
        peer.join();
        char extra;
        // A further one-byte read must come back empty, proving the write sent nothing past the
        // frame.
        EXPECT_EQ(PeerRead(m_pair.client(), &extra, 1, 50), 0u) << "bytes beyond the frame";
        return got;
    }

    // Sends raw bytes from the peer and reads one frame on the server end.
    int ReadRaw(const std::string& bytes)
    {
        // The peer writes from its own thread while the server end reads, so frames of any size
        // get through; join only after the read returns.
        std::thread peer([&] { PeerWrite(m_pair.client(), bytes.data(), bytes.size()); });
        int rc = qrv_user_msg_read(m_pair.server(), m_msg);
        peer.join();
        return rc;
    }

    // Composing stamps m_msg->now into the text, so the expected text must carry the same value
    // for the byte-for-byte comparison.
    std::string Now() const { return "<now>" + std::to_string(m_msg->now) + "</now>"; }

    qrv_alloc_stats m_stats{};
    qrv_user_msg* m_msg = nullptr;
    TlsPair m_pair;
};

TEST_F(UserMsgTest, BareRecordIsExactlyTheSixteenByteHeader)
{
    // These are the bytes of Header(0): name "QRV", version 5, type 33 (0x21), maximum 5 and a
    // message length of 0.
    const char expected[16] = {'Q', 'R', 'V', 0, 0, 0, 0, 5, 0, 0x21, 0, 5, 0, 0, 0, 0};
    EXPECT_EQ(WriteAndCapture(16), std::string(expected, 16));
    // The version reply of the firewall link is the same header with type 6.
    ASSERT_EQ(qrv_user_msg_set_hdr_type(m_msg, QRV_USER_MSG_TYPE_VERSION_REPLY), 0);
    std::string reply(expected, 16);
    // Byte 9 is the low byte of the type field (bytes 8 and 9), the only byte the new type
    // changes.
    reply[9] = 6;
    EXPECT_EQ(WriteAndCapture(16), reply);
}

// Each message kind composed against its hand-written frame; the same frame read back gives
// the same fields.
TEST_F(UserMsgTest, ComposedFramesMatchHandWrittenBytesAndParseBack)
{
    struct Case {
        const char* name;
        uint32_t op, cmd, status, isXml, priority, index, more;
        const char* id;
        // Set on the record as a pointer into this string, not copied in.
        std::string rawBody;
        bool xmlBody;
        bool params;
        std::vector<std::string> extra;  // children after <now>, with their placeholders
    };
    // The serialized logs tree: the '<' in the value comes out as &lt;, children are TAB-indented,
    // and a NUL takes the place of the final line feed, as in message text.
    const std::string xmlBody = kDecl + "<logs>\n\t<line>a&lt;b</line>\n</logs>" + std::string(1, '\0');
    const Case cases[] = {
        {"plain request", QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP, 1, 1, 0, 0, 0, nullptr, "", false, false, {}},
        {"no is_xml even without body", QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_STATUS, 0, 0, 0, 0, 0, nullptr, "",
         false, false, {"<is_xml>no</is_xml>"}},
        {"raw body", QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_DEBUG_LOG, 1, 0, 0, 0, 0, nullptr, "line 1\r\nline 2\r\n",
         false, false, {"<body_len>16</body_len>", "<is_xml>no</is_xml>"}},
        {"xml body", QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_EVENT_LOG, 1, 1, 0, 0, 0, nullptr, "", true, false,
         {"<body_len>" + std::to_string(xmlBody.size()) + "</body_len>"}},
        {"every optional element", QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_GROUP_QUERY, 1, 1, 3, 2, 1, "req-17",
         "", false, true,
         {"<priority>3</priority>", "<index>2</index>", "<more_result>yes</more_result>", "<parameters>",
          "\t<domain>corp</domain>", "\t<add_list>", "\t\t<entry name=\"a &amp; b\"/>", "\t</add_list>", "</parameters>",
          "<id>req-17</id>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's fields, text and objects before composing the next case.
        qrv_user_msg_reset(m_msg);
        qrv_user_msg_set_op(m_msg, c.op);
        qrv_user_msg_set_cmd(m_msg, c.cmd);
        qrv_user_msg_set_status(m_msg, c.status);
        qrv_user_msg_set_is_xml(m_msg, c.isXml);
        // These three are set as fields directly; zero leaves their elements out of the text.
        m_msg->priority = c.priority;
        m_msg->index = c.index;
        m_msg->more_result = c.more;
        // A null id writes no <id> element; the read-back then expects a null id too.
        qrv_user_msg_set_id(m_msg, c.id);
        if (!c.rawBody.empty()) {
            m_msg->body = const_cast<char*>(c.rawBody.data());
            m_msg->body_len = static_cast<uint32_t>(c.rawBody.size());
        }
        if (c.xmlBody) {
            // Built with m_stats so its allocations join the leak check; serializing into the body
            // must leave nothing that depends on db, because db is freed right after.
            qrv_objdb* db = qrv_objdb_construct(&m_stats, "logs", QRV_OBJ_NO_ID, 1024);
            qrv_obj_add_tag_value(qrv_objdb_get_root_obj(db), "line", "a<b");
            ASSERT_EQ(qrv_user_msg_bodydb_to_body(m_msg, db), 0);
            qrv_objdb_destruct(db);
        }
        if (c.params) {
            // The record keeps this obj; the test never frees it, so the TearDown balance shows
            // the record releases it.
            qrv_obj* p = qrv_obj_construct(&m_stats, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
            qrv_obj_add_tag_value(p, "domain", "corp");
            qrv_obj* list = qrv_obj_add_tag(p, "add_list");
            // The value given at construction is written as the entry's name attribute, with '&'
            // escaped as &amp;.
            qrv_obj_add_child(list, "entry", qrv_obj_construct(&m_stats, list, "a & b", QRV_OBJ_NO_ID, "entry"));
            ASSERT_EQ(qrv_user_msg_set_parameters_obj(m_msg, p), 0);
        }
        ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);

        // Expected order: op, cmd, status and now, then the case's extra children; op and cmd text
        // come from the name tables indexed by their values.
        std::vector<std::string> children = {"<op>" + std::string(qrv_user_msg_op_names[c.op]) + "</op>",
                                             "<cmd>" + std::string(qrv_user_msg_cmd_names[c.cmd]) + "</cmd>",
                                             c.status ? "<status>success</status>" : "<status>failure</status>",
                                             Now()};
        children.insert(children.end(), c.extra.begin(), c.extra.end());
        const std::string body = c.xmlBody ? xmlBody : c.rawBody;
        const std::string frame = Frame(MsgText(children), body);
        // The header length equals the text size including its NUL, never the body.
        EXPECT_EQ(m_msg->hdr.msglen, MsgText(children).size());
        EXPECT_EQ(WriteAndCapture(frame.size()), frame);

        // Read the hand-written frame back on a fresh record.
        qrv_user_msg_reset(m_msg);
        // Poisoned so the read must overwrite them even when the frame has no priority or index
        // element and the expected value is 0.
        m_msg->priority = m_msg->index = 99;
        ASSERT_EQ(ReadRaw(frame), 0);
        EXPECT_EQ(m_msg->op, c.op);
        EXPECT_EQ(m_msg->cmd, c.cmd);
        EXPECT_EQ(m_msg->status, c.status);
        // After a read, is_xml is 1 unless the text carries <is_xml>no</is_xml>, which the
        // composer writes whenever is_xml is 0.
        EXPECT_EQ(m_msg->is_xml, c.rawBody.empty() && c.isXml ? 1u : 0u);
        EXPECT_EQ(m_msg->priority, c.priority);
        EXPECT_EQ(m_msg->index, c.index);
        EXPECT_EQ(m_msg->more_result, c.more);
        EXPECT_EQ(m_msg->msg_len, MsgText(children).size());
        // EXPECT_STREQ counts two null pointers as equal, covering cases without an id.
        EXPECT_STREQ(qrv_user_msg_get_id(m_msg), c.id);
        EXPECT_EQ(m_msg->body_len, body.size());
        if (!body.empty()) {
            EXPECT_EQ(std::string(m_msg->body, m_msg->body_len), body);
        }
        if (c.xmlBody) {
            // Reading an XML body also parses it into the body db, turning &lt; back into '<'.
            qrv_obj* root = qrv_objdb_get_root_obj(qrv_user_msg_get_body_db(m_msg));
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "line")), "a<b");
        }
        // A parameters obj exists only when the text had a <parameters> element.
        qrv_obj* params = qrv_user_msg_get_parameters_obj(m_msg);
        EXPECT_EQ(params != nullptr, c.params);
        if (params) {
            EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(params, "domain")), "corp");
        }
    }
}

TEST_F(UserMsgTest, MessageTextUsesTheInlineBufferUpTo4096Bytes)
{
    qrv_user_msg_set_op(m_msg, QRV_USER_MSG_OP_GET);
    qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_STATUS);
    qrv_user_msg_set_id(m_msg, "x");
    ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);
    // The text length with a one-character id, less that character, so an id of target - base
    // characters makes the text exactly target bytes; for target 4096 the id has 4096 - base
    // characters.
    const size_t base = m_msg->msg_len - 1;  // everything but the one id character
    for (size_t target : {size_t{4096}, size_t{4097}}) {
        LogCapture log;
        // Drops the earlier id and text so each target starts from an empty record.
        qrv_user_msg_reset(m_msg);
        qrv_user_msg_set_id(m_msg, std::string(target - base, 'i').c_str());
        ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);
        ASSERT_EQ(m_msg->msg_len, target);
        // Text of up to 4096 bytes, its NUL included, stays in the inline msg_buf; at 4097 msg
        // points elsewhere and the needed size is logged.
        EXPECT_EQ(m_msg->msg == m_msg->msg_buf, target == 4096);
        EXPECT_EQ(m_msg->msg[target - 1], '\0');
        // The last seven bytes are "</msg>" followed by the NUL.
        EXPECT_EQ(std::string(m_msg->msg + target - 7, 6), "</msg>");
        EXPECT_EQ(log.Contains("need bigger msg buffer of 4097 bytes\r\n"), target == 4097);
    }
}

TEST_F(UserMsgTest, BadHeadersAreRefusedWithTheirCodes)
{
    // One accepted text reused for every case that passes the header checks.
    const std::string text = MsgText({"<op>get</op>", "<cmd>status</cmd>"});
    const uint32_t len = static_cast<uint32_t>(text.size());
    struct Case {
        const char* name;
        std::string header;
        int rc;
    } cases[] = {
        {"version 5", Header(len), 0},
        {"version 3 with maximum 5", Header(len, 3, 33, 5), 0},
        {"version 3 with maximum 4", Header(len, 3, 33, 4), QRV_USER_MSG_ERR_HDR_VER_V3},
        {"version 4", Header(len, 4), QRV_USER_MSG_ERR_HDR_VER_V4},
        {"version 6", Header(len, 6), QRV_USER_MSG_ERR_HDR_VER_NOMATCH},
        {"version 0", Header(len, 0), QRV_USER_MSG_ERR_HDR_VER_NOMATCH},
        {"type 6", Header(len, 5, 6), QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG},
        {"older peer", Header(len, 0x300, 33, 5, "VKT"), QRV_USER_MSG_ERR_HDR_VER_OLD_VKA},
        {"older name, other version", Header(len, 5, 33, 5, "VKT"), QRV_USER_MSG_ERR_HDR_NAME_WRONG},
        {"lower-case name", Header(len, 5, 33, 5, "qrv"), QRV_USER_MSG_ERR_HDR_NAME_WRONG},
        {"name without NUL", Header(len, 5, 33, 5, "QRVX"), QRV_USER_MSG_ERR_HDR_NAME_WRONG},
        {"msglen over 32 MiB", Header(33554433), QRV_USER_MSG_ERR_NO_MEMORY},
        {"msglen at 4 GiB", Header(0xFFFFFFFF), QRV_USER_MSG_ERR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case: a refused frame leaves the rest of its bytes unread.
        TlsPair pair;
        // Only accepted headers are followed by text; a refused read stops at the header, as the
        // check after the loop shows.
        std::string bytes = c.header + (c.rc == 0 ? text : std::string());
        PeerWrite(pair.client(), bytes.data(), bytes.size());
        // The same record is read into case after case without a reset.
        EXPECT_EQ(qrv_user_msg_read(pair.server(), m_msg), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(m_msg->op, QRV_USER_MSG_OP_GET);
        }
    }
    // An oversized length is refused before anything after the header is read.
    const std::string next = "next";
    // 33554433 is one byte over 32 MiB; the "next" that follows must still be unread after the
    // refusal.
    std::string bytes = Header(33554433) + next;
    PeerWrite(m_pair.client(), bytes.data(), bytes.size());
    ASSERT_EQ(qrv_user_msg_read(m_pair.server(), m_msg), QRV_USER_MSG_ERR_NO_MEMORY);
    char got[4];
    // Reading the connection directly returns exactly "next", so the refused read consumed only
    // the 16 header bytes.
    EXPECT_EQ(qrv_ssl_readn(m_pair.server(), got, 4), 4);
    EXPECT_EQ(std::string(got, 4), next);
}

// Parses message text directly, without a header or a connection.
TEST_F(UserMsgTest, MessageTextRules)
{
    struct Case {
        std::vector<std::string> children;
        int rc;
        // Left at zero for error cases, whose fields are never checked.
        uint32_t op = 0, cmd = 0, status = 0, isXml = 0, bodyLen = 0;
    } cases[] = {
        {{"<op>gxyz</op>", "<cmd>sfoo</cmd>"}, 0, 1, 1, 1, 1, 0},
        {{"<op>cancel</op>", "<cmd>dxx</cmd>"}, 0, 4, 0, 1, 1, 0},
        {{"<op>clear</op>", "<cmd>debug_log</cmd>"}, 0, 3, 14, 1, 1, 0},
        {{"<op>post</op>", "<cmd>domain_controllers</cmd>"}, 0, 6, 15, 1, 1, 0},
        {{"<op>set</op>", "<cmd>group_users</cmd>"}, 0, 2, 8, 1, 1, 0},
        {{"<op>reply</op>", "<cmd>device_status</cmd>"}, 0, 5, 0, 1, 1, 0},
        {{"<op>get</op>", "<cmd>server_status</cmd>", "<status>failure</status>"}, 0, 1, 1, 0, 1, 0},
        {{"<op>get</op>", "<cmd>xml_data</cmd>", "<is_xml>No</is_xml>"}, 0, 1, 0, 1, 0, 0},
        {{"<op>get</op>", "<cmd>group</cmd>", "<is_xml>yes</is_xml>"}, 0, 1, 7, 1, 1, 0},
        {{"<op>Get</op>", "<cmd>status</cmd>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_OP},
        {{"<op>cx</op>", "<cmd>status</cmd>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_OP},
        {{"<op/>", "<cmd>status</cmd>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_OP},
        {{"<cmd>status</cmd>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_OP},
        {{"<op>get</op>", "<cmd/>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD},
        {{"<op>get</op>"}, QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD},
        // body_len bounds a read: only an unsigned 32-bit decimal is taken.
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len>-1</body_len>"}, QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len>12a</body_len>"}, QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len>+5</body_len>"}, QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len>4294967296</body_len>"}, QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len/>"}, QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {{"<op>get</op>", "<cmd>status</cmd>", "<body_len>4294967295</body_len>"}, 0, 1, 1, 1, 1, 0xFFFFFFFF},
    };
    // In these cases gxyz parses as get (op 1), cancel and clear give different ops, while cx, Get
    // and an empty op are refused; an unknown cmd such as dxx or xml_data gives cmd 0 without
    // error; status and is_xml default to 1, and is_xml No still gives 0.
    for (const Case& c : cases) {
        std::string text = MsgText(c.children);
        SCOPED_TRACE(text);
        // Takes the NUL-terminated text; the 32 MiB body cap is not applied here, so body_len
        // 4294967295 parses.
        EXPECT_EQ(qrv_user_msg_parse_msg(text.c_str(), m_msg), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(m_msg->op, c.op);
        EXPECT_EQ(m_msg->cmd, c.cmd);
        EXPECT_EQ(m_msg->status, c.status);
        EXPECT_EQ(m_msg->is_xml, c.isXml);
        EXPECT_EQ(m_msg->body_len, c.bodyLen);
    }
    // Empty text, text that is not XML, and text whose root is never closed all fail to load.
    for (const char* text : {"", "not xml", "<msg><op>get</op>", "<msg>\n\t<op>get"})
        EXPECT_EQ(qrv_user_msg_parse_msg(text, m_msg), QRV_USER_MSG_ERR_MSG_LOAD_FAIL) << text;
}

TEST_F(UserMsgTest, BadFramesOverTheWire)
{
    const std::string good = MsgText({"<op>get</op>", "<cmd>status</cmd>"});
    // Same text minus its NUL; Frame announces the shorter length, and the read still succeeds.
    const std::string noNul = good.substr(0, good.size() - 1);
    // Announces a 7-byte body: "<a><b>\0" fills it but does not parse, while "<a/>" is only 4
    // bytes and the stream ends first.
    const std::string withBody = MsgText({"<op>post</op>", "<cmd>xml_data</cmd>", "<body_len>7</body_len>"});
    struct Case {
        const char* name;
        std::string bytes;
        int rc;
    } cases[] = {
        {"message text without its NUL", Frame(noNul), 0},
        {"body over 32 MiB", Frame(MsgText({"<op>get</op>", "<cmd>x</cmd>", "<body_len>33554433</body_len>"})),
         QRV_USER_MSG_ERR_NO_MEMORY},
        {"message that is not XML", Frame(std::string("garbage\0", 8)), QRV_USER_MSG_ERR_MSG_LOAD_FAIL},
        {"XML body that does not parse", Frame(withBody, std::string("<a><b>\0", 7)), QRV_USER_MSG_ERR_BODY_LOAD_FAIL},
        {"header cut short", Header(40).substr(0, 9), -1},
        {"message text cut short", Header(static_cast<uint32_t>(good.size())) + good.substr(0, 20), -1},
        {"body cut short", Frame(withBody, "<a/>"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair pair;
        // The previous body's tree must not survive a body that fails to parse.
        qrv_objdb* stale = qrv_objdb_construct(&m_stats, "stale", QRV_OBJ_NO_ID, 1024);
        // Frees the tree the previous case left behind before replacing it.
        if (m_msg->bodydb)
            qrv_objdb_destruct(m_msg->bodydb);
        m_msg->bodydb = stale;
        PeerWrite(pair.client(), c.bytes.data(), c.bytes.size());
        // Ending the client's stream turns every short frame into the -1 result instead of a wait.
        pair.CloseClient(true);
        EXPECT_EQ(qrv_user_msg_read(pair.server(), m_msg), c.rc);
        if (c.rc == QRV_USER_MSG_ERR_BODY_LOAD_FAIL) {
            EXPECT_EQ(m_msg->bodydb, nullptr);
        }
        // Clears the record so one case's fields and buffers do not reach the next.
        qrv_user_msg_reset(m_msg);
    }
}

TEST_F(UserMsgTest, StalledPeerEndsInTheTimeOutResult)
{
    // One "second" of the transfer limit is 10 ms here.
    qrv_ssl_set_clock([] {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count() /
                                     10);
    });
    // Sets how long each wait on the connection lasts before the clock is checked again.
    qrv_ssl_set_wait_slice_ms(10);
    LogCapture log;
    const std::string good = MsgText({"<op>get</op>", "<cmd>status</cmd>"});
    struct Case {
        const char* name;
        std::string bytes;
        int rc;
        const char* line;
    } cases[] = {
        {"silent after part of the header", Header(10).substr(0, 6), 6, "fail to read message msg header. error 6\r\n"},
        {"silent after part of the text", Header(static_cast<uint32_t>(good.size())) + good.substr(0, 30), 30,
         "fail to read msg of "},
        // Nothing at all within the limit is a failure, never success.
        {"silent from the start", "", QRV_USER_MSG_ERR_NO_MSG, "fail to read message msg header. error 0\r\n"},
    };
    // A stalled read returns the number of bytes it got in the part that stalled: 6 of the header,
    // or 30 of the text even though the full 16-byte header came first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client never closes, so each read can end only through the transfer limit.
        TlsPair pair;
        if (!c.bytes.empty())
            PeerWrite(pair.client(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(qrv_user_msg_read(pair.server(), m_msg), c.rc);
        // Prints the captured log when the expected line is missing.
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
}

TEST_F(UserMsgTest, FrameWithoutMessageIsNeverTheLastRequestAgain)
{
    // A full request with parameters and an id, followed by a bare header with msglen 0.
    std::string first = Frame(MsgText({"<op>clear</op>", "<cmd>user_ip</cmd>", "<parameters>", "\t<ip>1.2.3.4</ip>",
                                       "</parameters>", "<id>7</id>"}));
    // Both frames go out in one write; this read must consume only the first.
    ASSERT_EQ(ReadRaw(first + Header(0)), 0);
    ASSERT_EQ(m_msg->cmd, QRV_USER_MSG_CMD_USER_IP);
    ASSERT_NE(qrv_user_msg_get_parameters_obj(m_msg), nullptr);
    // No reset between the reads: reading the header-only frame must itself clear op, cmd, id,
    // parameters and body left by the first request.
    ASSERT_EQ(qrv_user_msg_read(m_pair.server(), m_msg), 0);
    EXPECT_EQ(m_msg->op, QRV_USER_MSG_OP_NONE);
    EXPECT_EQ(m_msg->cmd, QRV_USER_MSG_CMD_NONE);
    EXPECT_EQ(qrv_user_msg_get_id(m_msg), nullptr);
    EXPECT_EQ(qrv_user_msg_get_parameters_obj(m_msg), nullptr);
    EXPECT_EQ(m_msg->body_len, 0u);
}

TEST_F(UserMsgTest, SeveralFramesInOneTlsWrite)
{
    // Three frames in one TLS write, read one after the other.
    std::string packed;
    // Frames are packed back to back with empty bodies, so one read must stop exactly at each
    // frame's end.
    for (const char* cmd : {"status", "config", "domain"})
        packed += Frame(MsgText({"<op>get</op>", std::string("<cmd>") + cmd + "</cmd>"}), "");
    // The writer runs concurrently while the three reads consume the frames one by one, resetting
    // in between.
    std::thread peer([&] { PeerWrite(m_pair.client(), packed.data(), packed.size()); });
    for (uint32_t cmd : {QRV_USER_MSG_CMD_STATUS, QRV_USER_MSG_CMD_CONFIG, QRV_USER_MSG_CMD_DOMAIN}) {
        ASSERT_EQ(qrv_user_msg_read(m_pair.server(), m_msg), 0);
        EXPECT_EQ(m_msg->cmd, cmd);
        qrv_user_msg_reset(m_msg);
    }
    peer.join();
}

// Frames at the 32 MiB limits, written by one record and read by another over TLS (the
// writer's 1024-byte pieces split them over tens of thousands of records).
TEST_F(UserMsgTest, FramesAtTheSizeLimitsRoundTrip)
{
    const uint32_t max = QRV_USER_MSG_MAX_LEN;
    // A message text of exactly 32 MiB: the agent's text, padded with white space before its
    // closing NUL (the reader skips text after the root element).
    std::string text = MsgText({"<op>reply</op>", "<cmd>xml_data</cmd>", "<body_len>33554432</body_len>",
                                "<is_xml>no</is_xml>"});
    // Drops the NUL, pads with spaces to max - 1 bytes, then puts the NUL back, so the text is
    // exactly max bytes.
    text.pop_back();
    text += std::string(max - text.size() - 1, ' ');
    text += '\0';
    // Distinct first and last bytes reveal any shift or truncation of the body.
    std::string body(max, 'b');
    body[0] = 'B';
    body[max - 1] = 'E';

    // A separate record with its own stats, pointed at the test's buffers instead of its own.
    qrv_alloc_stats writerStats{};
    qrv_user_msg* out = qrv_user_msg_construct(&writerStats);
    out->msg = text.data();
    out->msg_len = max;
    out->body = body.data();
    out->body_len = max;
    out->op = QRV_USER_MSG_OP_REPLY;
    // The frame far exceeds the socket buffers, so the write must run on its own thread while the
    // server end reads.
    std::thread writer([&] {
        EXPECT_EQ(qrv_user_msg_write(m_pair.client(), out), 0);
        // Pointers into the test's own buffers: nothing of the record's to free.
        out->msg = out->body = nullptr;
        qrv_user_msg_destruct(out);
    });
    // Captures warnings, where the reader reports the big text and the big body buffer.
    LogCapture log(KA_LOG_LEVEL_WARN);
    ASSERT_EQ(qrv_user_msg_read(m_pair.server(), m_msg), 0);
    writer.join();
    EXPECT_EQ(m_msg->op, QRV_USER_MSG_OP_REPLY);
    EXPECT_EQ(m_msg->msg_len, max);
    ASSERT_EQ(m_msg->body_len, max);
    EXPECT_EQ(m_msg->body[0], 'B');
    EXPECT_EQ(m_msg->body[max - 1], 'E');
    // The body buffer is allocated one byte larger than body_len.
    EXPECT_EQ(m_msg->heap_body_size, max + 1);
    EXPECT_TRUE(log.Contains("receive a big msg of 33554432 bytes\r\n"));
    EXPECT_TRUE(log.Contains("need a big buffer for body of 33554432 bytes\r\n"));
}

TEST_F(UserMsgTest, LargeXmlBodyRoundTrips)
{
    qrv_objdb* db = qrv_objdb_construct(&m_stats, "user_ip", QRV_OBJ_NO_ID, 1024);
    qrv_obj* list = qrv_obj_add_tag(qrv_objdb_get_root_obj(db), "add_list");
    for (int i = 0; i < 20000; ++i) {
        // Gives each entry a distinct name; for example, i = 300 gives 10.0.1.44.
        std::string name = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        qrv_obj_add_child(list, "entry", qrv_obj_construct(&m_stats, list, name.c_str(), QRV_OBJ_NO_ID, "entry"));
    }
    qrv_user_msg_set_op(m_msg, QRV_USER_MSG_OP_POST);
    qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_USER_IP);
    qrv_user_msg_set_status(m_msg, 1);
    {
        LogCapture log(KA_LOG_LEVEL_WARN);
        ASSERT_EQ(qrv_user_msg_bodydb_to_body(m_msg, db), 0);
        // A tree of 20000 entries needs more room, and the serializer logs the allocation.
        EXPECT_TRUE(log.Contains("need to alloc "));
    }
    // The tree is freed before composing; the body already holds its serialized bytes.
    qrv_objdb_destruct(db);
    ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);
    // The serialized body ends in a NUL counted in body_len.
    EXPECT_EQ(m_msg->body[m_msg->body_len - 1], '\0');

    // The reader gets its own record and stats, checked at the end, while m_msg is checked in
    // TearDown.
    qrv_alloc_stats readerStats{};
    qrv_user_msg* in = qrv_user_msg_construct(&readerStats);
    // This time the server end writes and the client end reads.
    std::thread writer([&] { EXPECT_EQ(qrv_user_msg_write(m_pair.server(), m_msg), 0); });
    ASSERT_EQ(qrv_user_msg_read(m_pair.client(), in), 0);
    writer.join();
    EXPECT_EQ(in->cmd, QRV_USER_MSG_CMD_USER_IP);
    EXPECT_EQ(std::string(in->body, in->body_len), std::string(m_msg->body, m_msg->body_len));
    qrv_obj* rlist = qrv_obj_find_tag(qrv_objdb_get_root_obj(qrv_user_msg_get_body_db(in)), "add_list");
    EXPECT_EQ(qrv_obj_count_entries(rlist), 20000);
    qrv_user_msg_destruct(in);
    EXPECT_EQ(readerStats.m_allocated, readerStats.m_freed);
}

TEST_F(UserMsgTest, MissingRecordIsLoggedAndRefused)
{
    LogCapture log;
    // A null stats pointer makes construct fail; getters on a null record return 0 or null,
    // setters return -1.
    EXPECT_EQ(qrv_user_msg_construct(nullptr), nullptr);
    EXPECT_EQ(qrv_user_msg_get_op(nullptr), 0u);
    EXPECT_EQ(qrv_user_msg_get_cmd(nullptr), 0u);
    EXPECT_EQ(qrv_user_msg_get_id(nullptr), nullptr);
    EXPECT_EQ(qrv_user_msg_get_parameters_obj(nullptr), nullptr);
    EXPECT_EQ(qrv_user_msg_set_op(nullptr, 1), -1);
    EXPECT_EQ(qrv_user_msg_set_id(nullptr, "x"), -1);
    EXPECT_EQ(qrv_user_msg_set_hdr_type(nullptr, 6), -1);
    // A null connection gives QRV_USER_MSG_ERR_NO_MSG, as a null record does for a write.
    EXPECT_EQ(qrv_user_msg_read(nullptr, m_msg), QRV_USER_MSG_ERR_NO_MSG);
    EXPECT_EQ(qrv_user_msg_write(m_pair.server(), nullptr), QRV_USER_MSG_ERR_NO_MSG);
    // Seven of these calls log the null-record line; the count is exact.
    EXPECT_EQ(log.Count("Kestrin message is NULL\n\r\n"), 7u);
}

TEST_F(UserMsgTest, ReplacedParametersAreReleasedAndComposingNeedsAReset)
{
    LogCapture log;
    qrv_user_msg_set_parameters_obj(m_msg, qrv_obj_construct(&m_stats, nullptr, nullptr, QRV_OBJ_NO_ID, "a"));
    qrv_obj* second = qrv_obj_construct(&m_stats, nullptr, nullptr, QRV_OBJ_NO_ID, "b");
    qrv_obj_add_tag_value(second, "k", "v");
    // Replacing the first obj logs the overwrite, and the TearDown balance shows the first obj was
    // freed.
    qrv_user_msg_set_parameters_obj(m_msg, second);
    EXPECT_TRUE(log.Contains("Existing parameters object is overwritten\n\r\n"));
    ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);
    // Composing consumes the parameters obj; its tags appear in the text one level deeper than the
    // <parameters> element.
    EXPECT_EQ(m_msg->parameters, nullptr);
    EXPECT_NE(std::string(m_msg->msg).find("<parameters>\n\t\t<k>v</k>\n\t</parameters>"), std::string::npos);
    // A record holding a message objdb is not rebuilt: the same text comes out again.
    std::string firstText(m_msg->msg);
    // Changing a field after composing has no effect until the record is reset.
    qrv_user_msg_set_op(m_msg, QRV_USER_MSG_OP_SET);
    ASSERT_EQ(qrv_user_msg_msgdb_to_msg(m_msg), 0);
    EXPECT_EQ(std::string(m_msg->msg), firstText);
}

}  // namespace

namespace {

// A frame of the agent up to 64 KiB leaves in one write, so the TLS output cuts it into full
// records; a larger one is written header and text together, then the body. The bytes are the
// frame's either way.
TEST(UserMsgWrite, FramesLeaveInAsFewWritesAsFit)
{
    const struct {
        size_t body;
        size_t writes;
    } cases[] = {{0, 1}, {3000, 1}, {20000, 1}, {70000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        qrv_alloc_stats stats{};
        qrv_user_msg* msg = qrv_user_msg_construct(&stats);
        ASSERT_NE(msg, nullptr);
        qrv_user_msg_set_op(msg, QRV_USER_MSG_OP_REPLY);
        qrv_user_msg_set_cmd(msg, QRV_USER_MSG_CMD_USER_IP);
        std::string body(c.body, 'b');
        if (c.body) {
            msg->body = body.data();
            msg->body_len = static_cast<uint32_t>(body.size());
            // A raw body, so is_xml is cleared.
            msg->is_xml = 0;
        }
        ASSERT_EQ(qrv_user_msg_msgdb_to_msg(msg), 0);
        std::string expected;
        // The whole frame as bytes, the reference for what the write callback must receive.
        ASSERT_EQ(qrv_user_msg_encode(msg, expected), 0);
        struct Sink {
            std::string bytes;
            size_t writes = 0;
        } sink;
        // Each call of the callback appends its bytes and counts one write; returning n reports
        // every byte taken.
        ASSERT_EQ(qrv_user_msg_write_to(
                      msg,
                      [](void* ctx, const void* buf, int n) {
                          auto* s = static_cast<Sink*>(ctx);
                          s->bytes.append(static_cast<const char*>(buf), static_cast<size_t>(n));
                          s->writes++;
                          return n;
                      },
                      &sink),
                  0);
        EXPECT_EQ(sink.bytes, expected);
        EXPECT_EQ(sink.writes, c.writes);
        // The body belongs to the local string, so it is detached before the record is destructed.
        msg->body = nullptr;
        msg->body_len = 0;
        qrv_user_msg_destruct(msg);
    }
}

}  // namespace
