// The device-management service's framed messages: the bytes of both message forms over a real
// TLS pair, the resumable reader, and where its profile and the agent's read the same frame
// differently.
#include "common/runtime/qrv_user_msg_mdm.h"

#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_string.h"
#include "tests/peers/TlsPair.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using kestrin::test::PeerRead;
using kestrin::test::PeerWrite;
using kestrin::test::TlsPair;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Header(uint32_t msglen, uint32_t version = 5, uint16_t type = 33, const char name[4] = "QRV")
{
    std::string h(name, 4);
    for (int s = 24; s >= 0; s -= 8)
        h += static_cast<char>(version >> s);
    h += static_cast<char>(type >> 8);
    h += static_cast<char>(type);
    h += '\0';
    h += '\5';
    for (int s = 24; s >= 0; s -= 8)
        h += static_cast<char>(msglen >> s);
    return h;
}

// The message text as this service writes it: its final line feed stays and a NUL follows.
std::string MsgText(const std::vector<std::string>& children)
{
    std::string t = kDecl + "<msg>\n";
    for (const auto& c : children)
        t += "\t" + c + "\n";
    return t + "</msg>\n" + std::string(1, '\0');
}

std::string Frame(const std::string& text, const std::string& body = {})
{
    return Header(static_cast<uint32_t>(text.size())) + text + body;
}

// A byte source that hands out at most `step` bytes a call, as a slow peer would.
struct Trickle {
    std::string data;
    size_t pos = 0;
    size_t step = 1 << 30;
    static int ReadN(void* ctx, void* buf, int n)
    {
        auto* t = static_cast<Trickle*>(ctx);
        size_t take = std::min({static_cast<size_t>(n), t->step, t->data.size() - t->pos});
        memcpy(buf, t->data.data() + t->pos, take);
        t->pos += take;
        return static_cast<int>(take);
    }
};

// A byte sink that records each write.
struct Writes {
    std::vector<std::string> pieces;
    static int WriteN(void* ctx, const void* buf, int n)
    {
        static_cast<Writes*>(ctx)->pieces.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
        return n;
    }
};

class MdmMsgTest : public ::testing::Test {
protected:
    void SetUp() override { m_msg = qrv_mdm_msg_construct(&m_stats); }
    void TearDown() override
    {
        qrv_user_msg_destruct(m_msg);
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed) << "leak in the record or its buffers";
    }

    // Sends the record on the server end and returns exactly the bytes that arrived.
    std::string SendAndCapture(size_t expected, int construct)
    {
        std::string got(expected, '\0');
        std::thread peer([&] { EXPECT_EQ(PeerRead(m_pair.client(), got.data(), expected), expected); });
        EXPECT_EQ(qrv_user_msg_send(m_pair.server(), m_msg, 100, construct), 0);
        peer.join();
        char extra;
        EXPECT_EQ(PeerRead(m_pair.client(), &extra, 1, 50), 0u) << "bytes beyond the frame";
        return got;
    }

    // Reads one frame sent by the peer, calling the reader until the frame is complete.
    int RecvRaw(const std::string& bytes)
    {
        std::thread peer([&] { PeerWrite(m_pair.client(), bytes.data(), bytes.size()); });
        int complete = 0, rc = 0;
        while (rc == 0 && !complete)
            rc = qrv_user_msg_recv(m_pair.server(), m_msg, &complete, nullptr);
        peer.join();
        return rc;
    }

    std::string Now() const { return "<now>" + std::to_string(m_msg->now) + "</now>"; }

    qrv_alloc_stats m_stats{};
    qrv_user_msg* m_msg = nullptr;
    TlsPair m_pair;
};

