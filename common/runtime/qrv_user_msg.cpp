#include "common/runtime/qrv_user_msg.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_ssl.h"
#include "common/runtime/qrv_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const char* const qrv_user_msg_op_names[QRV_USER_MSG_OP_COUNT] = {
    "", "get", "set", "clear", "cancel", "reply", "post",
};

const char* const qrv_user_msg_cmd_names[QRV_USER_MSG_CMD_COUNT] = {
    "",
    "status",
    "config",
    "domain",
    "device_status",
    "server_status",
    "group_query",
    "group",
    "group_users",
    "ldap_search",
    "user_ip",
    "ntlm",
    "event_log",
    "debug",
    "debug_log",
    "domain_controllers",
    "xml_data",
    "source_status",
    "bloomfilter",
};

namespace {

const char kMsgRoot[] = "msg";
const char kParameters[] = "parameters";
const uint8_t kHdrName[4] = {'Q', 'R', 'V', 0};
const uint8_t kOldHdrName[4] = {'V', 'K', 'T', 0};
constexpr uint32_t kOldHdrVersion = 0x300;

void LogNoMsg() { KA_LOG_ERROR("Kestrin message is NULL\n\r\n"); }

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A transfer that moved fewer bytes than asked is reported with its own result; a time-out
// that moved nothing would read as success, so it becomes a failure.
int ShortResult(int result) { return result == 0 ? QRV_USER_MSG_ERR_NO_MSG : result; }

void FreeMsgBuffer(qrv_user_msg* msg)
{
    qrv_free(msg->alloc, msg->heap_msg, msg->heap_msg_size);
    msg->heap_msg = nullptr;
    msg->heap_msg_size = 0;
}

void FreeBodyBuffer(qrv_user_msg* msg)
{
    qrv_free(msg->alloc, msg->heap_body, msg->heap_body_size);
    msg->heap_body = nullptr;
    msg->heap_body_size = 0;
}

void DestroyDb(qrv_objdb*& db)
{
    if (db)
        qrv_objdb_destruct(db);
    db = nullptr;
}

// A heap buffer of at least size bytes: the one held when it is big enough, else a new one.
// Null when memory runs out.
char* GrowBuffer(qrv_alloc_stats* stats, char*& heap, uint32_t& heapSize, uint32_t size)
{
    if (heap && heapSize >= size)
        return heap;
    qrv_free(stats, heap, heapSize);
    heap = static_cast<char*>(qrv_malloc(stats, size));
    heapSize = heap ? size : 0;
    return heap;
}

// Prints a tree with its declaration into the inline buffer (size counts the spare byte) or a
// heap buffer, replacing the final line feed by a NUL. Out: the text and its length with that
// NUL. Returns false when printing fails. A text too long for the inline buffer is logged at
// Warn with its length.
bool PrintTree(qrv_user_msg* msg, qrv_obj* root, char* inlineBuf, size_t inlineSize, char*& heap,
               uint32_t& heapSize, bool isBody, char** out, uint32_t* outLen)
{
    char* text = nullptr;
    size_t len = 0;
    if (qrv_obj_xml_to_xml_buf(msg->alloc, root, 0, inlineBuf, inlineSize, &text, &len) != 0 ||
        !text)
        return false;
    if (len == 0 || len > UINT32_MAX - 1 || text[len - 1] != '\n') {
        if (text != inlineBuf)
            qrv_free(msg->alloc, text, len + 1);
        return false;
    }
    if (text != inlineBuf) {
        if (isBody)
            KA_LOG_WARN("need to alloc %d bytes for big body\r\n", static_cast<int>(len));
        else
            KA_LOG_WARN("need bigger msg buffer of %d bytes\r\n", static_cast<int>(len));
        qrv_free(msg->alloc, heap, heapSize);
        heap = text;
        heapSize = static_cast<uint32_t>(len + 1);
    }
    text[len - 1] = '\0';
    *out = text;
    *outLen = static_cast<uint32_t>(len);
    return true;
}

const char* ChildValue(qrv_obj* root, const char* name)
{
    qrv_obj* child = qrv_obj_find_tag(root, name);
    return child ? qrv_obj_get_value(child) : nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An unsigned decimal number of at most 32 bits, white space around it allowed. A sign, any
// other character or a larger number is refused.
bool ParseUnsigned(const char* text, uint32_t* out)
{
    while (IsSpace(*text))
        ++text;
    uint64_t v = 0;
    const char* digits = text;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > UINT32_MAX)
            return false;
        ++text;
    }
    if (text == digits)
        return false;
    while (IsSpace(*text))
        ++text;
    if (*text)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A signed decimal conversion as the senders of priority and index expect: leading digits
// count, anything else gives 0.
uint32_t ParseLenient(const char* text)
{
    return text ? static_cast<uint32_t>(strtoll(text, nullptr, 10)) : 0;
}

uint32_t ParseOp(const char* name)
{
    switch (name[0]) {
    case 'g': return QRV_USER_MSG_OP_GET;
    case 'p': return QRV_USER_MSG_OP_POST;
    case 'r': return QRV_USER_MSG_OP_REPLY;
    case 's': return QRV_USER_MSG_OP_SET;
    case 'c':
        if (strcmp(name, "clear") == 0)
            return QRV_USER_MSG_OP_CLEAR;
        if (strcmp(name, "cancel") == 0)
            return QRV_USER_MSG_OP_CANCEL;
        return QRV_USER_MSG_OP_NONE;
    default: return QRV_USER_MSG_OP_NONE;
    }
}

uint32_t ParseCmd(const char* name)
{
    switch (name[0]) {
    case 'b': return QRV_USER_MSG_CMD_BLOOMFILTER;
    case 'c': return QRV_USER_MSG_CMD_CONFIG;
    case 'e': return QRV_USER_MSG_CMD_EVENT_LOG;
    case 'l': return QRV_USER_MSG_CMD_LDAP_SEARCH;
    case 'n': return QRV_USER_MSG_CMD_NTLM;
    case 's': return QRV_USER_MSG_CMD_STATUS;
    case 'u': return QRV_USER_MSG_CMD_USER_IP;
    case 'd':
        for (uint32_t c : {QRV_USER_MSG_CMD_DEBUG, QRV_USER_MSG_CMD_DOMAIN, QRV_USER_MSG_CMD_DEBUG_LOG,
                           QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS})
            if (strcmp(name, qrv_user_msg_cmd_names[c]) == 0)
                return c;
        return QRV_USER_MSG_CMD_NONE;
    case 'g':
        for (uint32_t c : {QRV_USER_MSG_CMD_GROUP_QUERY, QRV_USER_MSG_CMD_GROUP, QRV_USER_MSG_CMD_GROUP_USERS})
            if (strcmp(name, qrv_user_msg_cmd_names[c]) == 0)
                return c;
        return QRV_USER_MSG_CMD_NONE;
    default: return QRV_USER_MSG_CMD_NONE;
    }
}

// Forgets what the last frame read left in the record, so that a frame that carries no
// message text can never be taken for the previous request.
void ForgetLastRequest(qrv_user_msg* msg)
{
    msg->op = QRV_USER_MSG_OP_NONE;
    msg->cmd = QRV_USER_MSG_CMD_NONE;
    msg->status = 0;
    msg->is_xml = 1;
    msg->more_result = 0;
    msg->priority = 0;
    msg->index = 0;
    qrv_str_free(msg->alloc, msg->id);
    msg->id = nullptr;
    DestroyDb(msg->msgdb);
    msg->msg = nullptr;
    msg->msg_len = 0;
    msg->body = nullptr;
    msg->body_len = 0;
}

// Reads one part of a frame (message text or body) of len bytes into the inline buffer or a
// heap buffer and NUL-terminates it there, so that its parse never runs past the bytes
// received, whether or not the peer sent the NUL. 0 with *out set, or the result to return.
int ReadPart(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx, uint32_t len, bool isBody,
             char** out)
{
    if (len > QRV_USER_MSG_MAX_LEN) {
        KA_LOG_ERROR("Buffer size > max allowed (%d).\n\r\n", static_cast<int>(QRV_USER_MSG_MAX_LEN));
        return QRV_USER_MSG_ERR_NO_MEMORY;
    }
    char* buf = isBody ? msg->body_buf : msg->msg_buf;
    if (len > (isBody ? QRV_USER_MSG_INLINE_BODY_SIZE : QRV_USER_MSG_INLINE_MSG_SIZE)) {
        if (isBody) {
            KA_LOG_WARN("need a big buffer for body of %d bytes\r\n", static_cast<int>(len));
            buf = GrowBuffer(msg->alloc, msg->heap_body, msg->heap_body_size, len + 1);
        } else {
            KA_LOG_WARN("receive a big msg of %d bytes\r\n", static_cast<int>(len));
            buf = GrowBuffer(msg->alloc, msg->heap_msg, msg->heap_msg_size, len + 1);
        }
        if (!buf)
            return QRV_USER_MSG_ERR_NO_MEMORY;
    }
    int r = readn(ctx, buf, static_cast<int>(len));
    if (r != static_cast<int>(len)) {
        if (isBody)
            KA_LOG_ERROR("fail to read msg body of %d bytes. error %d\r\n", static_cast<int>(len), r);
        else
            KA_LOG_ERROR("fail to read msg of %d bytes. error %d\r\n", static_cast<int>(len), r);
        return ShortResult(r);
    }
    buf[len] = '\0';
    *out = buf;
    return 0;
}

}  // namespace

