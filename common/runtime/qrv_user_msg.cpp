/*
 * Frames user messages as a fixed header, an XML message text and an optional body whose length
 * the text gives in body_len. The header holds a 4-byte name, a 32-bit version, 16-bit type and
 * max version, and a 32-bit text length, all big-endian. A profile supplies the op and cmd name
 * tables, the parse rules, the length limits and the code each fault returns. Reading runs
 * RecvStep, a part-by-part state machine kept in the record's read_state and part_read:
 * qrv_user_msg_read_from reads one whole frame per call, and qrv_user_msg_recv_from resumes across
 * calls. Sending goes through qrv_user_msg_bodydb_to_body, then qrv_user_msg_construct_msg_db,
 * then qrv_user_msg_msgdb_to_msg, then WriteFrame; the body comes first because body_len is
 * written into the message text.
 */
#include "common/runtime/qrv_user_msg.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_ssl.h"
#include "common/runtime/qrv_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

// Indexed by op code, and ParseOp searches it through the profile. Index 0 stands for no op.
const char* const qrv_user_msg_op_names[QRV_USER_MSG_OP_COUNT] = {
    "", "get", "set", "clear", "cancel", "reply", "post",
};

// Indexed by cmd code. AgentParseCmd compares names at the QRV_USER_MSG_CMD_* indices, so this
// order must match those constants.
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

// Declared ahead so that the agent profile below can name it before its definition.
uint32_t AgentParseCmd(const char* name);
int AgentHdrCheck(const qrv_user_msg_hdr* hdr) { return qrv_user_msg_hdr_check(hdr); }

}  // namespace

// A positional initializer, so each value must stay in the order of the profile struct's fields.
// The codes table maps each fault to the number returned to callers, and several faults share a
// number.
const qrv_user_msg_profile qrv_user_msg_agent_profile = {
    qrv_user_msg_op_names,
    QRV_USER_MSG_OP_COUNT,
    qrv_user_msg_cmd_names,
    QRV_USER_MSG_CMD_COUNT,
    AgentParseCmd,
    0,  // an unknown cmd reads as 0
    0,  // status may be missing
    0,  // is_xml: "yes" or none is 1
    0,  // no collector or secret
    AgentHdrCheck,
    QRV_USER_MSG_MAX_LEN,
    QRV_USER_MSG_MAX_LEN,
    QRV_USER_MSG_ONE_WRITE,
    0,  // final line feed becomes the counted NUL
    0,  // a new record says "failure" until a sender sets its status
    {
        QRV_USER_MSG_ERR_NO_MSG,             // NO_MSG
        QRV_USER_MSG_ERR_NO_MEMORY,          // NO_MEMORY
        QRV_USER_MSG_ERR_NO_MEMORY,          // MSG_TOO_LONG
        QRV_USER_MSG_ERR_NO_MEMORY,          // BODY_TOO_LONG
        QRV_USER_MSG_ERR_MSG_LOAD_FAIL,      // MSG_LOAD
        QRV_USER_MSG_ERR_MSG_PARSE_NO_OP,    // NO_OP
        QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD,   // NO_CMD
        QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD,   // NO_STATUS (never: status is optional)
        QRV_USER_MSG_ERR_MSG_PRINT_FAIL,     // PRINT
        QRV_USER_MSG_ERR_BODY_LOAD_FAIL,     // BODY_LOAD
        QRV_USER_MSG_ERR_MSG_PRINT_FAIL,     // BODY_PRINT
        QRV_USER_MSG_ERR_NO_MSG,             // SOCKET
    },
    "Buffer size > max allowed (%u).\n\r\n",
    "Buffer size > max allowed (%u).\n\r\n",
    1,
    0,  // XML bodies are parsed
};

namespace {

// Accepts only the current version and message type, and refuses an empty text. It does not look
// at the header name. Because of the empty-text refusal, a console frame never takes RecvStep's
// path for a frame without text.
int ConsoleHdrCheck(const qrv_user_msg_hdr* hdr)
{
    if (hdr->version != QRV_USER_MSG_VERSION)
        return QRV_USER_MSG_ERR_HDR_VER_NOMATCH;
    if (hdr->type != QRV_USER_MSG_TYPE)
        return QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG;
    if (hdr->msglen == 0)
        return QRV_USER_MSG_ERR_NO_MSG;
    return 0;
}

// Starts from the agent profile and changes three fields. The text limit is the console frame size
// minus the header, and raw_body keeps the body as bytes instead of parsing it as XML.
qrv_user_msg_profile ConsoleProfile()
{
    qrv_user_msg_profile p = qrv_user_msg_agent_profile;
    p.hdr_check = ConsoleHdrCheck;
    p.max_msg_len = QRV_USER_MSG_CONSOLE_FRAME_MAX - QRV_USER_MSG_HDR_SIZE;
    p.raw_body = 1;
    return p;
}

}  // namespace

// Set during dynamic initialization, so static initializers in other files must not read it.
const qrv_user_msg_profile qrv_user_msg_console_profile = ConsoleProfile();