TEST_F(MdmMsgTest, ComposeFormBytesOverTlsAndBack)
{
    m_msg->op = QRV_MDM_MSG_OP_POST;
    m_msg->cmd = QRV_MDM_MSG_CMD_DEVICES;
    m_msg->index = 2;
    m_msg->more_result = 1;
    qrv_user_msg_set_id(m_msg, "job-1");
    qrv_obj* p = qrv_obj_construct(&m_stats, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
    qrv_obj_add_tag_value(p, "name", "gw & 1");
    qrv_user_msg_set_parameters_obj(m_msg, p);
    qrv_objdb* body = qrv_objdb_construct(&m_stats, "devices", QRV_OBJ_NO_ID, 64);
    qrv_obj_add_tag_value(qrv_objdb_get_root_obj(body), "udid", "u1");
    ASSERT_EQ(qrv_user_msg_set_big_body(m_msg, body), 0);
    qrv_objdb_destruct(body);
    ASSERT_EQ(qrv_user_msg_compose(m_msg), 0);

    // The XML body goes without a NUL; the message text keeps its line feed and gains one.
    const std::string bodyText = kDecl + "<devices>\n\t<udid>u1</udid>\n</devices>\n";
    const std::string text = MsgText({"<op>post</op>", "<cmd>devices</cmd>", "<status>success</status>", Now(),
                                      "<body_len>" + std::to_string(bodyText.size()) + "</body_len>",
                                      "<index>2</index>", "<more_result>yes</more_result>", "<parameters>",
                                      "\t<name>gw &amp; 1</name>", "</parameters>", "<id>job-1</id>"});
    EXPECT_EQ(m_msg->hdr.msglen, text.size());
    const std::string frame = Frame(text, bodyText);
    EXPECT_EQ(SendAndCapture(frame.size(), 0), frame);

    qrv_user_msg_reset(m_msg);
    ASSERT_EQ(RecvRaw(frame), 0);
    EXPECT_EQ(m_msg->op, QRV_MDM_MSG_OP_POST);
    EXPECT_EQ(m_msg->cmd, QRV_MDM_MSG_CMD_DEVICES);
    EXPECT_EQ(m_msg->index, 2u);
    EXPECT_EQ(m_msg->more_result, 1u);
    EXPECT_STREQ(qrv_user_msg_get_id(m_msg), "job-1");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(qrv_user_msg_get_parameters_obj(m_msg), "name")), "gw & 1");
    qrv_obj* root = qrv_objdb_get_root_obj(qrv_user_msg_get_body_db(m_msg));
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(root, "udid")), "u1");
}