const char* qrv_user_msg_op_name(uint32_t op)
{
    return op < QRV_USER_MSG_OP_COUNT ? qrv_user_msg_op_names[op] : "";
}

const char* qrv_user_msg_cmd_name(uint32_t cmd)
{
    return cmd < QRV_USER_MSG_CMD_COUNT ? qrv_user_msg_cmd_names[cmd] : "";
}

void qrv_user_msg_hdr_encode(const qrv_user_msg_hdr* hdr, uint8_t out[QRV_USER_MSG_HDR_SIZE])
{
    memcpy(out, hdr->name, 4);
    PutU32(out + 4, hdr->version);
    PutU16(out + 8, hdr->type);
    PutU16(out + 10, hdr->max_version);
    PutU32(out + 12, hdr->msglen);
}

void qrv_user_msg_hdr_decode(const uint8_t in[QRV_USER_MSG_HDR_SIZE], qrv_user_msg_hdr* hdr)
{
    memcpy(hdr->name, in, 4);
    hdr->version = GetU32(in + 4);
    hdr->type = GetU16(in + 8);
    hdr->max_version = GetU16(in + 10);
    hdr->msglen = GetU32(in + 12);
}

int qrv_user_msg_hdr_check(const qrv_user_msg_hdr* hdr)
{
    if (memcmp(hdr->name, kOldHdrName, 4) == 0 && hdr->version == kOldHdrVersion)
        return QRV_USER_MSG_ERR_HDR_VER_OLD_VKA;
    if (memcmp(hdr->name, kHdrName, 4) != 0)
        return QRV_USER_MSG_ERR_HDR_NAME_WRONG;
    if (hdr->version == 3 && hdr->max_version != QRV_USER_MSG_VERSION)
        return QRV_USER_MSG_ERR_HDR_VER_V3;
    if (hdr->version == 4)
        return QRV_USER_MSG_ERR_HDR_VER_V4;
    if (hdr->version != 3 && hdr->version != QRV_USER_MSG_VERSION)
        return QRV_USER_MSG_ERR_HDR_VER_NOMATCH;
    if (hdr->type != QRV_USER_MSG_TYPE)
        return QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG;
    return QRV_USER_MSG_SUCCESS;
}