namespace {

// Maps a fault to the number that this record's profile returns for it.
int Code(const qrv_user_msg* msg, qrv_user_msg_fault fault) { return msg->profile->codes[fault]; }

const char kMsgRoot[] = "msg";
const char kParameters[] = "parameters";
const uint8_t kHdrName[4] = {'Q', 'R', 'V', 0};
const uint8_t kOldHdrName[4] = {'V', 'K', 'T', 0};
// Together with the old header name, this value marks a peer that gets its own refusal code in
// qrv_user_msg_hdr_check.
constexpr uint32_t kOldHdrVersion = 0x300;

void LogNoMsg() { KA_LOG_ERROR("Kestrin message is NULL\n\r\n"); }

// Big-endian writer. PutU32 below and the two readers use the same byte order as the header.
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

// The bytes are promoted to int before the shift, so p[0] << 8 cannot lose bits.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A transfer that moved fewer bytes than asked is reported with its own result; a time-out
// that moved nothing would read as success, so it becomes a failure.
int ShortResult(int result) { return result == 0 ? QRV_USER_MSG_ERR_NO_MSG : result; }

// Leaves msg->msg untouched, so a caller that let msg->msg point into this buffer must clear it as
// well.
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

// Takes the field by reference, so the record's own pointer is nulled and cannot be freed twice.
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
    // An existing buffer of enough size is returned as it is. Its old contents are not kept on
    // purpose; callers fill it fresh.
    if (heap && heapSize >= size)
        return heap;
    // The old buffer is freed before the new allocation. If that allocation fails, the record
    // holds no buffer at all and heapSize is 0.
    qrv_free(stats, heap, heapSize);
    heap = static_cast<char*>(qrv_malloc(stats, size));
    heapSize = heap ? size : 0;
    return heap;
}

// Prints a tree with its declaration into the inline buffer (size counts the spare byte) or a
// heap buffer. In the profile's text form: either the final line feed becomes a NUL that the
// length counts, or the line feed stays and the length counts a NUL after it (message text) or
// no NUL (body). Out: the text and its length. Returns false when printing fails. A text too
// long for the inline buffer is logged at Warn with its length.
bool PrintTree(qrv_user_msg* msg, qrv_obj* root, char* inlineBuf, size_t inlineSize, char*& heap,
               uint32_t& heapSize, bool isBody, char** out, uint32_t* outLen)
{
    char* text = nullptr;
    size_t len = 0;
    // The printer either fills inlineBuf or returns heap text of its own. text != inlineBuf tells
    // the two cases apart.
    if (qrv_obj_xml_to_xml_buf(msg->alloc, root, 0, inlineBuf, inlineSize, &text, &len) != 0 ||
        !text)
        return false;
    // A final line feed is required, since it is either turned into the NUL or kept. The heap text
    // is freed as len + 1 bytes, the size this code takes it to have.
    if (len == 0 || len > UINT32_MAX - 1 || text[len - 1] != '\n') {
        if (text != inlineBuf)
            qrv_free(msg->alloc, text, len + 1);
        return false;
    }
    // Heap text replaces whatever heap buffer the record held, so the record owns it from here on
    // and frees it on reset.
    if (text != inlineBuf) {
        if (isBody)
            KA_LOG_WARN("need to alloc %d bytes for big body\r\n", static_cast<int>(len));
        else
            KA_LOG_WARN("need bigger msg buffer of %d bytes\r\n", static_cast<int>(len));
        qrv_free(msg->alloc, heap, heapSize);
        heap = text;
        heapSize = static_cast<uint32_t>(len + 1);
    }
    *out = text;
    // For a text of 100 bytes ending in a line feed: without text_keeps_lf, byte 99 becomes NUL
    // and the length is 100. With it, the message length is 101, counting the NUL at index 100,
    // and a body's length stays 100.
    if (!msg->profile->text_keeps_lf) {
        text[len - 1] = '\0';
        *outLen = static_cast<uint32_t>(len);
    } else {
        *outLen = static_cast<uint32_t>(isBody ? len : len + 1);
    }
    return true;
}

const char* ChildValue(qrv_obj* root, const char* name)
{
    // Null when the tag is missing, so callers treat a missing tag and a null value alike.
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
    // The check after each digit keeps v at most UINT32_MAX before the next step, and UINT32_MAX *
    // 10 + 9 still fits in 64 bits. For example, " 42\n" gives 42, while "4294967296", "-1", ""
    // and "12x" are refused.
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
    // The result is truncated to 32 bits. "-1" gives 4294967295, "12abc" gives 12 and "abc" gives
    // 0.
    return text ? static_cast<uint32_t>(strtoll(text, nullptr, 10)) : 0;
}

// The op of a received name: its first letter decides ("g" get, "p" post, "r" reply, "s" set,
// whatever follows), a name beginning with "c" must be "clear" or "cancel"; the code is the
// name's place in the profile's table, 0 when unknown.
uint32_t ParseOp(const qrv_user_msg_profile* profile, const char* name)
{
    const char* canonical = nullptr;
    // For example, "got" reads as get and "sx" as set. "clearx" and an empty name, whose first
    // character is NUL, give 0.
    switch (name[0]) {
    case 'g': canonical = "get"; break;
    case 'p': canonical = "post"; break;
    case 'r': canonical = "reply"; break;
    case 's': canonical = "set"; break;
    case 'c':
        if (strcmp(name, "clear") == 0 || strcmp(name, "cancel") == 0)
            canonical = name;
        break;
    default: break;
    }
    if (!canonical)
        return 0;
    // The canonical name must also appear in the profile's table. A profile without it returns 0
    // for that op.
    for (uint32_t op = 1; op < profile->op_count; ++op)
        if (strcmp(profile->op_names[op], canonical) == 0)
            return op;
    return 0;
}