TEST_F(MdmMsgTest, ConstructFormFollowsWhatTheSenderPutFirst)
{
    struct Case {
        const char* name;
        std::string body;
        uint32_t isXml;
        std::vector<std::string> tail;  // elements after body_len and now
    };
    const Case cases[] = {
        {"no body: body_len 0 and no is_xml", "", 1, {}},
        {"raw body", "abc", 0, {"<is_xml>no</is_xml>", "<collector>c1</collector>", "<secret>s</secret>"}},
        {"xml body", "<x/>", 1, {"<is_xml>yes</is_xml>", "<collector>c1</collector>", "<secret>s</secret>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qrv_user_msg_reset(m_msg);
        m_msg->op = QRV_MDM_MSG_OP_POST;
        m_msg->cmd = QRV_MDM_MSG_CMD_HIP_REPORT;
        m_msg->status = 0;
        // The sender puts its parameters into the tree before the layer adds its elements.
        m_msg->msgdb = qrv_objdb_construct(&m_stats, "msg", QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
        qrv_obj* params = qrv_obj_add_tag(qrv_objdb_get_root_obj(m_msg->msgdb), "parameters");
        qrv_obj_add_tag_value(params, "udid", "u9");
        if (!c.body.empty()) {
            ASSERT_EQ(qrv_user_msg_set_body_alloc(m_msg, c.body.data(), static_cast<uint32_t>(c.body.size())), 0);
            m_msg->is_xml = c.isXml;
            m_msg->collector = qrv_strdup(&m_stats, "c1");
            m_msg->secret = qrv_strdup(&m_stats, "s");
        }
        Writes w;
        ASSERT_EQ(qrv_user_msg_send_to(m_msg, Writes::WriteN, &w, 1), 0);
        std::vector<std::string> children = {"<parameters>", "\t<udid>u9</udid>", "</parameters>", "<op>post</op>",
                                             "<cmd>hip_report</cmd>", "<status>failure</status>",
                                             "<body_len>" + std::to_string(c.body.size()) + "</body_len>", Now()};
        children.insert(children.end(), c.tail.begin(), c.tail.end());
        std::string wire;
        for (const auto& piece : w.pieces)
            wire += piece;
        EXPECT_EQ(wire, Frame(MsgText(children), c.body));
        // Small frames leave in one write.
        EXPECT_EQ(w.pieces.size(), 1u);
    }
}

// Frames up to 2,000 bytes leave in one write, with the body when that still fits; larger ones
// go out as header, text and body.
TEST_F(MdmMsgTest, WritesAreCoalescedUpTo2000Bytes)
{
    struct Case {
        const char* name;
        int textTotal;   // header plus message text
        uint32_t body;
        std::vector<size_t> writes;
    };
    const Case cases[] = {
        {"exactly 2000, no body", 2000, 0, {2000}},
        {"exactly 2000 with a body of 1", 2000, 1, {2000, 1}},
        {"1999 with a body of 1", 1999, 1, {2000}},
        {"2001, no body", 2001, 0, {16, 1985}},
        {"2001 with a body", 2001, 5, {16, 1985, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qrv_user_msg_reset(m_msg);
        m_msg->op = QRV_MDM_MSG_OP_GET;
        m_msg->cmd = QRV_MDM_MSG_CMD_STATUS;
        if (c.body) {
            ASSERT_EQ(qrv_user_msg_set_body_alloc(m_msg, std::string(c.body, 'b').data(), c.body), 0);
        }
        // Pad the message text to the wanted length with an id.
        qrv_user_msg_set_id(m_msg, "x");
        ASSERT_EQ(qrv_user_msg_compose(m_msg), 0);
        const int pad = c.textTotal - 16 - static_cast<int>(m_msg->hdr.msglen);
        ASSERT_GE(pad, 0);
        qrv_user_msg_set_id(m_msg, std::string(1 + static_cast<size_t>(pad), 'x').c_str());
        ASSERT_EQ(qrv_user_msg_compose(m_msg), 0);
        ASSERT_EQ(16 + static_cast<int>(m_msg->hdr.msglen), c.textTotal);
        Writes w;
        ASSERT_EQ(qrv_user_msg_send_to(m_msg, Writes::WriteN, &w, 0), 0);
        std::vector<size_t> sizes;
        for (const auto& piece : w.pieces)
            sizes.push_back(piece.size());
        EXPECT_EQ(sizes, c.writes);
    }
}

// The same frames read by the agent's profile and by this service's profile: they differ only
// where the two programs are meant to.
TEST_F(MdmMsgTest, ProfilesDifferOnlyWhereMeant)
{
    auto text = [](const std::string& op, const std::string& cmd, const std::string& more = "<status>x</status>") {
        return MsgText({"<op>" + op + "</op>", "<cmd>" + cmd + "</cmd>", more});
    };
    struct Case {
        const char* name;
        std::string frame;
        int agent;  // agent's result
        int mdm;    // this service's result
    };
    const Case cases[] = {
        {"version 3", Header(0, 3), 0 /* read with second field 5 */, QRV_MDM_MSG_ERR_HDR_VER_V3},
        {"version 4", Header(0, 4), QRV_USER_MSG_ERR_HDR_VER_V4, QRV_MDM_MSG_ERR_HDR_VER_V4},
        {"version 6", Header(0, 6), QRV_USER_MSG_ERR_HDR_VER_NOMATCH, QRV_MDM_MSG_ERR_HDR_VER_NOMATCH},
        {"type 34", Header(0, 5, 34), QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG, 0},
        {"old name", Header(0, 0x300, 33, "VKT"), QRV_USER_MSG_ERR_HDR_VER_OLD_VKA, QRV_MDM_MSG_ERR_HDR_VER_OLD_VKA},
        {"message longer than 32 MiB", Header(33554433), QRV_USER_MSG_ERR_NO_MEMORY, -24 /* no bytes follow */},
        {"message longer than 64 MiB", Header(67108865), QRV_USER_MSG_ERR_NO_MEMORY, QRV_MDM_MSG_ERR_HDR_LEN_INVALID},
        {"cmd userinfo", Frame(text("get", "userinfo")), 0, QRV_MDM_MSG_ERR_MSG_PARSE_NO_CMD},
        {"unknown cmd", Frame(text("get", "nothing")), 0, QRV_MDM_MSG_ERR_MSG_PARSE_NO_CMD},
        {"no status", Frame(text("get", "debug", "<now>1</now>")), 0, QRV_MDM_MSG_ERR_MSG_PARSE_NO_STATUS},
        {"op cancel", Frame(text("cancel", "debug")), 0, 0},
        {"op starting with c", Frame(text("close", "debug")), QRV_USER_MSG_ERR_MSG_PARSE_NO_OP,
         QRV_MDM_MSG_ERR_MSG_PARSE_NO_OP},
        {"not xml", Frame(std::string("<msg><op>", 9) + '\0'), QRV_USER_MSG_ERR_MSG_LOAD_FAIL,
         QRV_MDM_MSG_ERR_MSG_LOAD_FAIL},
        {"body longer than 64 MiB", Frame(text("get", "debug", "<status>success</status>\n\t<body_len>67108865</body_len>")),
         QRV_USER_MSG_ERR_NO_MEMORY, QRV_MDM_MSG_ERR_BODY_LEN_INVALID},
    };
    kestrin::test::LogCapture log(KA_LOG_LEVEL_NONE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qrv_user_msg_profile* profile : {&qrv_user_msg_agent_profile, &qrv_user_msg_mdm_profile}) {
            qrv_alloc_stats stats{};
            qrv_user_msg* msg = qrv_user_msg_construct(&stats, profile);
            Trickle src{c.frame};
            int complete = 0;
            int rc = profile == &qrv_user_msg_agent_profile
                         ? qrv_user_msg_read_from(msg, Trickle::ReadN, &src)
                         : qrv_user_msg_recv_from(msg, Trickle::ReadN, &src, &complete, nullptr);
            if (profile == &qrv_user_msg_mdm_profile && rc == 0 && !complete)
                rc = -24;  // the frame promised more than the peer sent
            EXPECT_EQ(rc, profile == &qrv_user_msg_agent_profile ? c.agent : c.mdm)
                << (profile == &qrv_user_msg_agent_profile ? "agent" : "mdm");
            qrv_user_msg_destruct(msg);
            EXPECT_EQ(stats.m_allocated, stats.m_freed);
        }
    }
}

// is_xml and the optional elements as each profile reads them.
TEST_F(MdmMsgTest, IsXmlAndOptionalElements)
{
    struct Case {
        const char* isXml;  // null: element missing
        uint32_t agent, mdm;
    };
    const Case cases[] = {{"yes", 1, 1}, {"no", 0, 0}, {"YES", 0, 1}, {"", 0, 1}, {nullptr, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isXml ? c.isXml : "(none)");
        std::vector<std::string> children = {"<op>get</op>", "<cmd>status</cmd>", "<status>success</status>",
                                             "<collector>col</collector>", "<secret>sec</secret>"};
        if (c.isXml) {
            children.push_back("<is_xml>" + std::string(c.isXml) + "</is_xml>");
        }
        const std::string frame = Frame(MsgText(children));
        for (const qrv_user_msg_profile* profile : {&qrv_user_msg_agent_profile, &qrv_user_msg_mdm_profile}) {
            qrv_alloc_stats stats{};
            qrv_user_msg* msg = qrv_user_msg_construct(&stats, profile);
            Trickle src{frame};
            int complete = 0;
            ASSERT_EQ(qrv_user_msg_recv_from(msg, Trickle::ReadN, &src, &complete, nullptr), 0);
            ASSERT_TRUE(complete);
            const bool mdm = profile == &qrv_user_msg_mdm_profile;
            EXPECT_EQ(msg->is_xml, mdm ? c.mdm : c.agent);
            EXPECT_STREQ(msg->collector, mdm ? "col" : nullptr);
            EXPECT_STREQ(msg->secret, mdm ? "sec" : nullptr);
            qrv_user_msg_destruct(msg);
            EXPECT_EQ(stats.m_allocated, stats.m_freed);
        }
    }
}

// A slow peer: each call goes on where the last stopped, and the byte count adds up.
TEST_F(MdmMsgTest, ResumableReaderFinishesTheSameFrame)
{
    const std::string frame =
        Frame(MsgText({"<op>set</op>", "<cmd>debug</cmd>", "<status>success</status>", "<body_len>5</body_len>",
                       "<is_xml>no</is_xml>"}),
              "hello") +
        Header(0);
    Trickle src{frame, 0, 7};
    int complete = 0, total = 0, calls = 0;
    while (!complete) {
        int count = 0;
        ASSERT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &src, &complete, &count), 0);
        total += count;
        ASSERT_LT(++calls, 1000);
    }
    EXPECT_GT(calls, 3);
    EXPECT_EQ(m_msg->op, QRV_MDM_MSG_OP_SET);
    EXPECT_EQ(m_msg->cmd, QRV_MDM_MSG_CMD_DEBUG);
    EXPECT_EQ(std::string(m_msg->body, m_msg->body_len), "hello");
    // A complete record stays complete until it is reset.
    ASSERT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &src, &complete, nullptr), 0);
    EXPECT_TRUE(complete);
    // A header-only frame completes without message text and carries no op or cmd.
    qrv_user_msg_reset(m_msg);
    complete = 0;
    while (!complete)
        ASSERT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &src, &complete, nullptr), 0);
    EXPECT_EQ(m_msg->op, 0u);
    EXPECT_EQ(m_msg->cmd, 0u);
    EXPECT_EQ(src.pos, frame.size());
}

