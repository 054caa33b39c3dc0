#pragma once
// The framed message: one request or reply of the protocol spoken over TLS with firewalls and
// the local console.
//
// A frame on the wire is a 16-byte header (all numbers big-endian), then exactly msglen bytes of
// message text, then exactly body_len bytes of body:
//   offset 0  name "QRV" and a NUL       offset 8  type (u16): 33, or 6 for a version reply
//   offset 4  version (u32): 5           offset 10 the sender's maximum version (u16): 5
//   offset 12 msglen (u32)
// The message text is an XML document with root "msg" (op, cmd, status, now, body_len, is_xml,
// priority, index, more_result, parameters, id) whose final line feed is replaced by a NUL that
// msglen counts. The body is XML ending with a NUL that body_len counts, or raw bytes when the
// message says is_xml "no". On input, message text and body are each at most 32 MiB.
//
// To send: construct (or reset a record used before); set op, cmd, status; put the body in place
// (qrv_user_msg_bodydb_to_body, or body/body_len with is_xml = 0 for raw bytes); attach
// parameters and id; qrv_user_msg_msgdb_to_msg; qrv_user_msg_write; reset before composing again.
// To receive: qrv_user_msg_read, the getters, then reset.
//
// One codec serves both services: a profile (qrv_user_msg_profile) gives a program's op and cmd
// tables, limits, header rules, text forms and result codes, and every record carries the
// profile it was made with. The agent's profile is the default; the device-management service's
// profile and its calls are in qrv_user_msg_mdm.h.
//
// A record is used by one thread at a time; nothing here locks.
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_obj.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

enum qrv_user_msg_result : int {
    QRV_USER_MSG_SUCCESS = 0,
    QRV_USER_MSG_ERR_NO_MSG = -1,
    QRV_USER_MSG_ERR_NO_MEMORY = -4,
    QRV_USER_MSG_ERR_HDR_NAME_WRONG = -5,
    QRV_USER_MSG_ERR_HDR_VER_NOMATCH = -6,
    QRV_USER_MSG_ERR_HDR_VER_OLD_VKA = -7,
    QRV_USER_MSG_ERR_HDR_VER_V3 = -8,
    QRV_USER_MSG_ERR_HDR_VER_V4 = -9,
    QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG = -10,
    QRV_USER_MSG_ERR_MSG_LOAD_FAIL = -13,
    QRV_USER_MSG_ERR_MSG_PARSE_NO_OP = -14,
    QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD = -15,
    QRV_USER_MSG_ERR_MSG_PRINT_FAIL = -17,
    QRV_USER_MSG_ERR_BODY_LOAD_FAIL = -19,
};

// What went wrong, independent of a profile's numbering; a profile maps each to its code.
enum qrv_user_msg_fault : uint32_t {
    QRV_USER_MSG_FAULT_NO_MSG,        // no record, connection or database
    QRV_USER_MSG_FAULT_NO_MEMORY,
    QRV_USER_MSG_FAULT_MSG_TOO_LONG,  // message text beyond the limit
    QRV_USER_MSG_FAULT_BODY_TOO_LONG, // body beyond the limit
    QRV_USER_MSG_FAULT_MSG_LOAD,      // message text is no XML (or a bad body_len)
    QRV_USER_MSG_FAULT_NO_OP,
    QRV_USER_MSG_FAULT_NO_CMD,
    QRV_USER_MSG_FAULT_NO_STATUS,
    QRV_USER_MSG_FAULT_PRINT,         // a tree cannot be printed
    QRV_USER_MSG_FAULT_BODY_LOAD,     // an XML body does not parse
    QRV_USER_MSG_FAULT_BODY_PRINT,    // a body tree cannot be printed into the body
    QRV_USER_MSG_FAULT_SOCKET,        // a read or write failed
    QRV_USER_MSG_FAULT_COUNT,
};

struct qrv_user_msg_hdr;