uint32_t AgentParseCmd(const char* name)
{
    // A single first letter decides most cmds, so "server_status" and "source_status" read as
    // status and "cfoo" as config. The names starting with 'd' or 'g' must match exactly, and
    // "device_status" and "xml_data" give none.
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
    // Setting is_xml to 1 matches a message without an is_xml tag. Heap buffers, bodydb and
    // parameters are kept; only the message objdb is destroyed.
    msg->op = QRV_USER_MSG_OP_NONE;
    msg->cmd = QRV_USER_MSG_CMD_NONE;
    msg->status = 0;
    msg->is_xml = 1;
    msg->more_result = 0;
    msg->priority = 0;
    msg->index = 0;
    qrv_str_free(msg->alloc, msg->id);
    msg->id = nullptr;
    qrv_str_free(msg->alloc, msg->collector);
    msg->collector = nullptr;
    qrv_str_free(msg->alloc, msg->secret);
    msg->secret = nullptr;
    DestroyDb(msg->msgdb);
    msg->msg = nullptr;
    msg->msg_len = 0;
    msg->body = nullptr;
    msg->body_len = 0;
}

uint32_t InputLimit(const qrv_user_msg* msg, uint32_t profileLimit)
{
    // A read_limit of 0 means no extra limit, and the smaller limit wins. With a profile limit of
    // 65536, a read_limit of 1000 gives 1000 and a read_limit of 70000 gives 65536.
    return msg->read_limit != 0 && msg->read_limit < profileLimit ? msg->read_limit : profileLimit;
}

// A buffer of len + 1 bytes for one part of a frame: the inline buffer when it fits, else a
// heap buffer. The extra byte takes the NUL that bounds the part's parse, whether or not the
// peer sent one. Null when memory runs out.
char* PartBuffer(qrv_user_msg* msg, uint32_t len, bool isBody)
{
    // The caller writes a NUL at index len, so body_buf and msg_buf must each hold one byte more
    // than their INLINE size.
    if (isBody) {
        if (len <= QRV_USER_MSG_INLINE_BODY_SIZE)
            return msg->body_buf;
        KA_LOG_WARN("need a big buffer for body of %d bytes\r\n", static_cast<int>(len));
        return GrowBuffer(msg->alloc, msg->heap_body, msg->heap_body_size, len + 1);
    }
    if (len <= QRV_USER_MSG_INLINE_MSG_SIZE)
        return msg->msg_buf;
    KA_LOG_WARN("receive a big msg of %d bytes\r\n", static_cast<int>(len));
    return GrowBuffer(msg->alloc, msg->heap_msg, msg->heap_msg_size, len + 1);
}

// The values are kept in msg->read_state. Their order is the order of the parts in a frame, and
// reset sets the state back to 0, the header.
enum RecvPart : uint32_t { PART_HEADER = 0, PART_MSG = 1, PART_BODY = 2, PART_DONE = 3 };

// How a step of the reader ended.
struct RecvOutcome {
    // Set only for refusals. A failed transfer is reported through readFailed and r.
    int code = 0;         // 0, or the profile's refusal code
    bool complete = false;
    bool readFailed = false;  // readn failed (r < 0) or came up short (r >= 0)
    int r = 0;            // readn's last result
    // The part the step stood at when it returned, used to choose the log text and the cleanup.
    uint32_t part = PART_HEADER;
    uint32_t partLen = 0;
};

// Reads what is missing of the current part. True when the part is complete.
bool ReadMore(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx, char* buf, uint32_t len,
              int* count, RecvOutcome& out)
{
    // part_read counts the bytes of the current part read so far, and it survives between calls so
    // that recv_from can resume. For example, with len 100 a first read of 60 leaves part_read at
    // 60 and the next call asks for 40.
    uint32_t need = len - msg->part_read;
    int r = need ? readn(ctx, buf + msg->part_read, static_cast<int>(need)) : 0;
    out.r = r;
    if (r < 0) {
        out.readFailed = true;
        return false;
    }
    msg->part_read += static_cast<uint32_t>(r);
    if (count)
        *count += r;
    // A short read is marked failed with r >= 0, and callers treat it as "go on later" rather than
    // an error.
    if (msg->part_read < len) {
        out.readFailed = true;
        return false;
    }
    // Cleared here so the next part starts at offset 0.
    msg->part_read = 0;
    return true;
}