qrv_user_msg* qrv_user_msg_construct(qrv_alloc_stats* stats)
{
    if (!stats)
        return nullptr;
    auto* msg = static_cast<qrv_user_msg*>(qrv_calloc(stats, sizeof(qrv_user_msg)));
    if (!msg)
        return nullptr;
    msg->alloc = stats;
    memcpy(msg->hdr.name, kHdrName, 4);
    msg->hdr.version = QRV_USER_MSG_VERSION;
    msg->hdr.type = QRV_USER_MSG_TYPE;
    msg->hdr.max_version = QRV_USER_MSG_VERSION;
    msg->hdr.msglen = 0;
    return msg;
}

void qrv_user_msg_reset(qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return;
    }
    msg->hdr.msglen = 0;
    msg->now = 0;
    if (msg->parameters)
        qrv_obj_destruct(msg->parameters);
    msg->parameters = nullptr;
    qrv_str_free(msg->alloc, msg->id);
    msg->id = nullptr;
    DestroyDb(msg->msgdb);
    FreeMsgBuffer(msg);
    FreeBodyBuffer(msg);
    msg->msg = nullptr;
    msg->msg_len = 0;
    msg->body = nullptr;
    msg->body_len = 0;
}

void qrv_user_msg_destruct(qrv_user_msg* msg)
{
    if (!msg)
        return;
    qrv_user_msg_reset(msg);
    DestroyDb(msg->bodydb);
    qrv_free(msg->alloc, msg, sizeof(qrv_user_msg));
}

uint32_t qrv_user_msg_get_op(const qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return 0;
    }
    return msg->op;
}

