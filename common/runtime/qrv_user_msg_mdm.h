#pragma once
// The framed message as the device-management service speaks it with gateways and the local
// console: the shared codec of qrv_user_msg.h with this service's profile.
//
// Where the service differs from the agent: its own op numbers and table of 15 cmd names
// ("userinfo" is never accepted on input); message text and body up to 64 MiB; the header's
// type fields are not checked and versions 3 and 4 are refused with their own codes; status is
// required; is_xml reads 0 only for "no"; the optional elements collector and secret; the
// message text keeps its final line feed followed by a NUL that msglen counts, and an XML body
// is sent without a NUL; a frame of at most 2,000 bytes leaves in one write; the reader is
// resumable (qrv_user_msg_recv); its own result codes and their names.
//
// Two forms of the message text: the compose form (qrv_user_msg_build_msgdb, _compose: op, cmd,
// status, now, body_len when above 0, is_xml "no" for a raw body, priority, index, more_result,
// parameters, id) and the construct form (qrv_user_msg_send with the construct flag: after what
// the sender put into the message tree, op, cmd, status, body_len always, now, is_xml with a
// body, priority, index, more_result, collector, secret).
//
// Records are allocated to what a message needs (small inline buffers, heap buffers for larger
// texts), so an idle connection's two records cost a few kilobytes.
#include "common/runtime/qrv_user_msg.h"

enum qrv_mdm_msg_op : uint32_t {
    QRV_MDM_MSG_OP_GET = 1,
    QRV_MDM_MSG_OP_SET = 2,
    QRV_MDM_MSG_OP_REPLY = 3,
    QRV_MDM_MSG_OP_POST = 4,
    QRV_MDM_MSG_OP_CANCEL = 5,
    QRV_MDM_MSG_OP_CLEAR = 6,
    QRV_MDM_MSG_OP_COUNT = 7,
};

enum qrv_mdm_msg_cmd : uint32_t {
    QRV_MDM_MSG_CMD_CONFIG = 1,
    QRV_MDM_MSG_CMD_DEBUG = 2,
    QRV_MDM_MSG_CMD_DEBUG_LOG = 3,
    QRV_MDM_MSG_CMD_MDM_GW_STATUS = 4,
    QRV_MDM_MSG_CMD_EVENT_LOG = 5,
    QRV_MDM_MSG_CMD_STATUS = 6,
    QRV_MDM_MSG_CMD_DEVICES = 7,
    QRV_MDM_MSG_CMD_XML_DATA = 8,
    QRV_MDM_MSG_CMD_XML_GROUP = 9,
    QRV_MDM_MSG_CMD_KEEPALIVE = 10,
    QRV_MDM_MSG_CMD_ACK = 11,
    QRV_MDM_MSG_CMD_USERINFO = 12,
    QRV_MDM_MSG_CMD_HIP_INFO = 13,
    QRV_MDM_MSG_CMD_HIP_REPORT = 14,
    QRV_MDM_MSG_CMD_SERVER_STATUS = 15,
    QRV_MDM_MSG_CMD_COUNT = 16,
};

// Result codes of the service's message layer (0 success). Named by qrv_user_msg_err_name.
enum qrv_mdm_msg_result : int {
    QRV_MDM_MSG_SUCCESS = 0,
    QRV_MDM_MSG_ERR_NO_MSG = -1,
    QRV_MDM_MSG_ERR_NO_MEMORY = -4,
    QRV_MDM_MSG_ERR_HDR_NAME_WRONG = -5,
    QRV_MDM_MSG_ERR_HDR_VER_NOMATCH = -6,
    QRV_MDM_MSG_ERR_HDR_VER_OLD_VKA = -7,
    QRV_MDM_MSG_ERR_HDR_VER_V3 = -8,
    QRV_MDM_MSG_ERR_HDR_VER_V4 = -9,
    QRV_MDM_MSG_ERR_HDR_LEN_INVALID = -12,
    QRV_MDM_MSG_ERR_MSG_LOAD_FAIL = -14,
    QRV_MDM_MSG_ERR_MSG_PARSE_NO_OP = -15,
    QRV_MDM_MSG_ERR_MSG_PARSE_NO_CMD = -16,
    QRV_MDM_MSG_ERR_MSG_PARSE_NO_STATUS = -17,
    QRV_MDM_MSG_ERR_MSG_PRINT_FAIL = -18,
    QRV_MDM_MSG_ERR_BODY_LOAD_FAIL = -20,
    QRV_MDM_MSG_ERR_BODY_PRINT_FAIL = -21,
    QRV_MDM_MSG_ERR_BODY_LEN_INVALID = -23,
    QRV_MDM_MSG_ERR_SOCKET_FAIL = -24,
};

constexpr uint32_t QRV_MDM_MSG_MAX_LEN = 67108864;   // 64 MiB, message text and body
constexpr uint32_t QRV_MDM_MSG_ONE_WRITE = 2000;     // frames up to this size leave in one write

extern const char* const qrv_mdm_msg_op_names[QRV_MDM_MSG_OP_COUNT];
extern const char* const qrv_mdm_msg_cmd_names[QRV_MDM_MSG_CMD_COUNT];
extern const qrv_user_msg_profile qrv_user_msg_mdm_profile;

// The name of a result code of either sign without its "QRV_USER_MSG_ERR" prefix (-24 gives
// "_SOCKET_FAIL", 0 "ESS"); "Unknown error code" beyond 24.
const char* qrv_user_msg_err_name(int code);

// A new record of the service's profile (status success, version 5, an empty message tree),
// or null.
qrv_user_msg* qrv_mdm_msg_construct(qrv_alloc_stats* stats);

// Status success. 0, or -1 without a record.
int qrv_user_msg_set_success(qrv_user_msg* msg);
// Builds the message tree in the compose form (a tree built before is released). 0 or a code.
int qrv_user_msg_build_msgdb(qrv_user_msg* msg);
// qrv_user_msg_build_msgdb, then prints the message text (kept for sending) and stores its
// length in the header. 0 or a code.
int qrv_user_msg_compose(qrv_user_msg* msg);
// Adds the construct form's elements to the message tree (made when missing). 0 or a code.
int qrv_user_msg_construct_form_msg_db(qrv_user_msg* msg);
// A body of len bytes (a copy of data when given, else zero-filled) marked as XML; above 64 MiB
// refused with -23. 0 or a code.
int qrv_user_msg_set_body_alloc(qrv_user_msg* msg, const void* data, uint32_t len);
// Prints a body tree (which stays the caller's) into the body, marked as XML. 0 or -18.
int qrv_user_msg_set_big_body(qrv_user_msg* msg, qrv_objdb* bodydb);

// Writes one frame. Unless the message text was composed, it is printed here from the message
// tree (with the construct form's elements added when construct is set). time_out is not
// used. 0 or a code (-24 when a write fails; nothing more is written then).
int qrv_user_msg_send(SSL* ssl, qrv_user_msg* msg, int time_out, int construct);
int qrv_user_msg_send_to(qrv_user_msg* msg, qrv_user_msg_writen_fn writen, void* ctx, int construct);

// Resumable reader over TLS (see qrv_user_msg_recv_from). 0 or a code; -1 without a connection.
int qrv_user_msg_recv(SSL* ssl, qrv_user_msg* msg, int* complete, int* count);