// The reader: continues the frame at the part where the record stands and goes on while parts
// complete. A new frame first forgets the previous one, so a frame that carries no message text
// can never pass for the previous request.
RecvOutcome RecvStep(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx, int* count)
{
    RecvOutcome out;
    const qrv_user_msg_profile* p = msg->profile;
    for (;;) {
        out.part = msg->read_state;
        switch (msg->read_state) {
        case PART_HEADER: {
            // The record is forgotten only at the first byte of a header. Resuming a partly read
            // header must keep the bytes already in hdr_raw.
            if (msg->part_read == 0)
                ForgetLastRequest(msg);
            out.partLen = QRV_USER_MSG_HDR_SIZE;
            if (!ReadMore(msg, readn, ctx, reinterpret_cast<char*>(msg->hdr_raw),
                          QRV_USER_MSG_HDR_SIZE, count, out))
                return out;
            qrv_user_msg_hdr_decode(msg->hdr_raw, &msg->hdr);
            // Any non-zero result from the profile's check ends the step, with read_state still at
            // the header.
            if ((out.code = p->hdr_check(&msg->hdr)) != 0)
                return out;
            const uint32_t msglen = msg->hdr.msglen;
            // A frame without text is complete at once. Since the record was forgotten, op and cmd
            // read as none.
            if (msglen == 0) {
                msg->read_state = PART_DONE;
                break;
            }
            const uint32_t limit = InputLimit(msg, p->max_msg_len);
            // Checked before PartBuffer, so a header cannot make the reader allocate more than the
            // limit.
            if (msglen > limit) {
                KA_LOG_ERROR(p->msg_too_long_text, p->too_long_shows_limit ? limit : msglen);
                out.code = Code(msg, QRV_USER_MSG_FAULT_MSG_TOO_LONG);
                return out;
            }
            char* buf = PartBuffer(msg, msglen, false);
            if (!buf) {
                out.code = Code(msg, QRV_USER_MSG_FAULT_NO_MEMORY);
                return out;
            }
            msg->msg = buf;
            msg->msg_len = msglen;
            msg->read_state = PART_MSG;
            break;
        }
        case PART_MSG: {
            out.partLen = msg->msg_len;
            if (!ReadMore(msg, readn, ctx, msg->msg, msg->msg_len, count, out))
                return out;
            // The part buffer holds len + 1 bytes, so the parser always sees a terminated string.
            msg->msg[msg->msg_len] = '\0';
            // Only a negative result ends the read here. Any other result is set back to 0 below
            // and the frame goes on.
            if ((out.code = qrv_user_msg_parse_msg(msg->msg, msg)) < 0)
                return out;
            out.code = 0;
            if (msg->body_len == 0) {
                msg->read_state = PART_DONE;
                break;
            }
            // body_len was just set by the parse, from the text's body_len tag.
            const uint32_t limit = InputLimit(msg, p->max_body_len);
            if (msg->body_len > limit) {
                KA_LOG_ERROR(p->body_too_long_text, p->too_long_shows_limit ? limit : msg->body_len);
                out.code = Code(msg, QRV_USER_MSG_FAULT_BODY_TOO_LONG);
                return out;
            }
            char* buf = PartBuffer(msg, msg->body_len, true);
            if (!buf) {
                out.code = Code(msg, QRV_USER_MSG_FAULT_NO_MEMORY);
                return out;
            }
            msg->body = buf;
            msg->read_state = PART_BODY;
            break;
        }
        case PART_BODY: {
            out.partLen = msg->body_len;
            if (!ReadMore(msg, readn, ctx, msg->body, msg->body_len, count, out))
                return out;
            msg->body[msg->body_len] = '\0';
            // Only an XML body under a profile without raw_body is parsed into bodydb, and the old
            // tree is destroyed first. A raw body stays as bytes with a NUL after them.
            if (msg->is_xml && !p->raw_body) {
                DestroyDb(msg->bodydb);
                char err[QRV_OBJ_XML_ERR_SIZE];
                msg->bodydb = qrv_obj_xml_from_buf(msg->alloc, msg->body, QRV_USER_MSG_DB_BUCKETS, err);
                if (!msg->bodydb) {
                    if (p->text_keeps_lf)
                        KA_LOG_ERROR("qrv_obj_xml_from_buf() failed: %s\r\n", err);
                    out.code = Code(msg, QRV_USER_MSG_FAULT_BODY_LOAD);
                    return out;
                }
            }
            msg->read_state = PART_DONE;
            break;
        }
        // PART_DONE, or any other value, reports a complete frame without reading.
        default:
            out.complete = true;
            return out;
        }
    }
}

// Which pieces of a frame a write puts out, and how the first failure went.
struct WriteOutcome {
    int r = 0;          // the failing writen's result
    // A failure in a joined write is reported as piece 0, even when the write also carried the
    // text or body.
    int piece = -1;     // -1 none failed; 0 header (with whatever went with it), 1 text, 2 body
    uint32_t len = 0;   // bytes of the failing write
};

