#include "KaService/MappingTable/MsgUids.h"

#include "KaService/Monitors/NameNormalize.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_user_msg.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kBodyOpen[] = "<ip_users>\n";
const char kBodyClose[] = "</ip_users>\n";

// An escaped value is cut, like the XML writer's, after the last whole character or entity that
// fits 256 KiB with its NUL.
constexpr size_t kEscapedMax = 0x40000 - 1;

struct ListInfo {
    const char* tag;
    const char* failed;
};
const ListInfo kListInfo[] = {
    {"add_list", "Failed to add user info add list obj.\r\n"},
    {"del_list", "Failed to add user info delete list obj.\r\n"},
    {"machine_add_list", "Failed to add user info machine add list obj.\r\n"},
    {"machine_del_list", "Failed to add user info machine delete list obj.\r\n"},
};

// A leaf element at depth 3 of an entry: its opening and closing lines' pieces, made once.
struct Leaf {
    std::string_view open;   // "\t\t\t<tag>"
    std::string_view close;  // "</tag>\n"
    std::string_view empty;  // "\t\t\t<tag/>\n"
};
#define KA_LEAF(tag) Leaf{"\t\t\t<" tag ">", "</" tag ">\n", "\t\t\t<" tag "/>\n"}
constexpr Leaf kIpLeaf = KA_LEAF("ip");
constexpr Leaf kUserLeaf = KA_LEAF("user");
constexpr Leaf kPrimaryLeaf = KA_LEAF("primary_user_name");
constexpr Leaf kTimestampLeaf = KA_LEAF("timestamp");
constexpr Leaf kTimeoutLeaf = KA_LEAF("timeout");
#undef KA_LEAF

// A value as the message writes it. Nearly every address and name is made only of printable
// ASCII other than the four characters with entities: such a value is valid XML text and is
// written as it is, so one scan measures it and spares the check and the escaping.
struct Value {
    explicit Value(const char* text) : m_text(text)
    {
        size_t i = 0;
        for (uint8_t c; (c = static_cast<uint8_t>(text[i])) != 0; ++i) {
            if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"')
                m_plain = false;
            else if (c == '@')
                m_hasAt = true;
        }
        m_len = i;
        if (m_len > kEscapedMax)
            m_plain = false;  // cut as the escaping cuts it
    }
    bool Valid() const { return m_plain || qrv_xml_text_valid(std::string_view(m_text, m_len)) != 0; }
    bool HasAt() const { return m_plain ? m_hasAt : memchr(m_text, '@', m_len) != nullptr; }

    const char* m_text;
    size_t m_len = 0;
    bool m_plain = true;
    bool m_hasAt = false;
};

// One leaf line of an entry: "<tag>value</tag>", or "<tag/>" for an empty value.
void AppendLeaf(std::string& out, const Leaf& leaf, const Value& value)
{
    if (value.m_len == 0) {
        out.append(leaf.empty);
        return;
    }
    out.append(leaf.open);
    if (value.m_plain)
        out.append(value.m_text, value.m_len);
    else
        qrv_xml_escape_append(out, std::string_view(value.m_text, value.m_len), kEscapedMax);
    out.append(leaf.close);
}

// A leaf with an unsigned decimal number ("%u"), converted by hand: it runs for every entry.
void AppendNumberLeaf(std::string& out, const Leaf& leaf, uint32_t value)
{
    char number[16];
    char* const end = number + sizeof(number);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(leaf.open);
    out.append(p, static_cast<size_t>(end - p));
    out.append(leaf.close);
}

}  // namespace

CMsgUids* CMsgUids::CreateInstance()
{
    return new (std::nothrow) CMsgUids();
}

int CMsgUids::Init(qrv_alloc_stats* alloc)
{
    m_alloc = alloc;
    if (!KA_CHECK(m_alloc))
        return -1;
    m_msg = qrv_user_msg_construct(m_alloc);
    if (!KA_CHECK(m_msg))
        return -1;
    return 0;
}

void CMsgUids::Reset()
{
    if (m_msg != nullptr)
        qrv_user_msg_destruct(m_msg);
    m_msg = nullptr;
    for (std::string& list : m_lists)
        std::string().swap(list);
    std::string().swap(m_body);
    m_listCount = 0;
    m_alloc = nullptr;
}

void CMsgUids::Clear()
{
    for (std::string& list : m_lists)
        list.clear();
    m_listCount = 0;
    m_addCount = 0;
    m_delCount = 0;
}