// The parse never reads past the bytes received: a text without its NUL, or with one early.
TEST_F(MdmMsgTest, MessageTextIsBoundedByItsLength)
{
    const std::string good = MsgText({"<op>get</op>", "<cmd>status</cmd>", "<status>success</status>"});
    const std::string noNul = good.substr(0, good.size() - 1);
    std::string early = good;
    early[kDecl.size() + 3] = '\0';
    struct Case {
        const char* name;
        std::string text;
        int rc;
    };
    const Case cases[] = {{"without trailing NUL", noNul, 0}, {"NUL inside", early, QRV_MDM_MSG_ERR_MSG_LOAD_FAIL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qrv_user_msg_reset(m_msg);
        // Fill the inline buffer with garbage first, so a parse past the text would see it.
        memset(m_msg->msg_buf, 'A', sizeof(m_msg->msg_buf));
        Trickle src{Frame(c.text)};
        int complete = 0;
        EXPECT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &src, &complete, nullptr), c.rc);
        EXPECT_EQ(complete, c.rc == 0 ? 1 : 0);
    }
}

// Until a peer is trusted its frames are capped; records cost what their messages need.
TEST_F(MdmMsgTest, UntrustedPeersAreCappedAndIdleRecordsAreSmall)
{
    EXPECT_LT(m_stats.m_allocated - m_stats.m_freed, 32u * 1024) << "an idle record costs a few kilobytes";
    qrv_user_msg_set_read_limit(m_msg, QRV_USER_MSG_UNTRUSTED_LIMIT);
    Trickle big{Header(QRV_USER_MSG_UNTRUSTED_LIMIT + 1)};
    int complete = 0;
    EXPECT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &big, &complete, nullptr),
              QRV_MDM_MSG_ERR_HDR_LEN_INVALID);
    qrv_user_msg_set_read_limit(m_msg, 0);
    Trickle ok{Header(QRV_USER_MSG_UNTRUSTED_LIMIT + 1)};
    EXPECT_EQ(qrv_user_msg_recv_from(m_msg, Trickle::ReadN, &ok, &complete, nullptr), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(m_msg->read_state, 1u) << "waits for the message text";
}

TEST(MdmMsgNames, ResultCodeNames)
{
    EXPECT_STREQ(qrv_user_msg_err_name(-24), "_SOCKET_FAIL");
    EXPECT_STREQ(qrv_user_msg_err_name(24), "_SOCKET_FAIL");
    EXPECT_STREQ(qrv_user_msg_err_name(-16), "_MSG_PARSE_NO_CMD");
    EXPECT_STREQ(qrv_user_msg_err_name(-25), "Unknown error code");
    qrv_alloc_stats stats{};
    qrv_user_msg* msg = qrv_mdm_msg_construct(&stats);
    EXPECT_EQ(qrv_user_msg_set_body_alloc(msg, nullptr, QRV_MDM_MSG_MAX_LEN + 1), QRV_MDM_MSG_ERR_BODY_LEN_INVALID);
    qrv_user_msg_destruct(msg);
}

}  // namespace