WriteOutcome WriteFrame(qrv_user_msg* msg, qrv_user_msg_writen_fn writen, void* ctx)
{
    WriteOutcome out;
    // The header announces exactly the message text held, so no read runs past it.
    const uint32_t msglen = msg->msg ? msg->msg_len : 0;
    const uint32_t bodyLen = msg->body ? msg->body_len : 0;
    // A copy is encoded, so the record's own header keeps its msglen.
    qrv_user_msg_hdr hdr = msg->hdr;
    hdr.msglen = msglen;
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    qrv_user_msg_hdr_encode(&hdr, raw);

    // Only a full write counts. The first failure is recorded in out, and later pieces are not
    // tried.
    auto put = [&](int piece, const void* data, uint32_t len) {
        int r = writen(ctx, data, static_cast<int>(len));
        if (r == static_cast<int>(len))
            return true;
        out.r = r;
        out.piece = piece;
        out.len = len;
        return false;
    };
    // A coalesce_limit of 0 turns off both joined paths, so every piece is written on its own.
    const uint32_t limit = msg->profile->coalesce_limit;
    const uint64_t total = QRV_USER_MSG_HDR_SIZE + static_cast<uint64_t>(msglen);
    const uint64_t frame = total + bodyLen;
    // Taken only for frames too big for the stack buffer but within the limit, and only when any
    // announced body is actually held.
    if (limit != 0 && frame <= limit && frame > QRV_USER_MSG_HDR_SIZE + 4096 &&
        (msg->body_len == 0 || msg->body)) {
        // A frame too large for the stack buffer below still leaves in one write, through a
        // buffer of the thread's: the TLS output then cuts it into full records, rather than
        // a record for the header, one for the text and a short last one of the body.
        thread_local std::vector<char> joined;
        // If allocation fails, the vector is emptied so that the size check below fails and the
        // frame goes the other ways.
        try {
            joined.resize(static_cast<size_t>(frame));
        } catch (const std::bad_alloc&) {
            joined.clear();
        }
        if (joined.size() == frame) {
            memcpy(joined.data(), raw, sizeof(raw));
            if (msglen)
                memcpy(joined.data() + sizeof(raw), msg->msg, msglen);
            if (bodyLen)
                memcpy(joined.data() + total, msg->body, bodyLen);
            // put's result is not checked because out already records the failure.
            put(0, joined.data(), static_cast<uint32_t>(frame));
            return out;
        }
    }
    // A body announced but not held goes the one-by-one way, which refuses it.
    if (limit != 0 && total <= limit && (msg->body_len == 0 || msg->body)) {
        // A small frame leaves in one write (with its body when that still fits).
        char buf[QRV_USER_MSG_HDR_SIZE + 4096];
        static_assert(sizeof(buf) >= 2000);
        // For example, with a limit of 8192, a header plus text of 1000 bytes and a body of 3000,
        // there is one write of 4000 bytes. With a body of 5000, the sum passes the buffer size,
        // so the header and text go in one write and the body in a second.
        const bool withBody = bodyLen != 0 && total + bodyLen <= limit && total + bodyLen <= sizeof(buf);
        // A header plus text longer than the buffer falls through to piece-by-piece writing.
        if (total <= sizeof(buf)) {
            memcpy(buf, raw, sizeof(raw));
            if (msglen)
                memcpy(buf + sizeof(raw), msg->msg, msglen);
            uint32_t n = static_cast<uint32_t>(total);
            if (withBody) {
                memcpy(buf + n, msg->body, bodyLen);
                n += bodyLen;
            }
            if (!put(0, buf, n))
                return out;
            if (bodyLen != 0 && !withBody)
                put(2, msg->body, bodyLen);
            return out;
        }
    }
    // Writes the header, then the text, then the body. An announced body that is not held is
    // reported as piece 2 with -1, and nothing is written for it.
    if (!put(0, raw, sizeof(raw)))
        return out;
    if (msglen != 0 && !put(1, msg->msg, msglen))
        return out;
    if (msg->body_len != 0) {
        if (!msg->body) {
            out.r = -1;
            out.piece = 2;
            out.len = msg->body_len;
            return out;
        }
        put(2, msg->body, bodyLen);
    }
    return out;
}

}  // namespace

// An out-of-range code gives the empty name instead of reading past the table.
const char* qrv_user_msg_op_name(uint32_t op)
{
    return op < QRV_USER_MSG_OP_COUNT ? qrv_user_msg_op_names[op] : "";
}

const char* qrv_user_msg_cmd_name(uint32_t cmd)
{
    return cmd < QRV_USER_MSG_CMD_COUNT ? qrv_user_msg_cmd_names[cmd] : "";
}

// Offsets 0, 4, 8, 10 and 12 fit the field widths. The decoder below reads the same offsets.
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
    // The old name with the old version is checked first, so that such a peer gets its own code
    // instead of a wrong-name one.
    if (memcmp(hdr->name, kOldHdrName, 4) == 0 && hdr->version == kOldHdrVersion)
        return QRV_USER_MSG_ERR_HDR_VER_OLD_VKA;
    if (memcmp(hdr->name, kHdrName, 4) != 0)
        return QRV_USER_MSG_ERR_HDR_NAME_WRONG;
    // Version 3 passes only when its max_version is the current version. For example, version 3
    // with the current max_version passes.
    if (hdr->version == 3 && hdr->max_version != QRV_USER_MSG_VERSION)
        return QRV_USER_MSG_ERR_HDR_VER_V3;
    if (hdr->version == 4)
        return QRV_USER_MSG_ERR_HDR_VER_V4;
    // Version 4 was refused just above, so from here only version 3 and the current version
    // remain.
    if (hdr->version != 3 && hdr->version != QRV_USER_MSG_VERSION)
        return QRV_USER_MSG_ERR_HDR_VER_NOMATCH;
    if (hdr->type != QRV_USER_MSG_TYPE)
        return QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG;
    return QRV_USER_MSG_SUCCESS;
}