int CMsgUids::AddEntry(const char* address, const char* name, uint32_t timestamp,
                       uint32_t timeout, int isAdd, int isUser)
{
    if (m_addCount + m_delCount > kMaxEntries - 1 || m_msg == nullptr)
        return -1;
    if (name == nullptr)
        name = "";
    if (address == nullptr)
        address = "";
    // A value no parser would read is never written: one such entry would hide every other
    // entry of the message from the firewalls.
    const Value nameValue(name);
    const Value addressValue(address);
    if (!nameValue.Valid() || !addressValue.Valid()) {
        KA_LOG_ERROR("Update entry of IP %s for %s refused: not UTF-8 text XML allows\r\n",
                     address, name);
        return kRefused;
    }

    const int list = (isUser ? kAddList : kMachineAddList) + (isAdd ? 0 : 1);
    std::string& text = m_lists[list];
    const size_t before = text.size();
    try {
        text.append("\t\t<entry>\n");
        AppendLeaf(text, kIpLeaf, addressValue);
        if (nameValue.HasAt()) {
            const std::string user = NormalizeUser(name);
            AppendLeaf(text, kUserLeaf, Value(user.c_str()));
            AppendLeaf(text, kPrimaryLeaf, nameValue);
        } else {
            AppendLeaf(text, kUserLeaf, nameValue);
        }
        AppendNumberLeaf(text, kTimestampLeaf, timestamp);
        if (isAdd)
            AppendNumberLeaf(text, kTimeoutLeaf, timeout);
        text.append("\t\t</entry>\n");
    } catch (const std::bad_alloc&) {
        // Out of memory: the entry is left out whole.
        text.resize(before);
        if (before == 0)
            KA_LOG_ERROR("%s", kListInfo[list].failed);
        else
            KA_LOG_ERROR("Failed to add user info list entry obj.\r\n");
        return -1;
    }

    if (before == 0)
        m_listOrder[m_listCount++] = list;
    if (isAdd)
        m_addCount++;
    else
        m_delCount++;
    return 0;
}

int CMsgUids::Compose()
{
    if (m_msg == nullptr)
        return QRV_USER_MSG_ERR_NO_MSG;
    qrv_user_msg* msg = m_msg;
    // A record composed before starts afresh.
    qrv_user_msg_reset(msg);
    qrv_user_msg_set_op(msg, QRV_USER_MSG_OP_REPLY);
    qrv_user_msg_set_cmd(msg, QRV_USER_MSG_CMD_USER_IP);
    qrv_user_msg_set_status(msg, 1);
    qrv_user_msg_set_is_xml(msg, 1);

    // The body: the declaration, ip_users with its lists, and a NUL in place of the final line
    // feed, which the length counts.
    std::string& text = m_body;
    try {
        text.assign(kXmlDecl);
        text.append(kBodyOpen);
        for (int i = 0; i < m_listCount; ++i) {
            const char* tag = kListInfo[m_listOrder[i]].tag;
            text.append("\t<").append(tag).append(">\n");
            text.append(m_lists[m_listOrder[i]]);
            text.append("\t</").append(tag).append(">\n");
        }
        text.append(kBodyClose);
    } catch (const std::bad_alloc&) {
        return ComposeFailed(QRV_USER_MSG_ERR_MSG_PRINT_FAIL);
    }
    const size_t len = text.size();
    char* body = msg->body_buf;
    if (len > QRV_USER_MSG_INLINE_BODY_SIZE) {
        KA_LOG_WARN("need to alloc %d bytes for big body\r\n", static_cast<int>(len));
        body = static_cast<char*>(qrv_malloc(m_alloc, len + 1));
        if (body == nullptr)
            return ComposeFailed(QRV_USER_MSG_ERR_MSG_PRINT_FAIL);
        msg->heap_body = body;
        msg->heap_body_size = static_cast<uint32_t>(len + 1);
    }
    memcpy(body, text.data(), len);
    body[len - 1] = '\0';
    msg->body = body;
    msg->body_len = static_cast<uint32_t>(len);

    // The message text, as the framed message's own composer writes it for this record: op,
    // cmd, status, now and body_len (is_xml, priority, index, more_result, parameters and id
    // are never set on an update message), with a NUL in place of the final line feed.
    msg->now = static_cast<uint32_t>(time(nullptr));
    int n = snprintf(msg->msg_buf, sizeof(msg->msg_buf),
                     "%s<msg>\n\t<op>reply</op>\n\t<cmd>user_ip</cmd>\n\t<status>success</status>\n"
                     "\t<now>%u</now>\n\t<body_len>%u</body_len>\n</msg>\n",
                     kXmlDecl, msg->now, msg->body_len);
    if (n <= 0 || static_cast<size_t>(n) > QRV_USER_MSG_INLINE_MSG_SIZE)
        return ComposeFailed(QRV_USER_MSG_ERR_MSG_PRINT_FAIL);
    msg->msg_buf[n - 1] = '\0';
    msg->msg = msg->msg_buf;
    msg->msg_len = static_cast<uint32_t>(n);
    msg->hdr.msglen = msg->msg_len;
    KA_LOG_DEBUG("Composed ip-users msg with %d add and %d delete.\r\n", m_addCount, m_delCount);
    return 0;
}

int CMsgUids::ComposeFailed(int rc) const
{
    KA_LOG_ERROR("Failed to compose ip-users msg with %d add %d delete. error %d\r\n", m_addCount,
                 m_delCount, rc);
    return rc;
}

int CMsgUids::Release()
{
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 >= 1)
        return 0;
    KA_LOG_VERBOSE("MsgUids is freed.\r\n");
    Reset();
    delete this;
    return 0;
}