// How one program speaks the framed protocol. Tables are indexed by the program's codes.
struct qrv_user_msg_profile {
    const char* const* op_names;   // [0] is ""
    uint32_t op_count;
    const char* const* cmd_names;  // [0] is ""
    uint32_t cmd_count;
    // The cmd code of a received name, 0 when unknown.
    uint32_t (*parse_cmd)(const char* name);
    int refuse_unknown_cmd;        // an unknown cmd refuses the message (else it reads as 0)
    int status_required;           // a missing or empty status refuses the message
    int is_xml_unless_no;          // is_xml reads 0 only for "no" (else only "yes" or none is 1)
    int collector_and_secret;      // the optional elements collector and secret are read
    // 0 for a header this program reads, else its refusal code.
    int (*hdr_check)(const qrv_user_msg_hdr* hdr);
    uint32_t max_msg_len;          // message text on input
    uint32_t max_body_len;         // body on input and on a body set for output
    // A frame of at most this many bytes leaves in one write; 0: header, text and body are
    // written one by one. A larger frame's header and text still leave together when they fit.
    uint32_t coalesce_limit;
    // 1: the message text keeps its final line feed and gains a NUL (msglen counts both) and an
    // XML body is the printed text without a NUL; 0: the final line feed of both becomes the
    // NUL that the length counts.
    int text_keeps_lf;
    uint32_t initial_status;       // status of a new record (1 success)
    int codes[QRV_USER_MSG_FAULT_COUNT];
    // Log texts (Error) of refused lengths, each with one %u: the limit when too_long_shows_limit
    // is set, else the refused length.
    const char* msg_too_long_text;
    const char* body_too_long_text;
    int too_long_shows_limit;
    int raw_body;                  // 1: a received body stays the bytes sent, never parsed
};

// The agent's profile, which records get unless told otherwise.
extern const qrv_user_msg_profile qrv_user_msg_agent_profile;
// How the console reads what either service pushes to it: the agent's profile with the
// console's header rule (version 5, type 33, a message text of 1 to
// QRV_USER_MSG_CONSOLE_FRAME_MAX - 16 bytes) and bodies handed on as bytes (the pages parse
// them).
extern const qrv_user_msg_profile qrv_user_msg_console_profile;

enum qrv_user_msg_op : uint32_t {
    QRV_USER_MSG_OP_NONE = 0,
    QRV_USER_MSG_OP_GET = 1,
    QRV_USER_MSG_OP_SET = 2,
    QRV_USER_MSG_OP_CLEAR = 3,
    QRV_USER_MSG_OP_CANCEL = 4,
    QRV_USER_MSG_OP_REPLY = 5,
    QRV_USER_MSG_OP_POST = 6,
    QRV_USER_MSG_OP_COUNT = 7,
};

enum qrv_user_msg_cmd : uint32_t {
    QRV_USER_MSG_CMD_NONE = 0,
    QRV_USER_MSG_CMD_STATUS = 1,
    QRV_USER_MSG_CMD_CONFIG = 2,
    QRV_USER_MSG_CMD_DOMAIN = 3,
    QRV_USER_MSG_CMD_DEVICE_STATUS = 4,
    QRV_USER_MSG_CMD_SERVER_STATUS = 5,
    QRV_USER_MSG_CMD_GROUP_QUERY = 6,
    QRV_USER_MSG_CMD_GROUP = 7,
    QRV_USER_MSG_CMD_GROUP_USERS = 8,
    QRV_USER_MSG_CMD_LDAP_SEARCH = 9,
    QRV_USER_MSG_CMD_USER_IP = 10,
    QRV_USER_MSG_CMD_NTLM = 11,
    QRV_USER_MSG_CMD_EVENT_LOG = 12,
    QRV_USER_MSG_CMD_DEBUG = 13,
    QRV_USER_MSG_CMD_DEBUG_LOG = 14,
    QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS = 15,
    QRV_USER_MSG_CMD_XML_DATA = 16,
    QRV_USER_MSG_CMD_SOURCE_STATUS = 17,
    QRV_USER_MSG_CMD_BLOOMFILTER = 18,
    QRV_USER_MSG_CMD_COUNT = 19,
};

// Names by code; code 0 has the empty name.
extern const char* const qrv_user_msg_op_names[QRV_USER_MSG_OP_COUNT];
extern const char* const qrv_user_msg_cmd_names[QRV_USER_MSG_CMD_COUNT];
// The name of a code, or "" for a code outside the table.
const char* qrv_user_msg_op_name(uint32_t op);
const char* qrv_user_msg_cmd_name(uint32_t cmd);