// Both stats and profile are required. qrv_calloc zeroes every field, so buffers, trees, read
// state and read_limit all start empty.
qrv_user_msg* qrv_user_msg_construct(qrv_alloc_stats* stats, const qrv_user_msg_profile* profile)
{
    if (!stats || !profile)
        return nullptr;
    auto* msg = static_cast<qrv_user_msg*>(qrv_calloc(stats, sizeof(qrv_user_msg)));
    if (!msg)
        return nullptr;
    msg->alloc = stats;
    msg->profile = profile;
    msg->status = profile->initial_status;
    memcpy(msg->hdr.name, kHdrName, 4);
    msg->hdr.version = QRV_USER_MSG_VERSION;
    msg->hdr.type = QRV_USER_MSG_TYPE;
    msg->hdr.max_version = QRV_USER_MSG_VERSION;
    msg->hdr.msglen = 0;
    return msg;
}

// Frees what one message holds: parameters, id, message objdb, heap buffers and strings, and sets
// the read state back to the header. op, cmd, status, is_xml, priority, index, more_result,
// bodydb, read_limit and the header apart from msglen are kept.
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
    qrv_str_free(msg->alloc, msg->collector);
    msg->collector = nullptr;
    qrv_str_free(msg->alloc, msg->secret);
    msg->secret = nullptr;
    msg->read_state = 0;
    msg->part_read = 0;
    msg->prepared = 0;
}

// 0 leaves only the profile limits in force.
void qrv_user_msg_set_read_limit(qrv_user_msg* msg, uint32_t limit)
{
    if (msg)
        msg->read_limit = limit;
}

// bodydb survives a reset, so it is destroyed here.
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

// Reaches the parameters through the message objdb, which exists after a parse or after
// construct_msg_db. Before either, the result is null.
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

// Each generated setter returns -1 for a null record and 0 otherwise.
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
    // A null id keeps the current one and still succeeds.
    if (!id)
        return 0;
    // The copy is made first, so a failed copy leaves the old id in place.
    char* copy = qrv_strdup(msg->alloc, id);
    if (!copy)
        return -1;
    qrv_str_free(msg->alloc, msg->id);
    msg->id = copy;
    return 0;
}

// The record takes ownership of obj. Replacing an object destroys the old one, unless the same
// object is passed again.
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

// Prints the tree into the body buffer and does not take bodydb. Call it before construct_msg_db
// so that body_len reaches the message. is_xml is set to 1 even when printing fails.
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
        return Code(msg, QRV_USER_MSG_FAULT_PRINT);
    msg->body = text;
    msg->body_len = len;
    return 0;
}

// Replaces any message objdb with one built from the record's fields. Optional tags appear only
// when they differ from what a parse reads when the tag is missing. On failure the new tree is
// destroyed and msgdb stays null.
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
        return Code(msg, QRV_USER_MSG_FAULT_PRINT);
    }
    msg->now = static_cast<uint32_t>(time(nullptr));
    // 16 bytes hold the 10 digits of any uint32_t and the NUL.
    char num[16];
    auto add = [&](const char* name, const char* value) {
        return qrv_obj_add_tag_value(root, name, value) != nullptr;
    };
    auto addNum = [&](const char* name, uint32_t value) {
        snprintf(num, sizeof(num), "%u", value);
        return add(name, num);
    };
    const qrv_user_msg_profile* p = msg->profile;
    // An op or cmd past the profile's table is printed as the table's entry 0.
    bool ok = add("op", p->op_names[msg->op < p->op_count ? msg->op : 0]) &&
              add("cmd", p->cmd_names[msg->cmd < p->cmd_count ? msg->cmd : 0]) &&
              add("status", msg->status ? "success" : "failure") && addNum("now", msg->now) &&
              (msg->body_len == 0 || addNum("body_len", msg->body_len)) &&
              (msg->is_xml || add("is_xml", "no")) && (msg->priority == 0 || addNum("priority", msg->priority)) &&
              (msg->index == 0 || addNum("index", msg->index)) &&
              (msg->more_result == 0 || add("more_result", "yes"));
    if (ok && msg->parameters) {
        // The objdb holds the parameters from now on.
        ok = qrv_obj_add_child(root, kParameters, msg->parameters) != nullptr;
        // If adding the child failed, the record still owns the parameters and keeps them for
        // another try.
        if (ok)
            msg->parameters = nullptr;
    }
    if (ok && msg->id)
        ok = add("id", msg->id);
    if (!ok) {
        qrv_objdb_destruct(db);
        return Code(msg, QRV_USER_MSG_FAULT_PRINT);
    }
    msg->msgdb = db;
    return 0;
}

// An existing msgdb is printed as it is, so fields changed after it was built do not show. Call
// construct_msg_db again to rebuild it.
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
        return Code(msg, QRV_USER_MSG_FAULT_PRINT);
    msg->msg = text;
    msg->msg_len = len;
    msg->hdr.msglen = len;
    return 0;
}