uint32_t qrv_user_msg_get_cmd(const qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return 0;
    }
    return msg->cmd;
}

const char* qrv_user_msg_get_id(const qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return nullptr;
    }
    return msg->id;
}

qrv_obj* qrv_user_msg_get_parameters_obj(const qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return nullptr;
    }
    if (!msg->msgdb)
        return nullptr;
    qrv_obj* root = qrv_objdb_get_root_obj(msg->msgdb);
    if (!root) {
        KA_LOG_ERROR("no root obj for message\r\n");
        return nullptr;
    }
    return qrv_obj_find_tag(root, kParameters);
}

qrv_objdb* qrv_user_msg_get_body_db(const qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return nullptr;
    }
    return msg->bodydb;
}

#define QRV_USER_MSG_SETTER(field, type)                       \
    int qrv_user_msg_set_##field(qrv_user_msg* msg, type value) \
    {                                                          \
        if (!msg) {                                            \
            LogNoMsg();                                        \
            return -1;                                         \
        }                                                      \
        msg->field = value;                                    \
        return 0;                                              \
    }

QRV_USER_MSG_SETTER(op, uint32_t)
QRV_USER_MSG_SETTER(cmd, uint32_t)
QRV_USER_MSG_SETTER(status, uint32_t)
QRV_USER_MSG_SETTER(is_xml, uint32_t)
#undef QRV_USER_MSG_SETTER

int qrv_user_msg_set_id(qrv_user_msg* msg, const char* id)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    if (!id)
        return 0;
    char* copy = qrv_strdup(msg->alloc, id);
    if (!copy)
        return -1;
    qrv_str_free(msg->alloc, msg->id);
    msg->id = copy;
    return 0;
}

int qrv_user_msg_set_parameters_obj(qrv_user_msg* msg, qrv_obj* obj)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    if (msg->parameters) {
        KA_LOG_WARN("Existing parameters object is overwritten\n\r\n");
        if (msg->parameters != obj)
            qrv_obj_destruct(msg->parameters);
    }
    msg->parameters = obj;
    return 0;
}

int qrv_user_msg_set_hdr_type(qrv_user_msg* msg, uint16_t type)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    msg->hdr.type = type;
    return 0;
}

int qrv_user_msg_bodydb_to_body(qrv_user_msg* msg, qrv_objdb* bodydb)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    msg->is_xml = 1;
    qrv_obj* root = bodydb ? qrv_objdb_get_root_obj(bodydb) : nullptr;
    char* text = nullptr;
    uint32_t len = 0;
    if (!root || !PrintTree(msg, root, msg->body_buf, sizeof(msg->body_buf), msg->heap_body,
                            msg->heap_body_size, true, &text, &len))
        return QRV_USER_MSG_ERR_MSG_PRINT_FAIL;
    msg->body = text;
    msg->body_len = len;
    return 0;
}