constexpr size_t QRV_USER_MSG_HDR_SIZE = 16;
constexpr uint32_t QRV_USER_MSG_VERSION = 5;
constexpr uint16_t QRV_USER_MSG_TYPE = 33;
constexpr uint16_t QRV_USER_MSG_TYPE_VERSION_REPLY = 6;
constexpr uint32_t QRV_USER_MSG_MAX_LEN = 33554432;      // message text or body on input
// The agent's frames up to this size (update messages, replies) leave in one TLS write, which
// cuts them into full records; larger ones are written header and text first, then the body.
constexpr uint32_t QRV_USER_MSG_ONE_WRITE = 65536;
constexpr size_t QRV_USER_MSG_INLINE_MSG_SIZE = 4096;
constexpr size_t QRV_USER_MSG_INLINE_BODY_SIZE = 8000;
constexpr uint32_t QRV_USER_MSG_DB_BUCKETS = 1024;
// Frames of a peer not yet trusted are refused above this size (see qrv_user_msg_set_read_limit).
constexpr uint32_t QRV_USER_MSG_UNTRUSTED_LIMIT = 65536;
// The largest frame header plus message text the console reads.
constexpr uint32_t QRV_USER_MSG_CONSOLE_FRAME_MAX = 40000;

// The header's fields in host byte order.
struct qrv_user_msg_hdr {
    char name[4];
    uint32_t version;
    uint16_t type;
    uint16_t max_version;
    uint32_t msglen;
};

// Wire form of a header (big-endian) and back.
void qrv_user_msg_hdr_encode(const qrv_user_msg_hdr* hdr, uint8_t out[QRV_USER_MSG_HDR_SIZE]);
void qrv_user_msg_hdr_decode(const uint8_t in[QRV_USER_MSG_HDR_SIZE], qrv_user_msg_hdr* hdr);
// 0 for a header this side reads, else the refusal code (-5 to -10). Not logged.
int qrv_user_msg_hdr_check(const qrv_user_msg_hdr* hdr);

struct qrv_user_msg {
    qrv_alloc_stats* alloc;  // every allocation of the record and its buffers is counted here
    const qrv_user_msg_profile* profile;  // never null
    qrv_user_msg_hdr hdr;    // host byte order; encoded when written, decoded when read
    uint32_t op;
    uint32_t cmd;
    uint32_t status;         // non-zero = success
    uint32_t is_xml;         // non-zero = the body is XML
    uint32_t now;            // time written into the last composed message text
    uint32_t priority;       // written when non-zero
    uint32_t index;          // written when non-zero: part number of a multi-part reply
    uint32_t more_result;    // non-zero = more parts follow
    char* id;                // request id, owned
    qrv_obj* parameters;     // attached by a sender; handed to the message objdb on composing
    qrv_objdb* msgdb;        // tree of the message text (composed or received)
    qrv_objdb* bodydb;       // tree of a received XML body; kept by reset
    // Inline buffers, each with one spare byte for the NUL that bounds a received text.
    char msg_buf[QRV_USER_MSG_INLINE_MSG_SIZE + 1];
    char body_buf[QRV_USER_MSG_INLINE_BODY_SIZE + 1];
    char* msg;               // message text to write or just read
    uint32_t msg_len;
    char* heap_msg;          // for a message text over the inline size; kept until reset
    uint32_t heap_msg_size;
    char* body;              // body to write (a sender may point it at its own buffer) or read
    uint32_t body_len;
    char* heap_body;         // for a body over the inline size; kept until reset
    uint32_t heap_body_size;
    char* collector;         // optional elements of a received message (owned)
    char* secret;
    // Resumable reading (qrv_user_msg_recv): 0 header expected, 1 message text, 2 body,
    // 3 complete; bytes of the current part read so far, and the header's raw bytes.
    uint32_t read_state;
    uint32_t part_read;
    uint8_t hdr_raw[QRV_USER_MSG_HDR_SIZE];
    // Largest message text or body accepted on input; 0: the profile's limits.
    uint32_t read_limit;
    uint32_t prepared;       // the message text is printed for sending
};

// A zero-filled record with header "QRV", 5, 33, 5, msglen 0 speaking the given profile; null
// without statistics.
qrv_user_msg* qrv_user_msg_construct(qrv_alloc_stats* stats,
                                     const qrv_user_msg_profile* profile = &qrv_user_msg_agent_profile);