// Fields are filled in tag order, and the first refusal returns at once, leaving the later fields
// as they were. On success msgdb is kept, so the parameters stay reachable through it.
int qrv_user_msg_parse_msg(const char* text, qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return -1;
    }
    const qrv_user_msg_profile* p = msg->profile;
    DestroyDb(msg->msgdb);
    if (!text)
        return Code(msg, QRV_USER_MSG_FAULT_MSG_LOAD);
    char err[QRV_OBJ_XML_ERR_SIZE];
    msg->msgdb = qrv_obj_xml_from_buf(msg->alloc, text, QRV_USER_MSG_DB_BUCKETS, err);
    qrv_obj* root = msg->msgdb ? qrv_objdb_get_root_obj(msg->msgdb) : nullptr;
    if (!root) {
        if (p->text_keeps_lf)
            KA_LOG_ERROR("qrv_obj_xml_from_buf() failed: %s\r\n", err);
        return Code(msg, QRV_USER_MSG_FAULT_MSG_LOAD);
    }

    const char* op = ChildValue(root, "op");
    if (!op || !*op) {
        KA_LOG_ERROR("No op in message\n\r\n");
        return Code(msg, QRV_USER_MSG_FAULT_NO_OP);
    }
    msg->op = ParseOp(p, op);
    if (msg->op == QRV_USER_MSG_OP_NONE) {
        KA_LOG_ERROR("Unsupported op type: %s\n\r\n", op);
        return Code(msg, QRV_USER_MSG_FAULT_NO_OP);
    }
    const char* cmd = ChildValue(root, "cmd");
    if (!cmd || !*cmd) {
        KA_LOG_ERROR("No cmd in message\n\r\n");
        return Code(msg, QRV_USER_MSG_FAULT_NO_CMD);
    }
    msg->cmd = p->parse_cmd(cmd);
    if (msg->cmd == 0 && p->refuse_unknown_cmd) {
        KA_LOG_DEBUG("Unsupported cmd type: %s\r\n", cmd);
        return Code(msg, QRV_USER_MSG_FAULT_NO_CMD);
    }

    const char* status = ChildValue(root, "status");
    if ((!status || !*status) && p->status_required)
        return Code(msg, QRV_USER_MSG_FAULT_NO_STATUS);
    // A missing status reads as success, and any value other than "success" reads as failure.
    msg->status = (status && *status) ? strcmp(status, "success") == 0 : 1;

    // body_len bounds the next read: only an unsigned number is taken.
    msg->body_len = 0;
    // For example, "  120 " gives 120, while "-5" and "abc" are refused. A missing tag leaves 0,
    // meaning no body.
    if (const char* bodyLen = ChildValue(root, "body_len")) {
        if (!ParseUnsigned(bodyLen, &msg->body_len)) {
            KA_LOG_ERROR("Invalid body_len in message: %s\r\n", bodyLen);
            msg->body_len = 0;
            return Code(msg, QRV_USER_MSG_FAULT_MSG_LOAD);
        }
    }
    msg->priority = ParseLenient(ChildValue(root, "priority"));
    msg->index = ParseLenient(ChildValue(root, "index"));

    qrv_obj* isXml = qrv_obj_find_tag(root, "is_xml");
    const char* isXmlValue = isXml ? qrv_obj_get_value(isXml) : nullptr;
    // Under is_xml_unless_no, only "no" gives 0. Otherwise a missing tag or "yes" gives 1, and a
    // tag with any other value, or none, gives 0.
    if (p->is_xml_unless_no)
        msg->is_xml = !(isXmlValue && strcmp(isXmlValue, "no") == 0);
    else
        msg->is_xml = !isXml || (isXmlValue && strcmp(isXmlValue, "yes") == 0);
    const char* more = ChildValue(root, "more_result");
    msg->more_result = more && strcmp(more, "yes") == 0;

    // A received message's parameters are reached through the message objdb.
    if (msg->parameters)
        qrv_obj_destruct(msg->parameters);
    msg->parameters = nullptr;

    const char* id = ChildValue(root, "id");
    // An empty or missing id keeps the record's current id. On the read path ForgetLastRequest has
    // already cleared it.
    if (id && *id && qrv_user_msg_set_id(msg, id) != 0)
        return Code(msg, QRV_USER_MSG_FAULT_MSG_LOAD);
    // Each string is freed and then copied again, and a failed copy returns the no-memory code.
    if (p->collector_and_secret) {
        for (auto [name, field] : {std::pair{"collector", &msg->collector}, std::pair{"secret", &msg->secret}}) {
            const char* v = ChildValue(root, name);
            qrv_str_free(msg->alloc, *field);
            *field = (v && *v) ? qrv_strdup(msg->alloc, v) : nullptr;
            if (v && *v && !*field)
                return Code(msg, QRV_USER_MSG_FAULT_NO_MEMORY);
        }
    }
    return 0;
}

int qrv_user_msg_read(SSL* ssl, qrv_user_msg* msg)
{
    if (!ssl)
        return QRV_USER_MSG_ERR_NO_MSG;
    // The lambda adapts SSL reads to the readn signature, with the SSL handle passed as ctx.
    return qrv_user_msg_read_from(
        msg, [](void* ctx, void* buf, int n) { return qrv_ssl_readn(static_cast<SSL*>(ctx), buf, n); }, ssl);
}