int qrv_user_msg_construct_msg_db(qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    DestroyDb(msg->msgdb);
    qrv_objdb* db = qrv_objdb_construct(msg->alloc, kMsgRoot, QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
    qrv_obj* root = db ? qrv_objdb_get_root_obj(db) : nullptr;
    if (!root) {
        if (db)
            qrv_objdb_destruct(db);
        return QRV_USER_MSG_ERR_MSG_PRINT_FAIL;
    }
    msg->now = static_cast<uint32_t>(time(nullptr));
    char num[16];
    auto add = [&](const char* name, const char* value) {
        return qrv_obj_add_tag_value(root, name, value) != nullptr;
    };
    auto addNum = [&](const char* name, uint32_t value) {
        snprintf(num, sizeof(num), "%u", value);
        return add(name, num);
    };
    bool ok = add("op", qrv_user_msg_op_name(msg->op)) && add("cmd", qrv_user_msg_cmd_name(msg->cmd)) &&
              add("status", msg->status ? "success" : "failure") && addNum("now", msg->now) &&
              (msg->body_len == 0 || addNum("body_len", msg->body_len)) &&
              (msg->is_xml || add("is_xml", "no")) && (msg->priority == 0 || addNum("priority", msg->priority)) &&
              (msg->index == 0 || addNum("index", msg->index)) &&
              (msg->more_result == 0 || add("more_result", "yes"));
    if (ok && msg->parameters) {
        // The objdb holds the parameters from now on.
        ok = qrv_obj_add_child(root, kParameters, msg->parameters) != nullptr;
        if (ok)
            msg->parameters = nullptr;
    }
    if (ok && msg->id)
        ok = add("id", msg->id);
    if (!ok) {
        qrv_objdb_destruct(db);
        return QRV_USER_MSG_ERR_MSG_PRINT_FAIL;
    }
    msg->msgdb = db;
    return 0;
}

int qrv_user_msg_msgdb_to_msg(qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    if (!msg->msgdb) {
        int rc = qrv_user_msg_construct_msg_db(msg);
        if (rc != 0)
            return rc;
    }
    char* text = nullptr;
    uint32_t len = 0;
    if (!PrintTree(msg, qrv_objdb_get_root_obj(msg->msgdb), msg->msg_buf, sizeof(msg->msg_buf),
                   msg->heap_msg, msg->heap_msg_size, false, &text, &len))
        return QRV_USER_MSG_ERR_MSG_PRINT_FAIL;
    msg->msg = text;
    msg->msg_len = len;
    msg->hdr.msglen = len;
    return 0;
}

int qrv_user_msg_parse_msg(const char* text, qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    DestroyDb(msg->msgdb);
    if (!text)
        return QRV_USER_MSG_ERR_MSG_LOAD_FAIL;
    char err[QRV_OBJ_XML_ERR_SIZE];
    msg->msgdb = qrv_obj_xml_from_buf(msg->alloc, text, QRV_USER_MSG_DB_BUCKETS, err);
    qrv_obj* root = msg->msgdb ? qrv_objdb_get_root_obj(msg->msgdb) : nullptr;
    if (!root)
        return QRV_USER_MSG_ERR_MSG_LOAD_FAIL;

    const char* op = ChildValue(root, "op");
    if (!op || !*op) {
        KA_LOG_ERROR("No op in message\n\r\n");
        return QRV_USER_MSG_ERR_MSG_PARSE_NO_OP;
    }
    msg->op = ParseOp(op);
    if (msg->op == QRV_USER_MSG_OP_NONE) {
        KA_LOG_ERROR("Unsupported op type: %s\n\r\n", op);
        return QRV_USER_MSG_ERR_MSG_PARSE_NO_OP;
    }
    const char* cmd = ChildValue(root, "cmd");
    if (!cmd || !*cmd) {
        KA_LOG_ERROR("No cmd in message\n\r\n");
        return QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD;
    }
    msg->cmd = ParseCmd(cmd);

    const char* status = ChildValue(root, "status");
    msg->status = (status && *status) ? strcmp(status, "success") == 0 : 1;

    // body_len bounds the next read: only an unsigned number is taken.
    msg->body_len = 0;
    if (const char* bodyLen = ChildValue(root, "body_len")) {
        if (!ParseUnsigned(bodyLen, &msg->body_len)) {
            KA_LOG_ERROR("Invalid body_len in message: %s\r\n", bodyLen);
            msg->body_len = 0;
            return QRV_USER_MSG_ERR_MSG_LOAD_FAIL;
        }
    }
    msg->priority = ParseLenient(ChildValue(root, "priority"));
    msg->index = ParseLenient(ChildValue(root, "index"));

    qrv_obj* isXml = qrv_obj_find_tag(root, "is_xml");
    const char* isXmlValue = isXml ? qrv_obj_get_value(isXml) : nullptr;
    msg->is_xml = !isXml || (isXmlValue && strcmp(isXmlValue, "yes") == 0);
    const char* more = ChildValue(root, "more_result");
    msg->more_result = more && strcmp(more, "yes") == 0;

    // A received message's parameters are reached through the message objdb.
    if (msg->parameters)
        qrv_obj_destruct(msg->parameters);
    msg->parameters = nullptr;

    const char* id = ChildValue(root, "id");
    if (id && *id && qrv_user_msg_set_id(msg, id) != 0)
        return QRV_USER_MSG_ERR_MSG_LOAD_FAIL;
    return 0;
}

int qrv_user_msg_read(SSL* ssl, qrv_user_msg* msg)
{
    if (!ssl)
        return QRV_USER_MSG_ERR_NO_MSG;
    return qrv_user_msg_read_from(
        msg, [](void* ctx, void* buf, int n) { return qrv_ssl_readn(static_cast<SSL*>(ctx), buf, n); }, ssl);
}

int qrv_user_msg_read_from(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx)
{
    if (!msg || !readn)
        return QRV_USER_MSG_ERR_NO_MSG;
    ForgetLastRequest(msg);

    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    int r = readn(ctx, raw, static_cast<int>(sizeof(raw)));
    if (r != static_cast<int>(sizeof(raw))) {
        KA_LOG_ERROR("fail to read message msg header. error %d\r\n", r);
        return ShortResult(r);
    }
    qrv_user_msg_hdr_decode(raw, &msg->hdr);
    int rc = qrv_user_msg_hdr_check(&msg->hdr);
    if (rc != 0)
        return rc;

    const uint32_t msglen = msg->hdr.msglen;
    if (msglen != 0) {
        char* buf = nullptr;
        if ((rc = ReadPart(msg, readn, ctx, msglen, false, &buf)) != 0)
            return rc;
        msg->msg = buf;
        msg->msg_len = msglen;
        rc = qrv_user_msg_parse_msg(buf, msg);
        if (rc < 0)
            return rc;
    }

    if (msg->body_len != 0) {
        char* buf = nullptr;
        if ((rc = ReadPart(msg, readn, ctx, msg->body_len, true, &buf)) != 0)
            return rc;
        msg->body = buf;
        if (msg->is_xml) {
            DestroyDb(msg->bodydb);
            char err[QRV_OBJ_XML_ERR_SIZE];
            msg->bodydb = qrv_obj_xml_from_buf(msg->alloc, buf, QRV_USER_MSG_DB_BUCKETS, err);
            if (!msg->bodydb)
                return QRV_USER_MSG_ERR_BODY_LOAD_FAIL;
        }
    }

    KA_LOG_VERBOSE("read in %dB msg %s:%s with %dB body\r\n", static_cast<int>(msglen),
                   qrv_user_msg_op_name(msg->op), qrv_user_msg_cmd_name(msg->cmd),
                   static_cast<int>(msg->body_len));
    return 0;
}

int qrv_user_msg_write(SSL* ssl, qrv_user_msg* msg)
{
    if (!ssl || !msg)
        return QRV_USER_MSG_ERR_NO_MSG;
    // The header announces exactly the message text held, so no read runs past it.
    const uint32_t msglen = msg->msg ? msg->msg_len : 0;
    if (!(msg->op == QRV_USER_MSG_OP_POST && msg->cmd == QRV_USER_MSG_CMD_DEBUG_LOG))
        KA_LOG_VERBOSE("send out %dB msg %s:%s time %d with %dB body\r\n", static_cast<int>(msglen),
                       qrv_user_msg_op_name(msg->op), qrv_user_msg_cmd_name(msg->cmd),
                       static_cast<int>(msg->now), static_cast<int>(msg->body_len));

    qrv_user_msg_hdr hdr = msg->hdr;
    hdr.msglen = msglen;
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    qrv_user_msg_hdr_encode(&hdr, raw);
    int r = qrv_ssl_writen(ssl, raw, static_cast<int>(sizeof(raw)));
    if (r != static_cast<int>(sizeof(raw))) {
        KA_LOG_ERROR("fail to write message msg header. error %d\r\n", r);
        return ShortResult(r);
    }
    if (msglen != 0) {
        r = qrv_ssl_writen(ssl, msg->msg, static_cast<int>(msglen));
        if (r != static_cast<int>(msglen)) {
            KA_LOG_ERROR("fail to write message msg. error %d\r\n", r);
            return ShortResult(r);
        }
    }
    if (msg->body_len != 0) {
        r = msg->body ? qrv_ssl_writen(ssl, msg->body, static_cast<int>(msg->body_len)) : -1;
        if (r != static_cast<int>(msg->body_len)) {
            KA_LOG_ERROR("fail to write message body. error %d\r\n", r);
            return ShortResult(r);
        }
    }
    return 0;
}

int qrv_user_msg_encode(const qrv_user_msg* msg, std::string& out)
{
    // A body announced but not held would leave the peer reading past the frame.
    if (!msg || (msg->body_len != 0 && !msg->body))
        return QRV_USER_MSG_ERR_NO_MSG;
    const uint32_t msglen = msg->msg ? msg->msg_len : 0;
    qrv_user_msg_hdr hdr = msg->hdr;
    hdr.msglen = msglen;
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    qrv_user_msg_hdr_encode(&hdr, raw);
    const uint32_t bodyLen = msg->body_len;
    out.reserve(out.size() + sizeof(raw) + msglen + bodyLen);
    out.append(reinterpret_cast<const char*>(raw), sizeof(raw));
    if (msglen != 0)
        out.append(msg->msg, msglen);
    if (bodyLen != 0)
        out.append(msg->body, bodyLen);
    return 0;
}