// Caps input frames of this record: a message text or body longer than limit bytes is refused
// with the profile's too-long code (0 restores the profile's limits). A link sets a small cap
// until the peer is trusted, so an unchecked peer cannot make it hold large buffers.
void qrv_user_msg_set_read_limit(qrv_user_msg* msg, uint32_t limit);
// Clears msglen and now, releases parameters, id, message objdb and heap buffers, and clears
// the message and body. Keeps op, cmd, status, is_xml, priority, index, more_result, the
// header's other fields and the body objdb.
void qrv_user_msg_reset(qrv_user_msg* msg);
// Resets the record, releases its body objdb and frees it.
void qrv_user_msg_destruct(qrv_user_msg* msg);

uint32_t qrv_user_msg_get_op(const qrv_user_msg* msg);
uint32_t qrv_user_msg_get_cmd(const qrv_user_msg* msg);
const char* qrv_user_msg_get_id(const qrv_user_msg* msg);
// The first "parameters" child of a received message's root, or null.
qrv_obj* qrv_user_msg_get_parameters_obj(const qrv_user_msg* msg);
// The tree of the last received XML body, or null.
qrv_objdb* qrv_user_msg_get_body_db(const qrv_user_msg* msg);

// Setters: 0, or -1 without a record.
int qrv_user_msg_set_op(qrv_user_msg* msg, uint32_t op);
int qrv_user_msg_set_cmd(qrv_user_msg* msg, uint32_t cmd);
int qrv_user_msg_set_status(qrv_user_msg* msg, uint32_t status);
int qrv_user_msg_set_is_xml(qrv_user_msg* msg, uint32_t is_xml);
// Copies the text; a null text leaves the id as it is.
int qrv_user_msg_set_id(qrv_user_msg* msg, const char* id);
// Attaches obj; the record owns it from now on (an object attached earlier is released).
int qrv_user_msg_set_parameters_obj(qrv_user_msg* msg, qrv_obj* obj);
int qrv_user_msg_set_hdr_type(qrv_user_msg* msg, uint16_t type);

// Marks the body as XML and prints bodydb (which stays the caller's) into the body buffer.
// 0 or -17.
int qrv_user_msg_bodydb_to_body(qrv_user_msg* msg, qrv_objdb* bodydb);
// Builds the message objdb from the fields. 0, or -17 when it cannot be built.
int qrv_user_msg_construct_msg_db(qrv_user_msg* msg);
// Composes the message text (building the objdb unless there is one) and sets msglen. 0 or -17.
int qrv_user_msg_msgdb_to_msg(qrv_user_msg* msg);
// Fills the record from a received NUL-terminated message text. 0, -13, -14 or -15.
int qrv_user_msg_parse_msg(const char* text, qrv_user_msg* msg);

// Reads one frame. 0; a negative code; or, when the peer ran out of time part way, the positive
// count of bytes of that part read before the limit.
int qrv_user_msg_read(SSL* ssl, qrv_user_msg* msg);
// The same over any source of bytes: readn(ctx, buffer, n) behaves as qrv_ssl_readn.
typedef int (*qrv_user_msg_readn_fn)(void* ctx, void* buffer, int n);
int qrv_user_msg_read_from(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx);
// Writes the composed frame. 0, -1, or the positive short count of a part that ran out of time.
int qrv_user_msg_write(SSL* ssl, qrv_user_msg* msg);
// The composed frame's bytes as qrv_user_msg_write puts them on the wire (header, message text,
// body), appended to out, so that another thread can write them later. 0, or -1 without a record.
int qrv_user_msg_encode(const qrv_user_msg* msg, std::string& out);
// The same over any sink of bytes: writen(ctx, buffer, n) behaves as qrv_ssl_writen.
typedef int (*qrv_user_msg_writen_fn)(void* ctx, const void* buffer, int n);
int qrv_user_msg_write_to(qrv_user_msg* msg, qrv_user_msg_writen_fn writen, void* ctx);

// Resumable reading: each call continues the part at which the previous call stopped. *complete
// (when given) is set once the whole frame is in; *count (when given) receives the bytes read by
// this call. 0 (complete or not), or the profile's negative code; after a refusal of the message
// text or body the record is reset.
int qrv_user_msg_recv_from(qrv_user_msg* msg, qrv_user_msg_readn_fn readn, void* ctx,
                           int* complete, int* count);