// Blocks until one whole frame is read or fails. The state is cleared before and after, so a
// partial frame is never resumed.
int qrv_user_msg_read_from(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx)
{
    if (!msg || !readn)
        return QRV_USER_MSG_ERR_NO_MSG;
    // One call reads one whole frame: it starts afresh and a part that runs out of time ends it.
    msg->read_state = PART_HEADER;
    msg->part_read = 0;
    RecvOutcome out = RecvStep(msg, readn, ctx, nullptr);
    if (out.readFailed) {
        switch (out.part) {
        case PART_HEADER:
            KA_LOG_ERROR("fail to read message msg header. error %d\r\n", out.r);
            break;
        case PART_MSG:
            KA_LOG_ERROR("fail to read msg of %d bytes. error %d\r\n", static_cast<int>(out.partLen), out.r);
            break;
        default:
            KA_LOG_ERROR("fail to read msg body of %d bytes. error %d\r\n", static_cast<int>(out.partLen),
                         out.r);
            break;
        }
        msg->read_state = PART_HEADER;
        msg->part_read = 0;
        // A read that timed out having moved no bytes returns the no-message code. Any other short
        // or failed read returns readn's own result.
        return ShortResult(out.r);
    }
    msg->read_state = PART_HEADER;
    msg->part_read = 0;
    if (out.code != 0)
        return out.code;
    KA_LOG_VERBOSE("read in %dB msg %s:%s with %dB body\r\n", static_cast<int>(msg->msg_len),
                   qrv_user_msg_op_name(msg->op), qrv_user_msg_cmd_name(msg->cmd),
                   static_cast<int>(msg->body_len));
    return 0;
}

// Resumable. Call it again while it returns 0 with *complete at 0, and *count gives the bytes read
// during this call. After a complete frame, read_state stays at done, so call qrv_user_msg_reset
// before the next frame; otherwise the next call reports complete without reading.
int qrv_user_msg_recv_from(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx, int* complete,
                           int* count)
{
    if (complete)
        *complete = 0;
    if (count)
        *count = 0;
    if (!msg || !readn)
        return msg ? Code(msg, QRV_USER_MSG_FAULT_NO_MSG) : QRV_USER_MSG_ERR_NO_MSG;
    RecvOutcome out = RecvStep(msg, readn, ctx, count);
    if (out.readFailed) {
        if (out.r >= 0)
            return 0;  // the part is short: the next call goes on with it
        KA_LOG_ERROR("qrv_ssl_readn() failed.\r\n");
        return Code(msg, QRV_USER_MSG_FAULT_SOCKET);
    }
    if (out.code != 0) {
        // A refusal past the header frees the whole message. In the header, read_state is already
        // at the start, so clearing part_read is enough for the next frame.
        if (out.part != PART_HEADER)
            qrv_user_msg_reset(msg);
        else
            msg->part_read = 0;
        return out.code;
    }
    if (complete)
        *complete = 1;
    return 0;
}

int qrv_user_msg_write(SSL* ssl, qrv_user_msg* msg)
{
    if (!ssl || !msg)
        return QRV_USER_MSG_ERR_NO_MSG;
    // The lambda adapts SSL writes to the writen signature.
    return qrv_user_msg_write_to(
        msg, [](void* ctx, const void* buf, int n) { return qrv_ssl_writen(static_cast<SSL*>(ctx), buf, n); },
        ssl);
}

int qrv_user_msg_write_to(qrv_user_msg* msg, qrv_user_msg_writen_fn writen, void* ctx)
{
    if (!msg || !writen)
        return QRV_USER_MSG_ERR_NO_MSG;
    const uint32_t msglen = msg->msg ? msg->msg_len : 0;
    // A debug_log post under the agent profile is sent without this verbose line.
    if (!(msg->profile == &qrv_user_msg_agent_profile && msg->op == QRV_USER_MSG_OP_POST &&
          msg->cmd == QRV_USER_MSG_CMD_DEBUG_LOG))
        KA_LOG_VERBOSE("send out %dB msg %s:%s time %d with %dB body\r\n", static_cast<int>(msglen),
                       msg->profile->op_names[msg->op < msg->profile->op_count ? msg->op : 0],
                       msg->profile->cmd_names[msg->cmd < msg->profile->cmd_count ? msg->cmd : 0],
                       static_cast<int>(msg->now), static_cast<int>(msg->body_len));
    WriteOutcome out = WriteFrame(msg, writen, ctx);
    if (out.piece < 0)
        return 0;
    // Profiles with text_keeps_lf return their socket code. Others return the writen result, with
    // a write that moved 0 bytes turned into the no-message code.
    if (msg->profile->text_keeps_lf) {
        if (out.piece == 0)
            KA_LOG_ERROR("qrv_ssl_writen failed\r\n");
        else
            KA_LOG_ERROR("qrv_ssl_writen(%u) failed\r\n", out.len);
        return Code(msg, QRV_USER_MSG_FAULT_SOCKET);
    }
    switch (out.piece) {
    case 0: KA_LOG_ERROR("fail to write message msg header. error %d\r\n", out.r); break;
    case 1: KA_LOG_ERROR("fail to write message msg. error %d\r\n", out.r); break;
    default: KA_LOG_ERROR("fail to write message body. error %d\r\n", out.r); break;
    }
    return ShortResult(out.r);
}

// Appends the frame to out without clearing it, using the same header rule as WriteFrame.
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
