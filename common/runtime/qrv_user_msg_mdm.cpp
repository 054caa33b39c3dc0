/*
 * Gives the device-management service its own dialect of the shared framed-message codec: op and
 * cmd name tables in its own numbering, a cmd lookup, a header rule, error names and the profile
 * that ties them together, plus the send and receive calls its code uses. Records from
 * qrv_mdm_msg_construct carry that profile and start with an empty message objdb rooted at "msg".
 * Sending goes through qrv_user_msg_send_to, which prepares the message text once unless
 * qrv_user_msg_compose or an earlier send already did, then writes the frame. Receiving is the
 * shared resumable reader bound to a TLS connection.
 */
#include "common/runtime/qrv_user_msg_mdm.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_ssl.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Numbered differently from the agent's table (here reply is 3 and clear is 6), so a code means
// the right name only with the profile that owns this table.
const char* const qrv_mdm_msg_op_names[QRV_MDM_MSG_OP_COUNT] = {
    "", "get", "set", "reply", "post", "cancel", "clear",
};

const char* const qrv_mdm_msg_cmd_names[QRV_MDM_MSG_CMD_COUNT] = {
    "",          "config",   "debug",     "debug_log", "mdm_gw_status", "event_log",
    "status",    "devices",  "xml_data",  "xml_group", "keepalive",     "ack",
    "userinfo",  "hip_info", "hip_report", "server_status",
};

namespace {

// Indexed by the negated error code, so the position of each entry must match its QRV_MDM_MSG_ERR
// value; for example -14 picks the entry at index 14.
const char* const kErrNames[] = {
    "QRV_USER_MSG_SUCCESS",
    "QRV_USER_MSG_ERR_NO_MSG",
    "QRV_USER_MSG_ERR_NO_MSG_HEADER",
    "QRV_USER_MSG_ERR_NO_MSG_PART",
    "QRV_USER_MSG_ERR_NO_MEMORY",
    "QRV_USER_MSG_ERR_HDR_NAME_WRONG",
    "QRV_USER_MSG_ERR_HDR_VER_NOMATCH",
    "QRV_USER_MSG_ERR_HDR_VER_OLD_VKA",
    "QRV_USER_MSG_ERR_HDR_VER_V3",
    "QRV_USER_MSG_ERR_HDR_VER_V4",
    "QRV_USER_MSG_ERR_HDR_MSG_TYPE_WRONG",
    "QRV_USER_MSG_ERR_HDR_LEN_NOMATCH",
    "QRV_USER_MSG_ERR_HDR_LEN_INVALID",
    "QRV_USER_MSG_ERR_MSG_LEN_NOMATCH",
    "QRV_USER_MSG_ERR_MSG_LOAD_FAIL",
    "QRV_USER_MSG_ERR_MSG_PARSE_NO_OP",
    "QRV_USER_MSG_ERR_MSG_PARSE_NO_CMD",
    "QRV_USER_MSG_ERR_MSG_PARSE_NO_STATUS",
    "QRV_USER_MSG_ERR_MSG_PRINT_FAIL",
    "QRV_USER_MSG_ERR_BODY_LEN_NOMATCH",
    "QRV_USER_MSG_ERR_BODY_LOAD_FAIL",
    "QRV_USER_MSG_ERR_BODY_PRINT_FAIL",
    "QRV_USER_MSG_ERR_BODY_BUF_TOO_SMALL",
    "QRV_USER_MSG_ERR_BODY_LEN_INVALID",
    "QRV_USER_MSG_ERR_SOCKET_FAIL",
};

// Names are matched whole; "userinfo" is a name of the table that is never accepted.
uint32_t MdmParseCmd(const char* name)
{
    // Starting at 1 keeps the empty name at index 0 from ever matching; "status" yields 6, and an
    // unknown name yields 0, which this profile refuses because refuse_unknown_cmd is set.
    for (uint32_t cmd = 1; cmd < QRV_MDM_MSG_CMD_COUNT; ++cmd)
        if (cmd != QRV_MDM_MSG_CMD_USERINFO && strcmp(name, qrv_mdm_msg_cmd_names[cmd]) == 0)
            return cmd;
    return 0;
}

// The type fields are not looked at; only version 5 is read.
int MdmHdrCheck(const qrv_user_msg_hdr* hdr)
{
    // Tested before the name check so that an old "VKT" header at version 0x300 gets its own code
    // instead of the generic wrong-name code; the 4-byte compare includes the name's NUL.
    if (memcmp(hdr->name, "VKT", 4) == 0 && hdr->version == 0x300)
        return QRV_MDM_MSG_ERR_HDR_VER_OLD_VKA;
    if (memcmp(hdr->name, "QRV", 4) != 0)
        return QRV_MDM_MSG_ERR_HDR_NAME_WRONG;
    if (hdr->version == 3)
        return QRV_MDM_MSG_ERR_HDR_VER_V3;
    if (hdr->version == 4)
        return QRV_MDM_MSG_ERR_HDR_VER_V4;
    // Versions 3 and 4 have their own codes above, so only other versions land here; version 6,
    // for example, gives NOMATCH.
    if (hdr->version != QRV_USER_MSG_VERSION)
        return QRV_MDM_MSG_ERR_HDR_VER_NOMATCH;
    return 0;
}

void LogNoMsg() { KA_LOG_ERROR("Kestrin message is NULL\n\r\n"); }

}  // namespace

// Positional initializer: each value must stay in the field order of qrv_user_msg_profile, and the
// codes array must follow the order of qrv_user_msg_fault.
const qrv_user_msg_profile qrv_user_msg_mdm_profile = {
    qrv_mdm_msg_op_names,
    QRV_MDM_MSG_OP_COUNT,
    qrv_mdm_msg_cmd_names,
    QRV_MDM_MSG_CMD_COUNT,
    MdmParseCmd,
    1,  // an unknown cmd refuses the message
    1,  // status is required
    1,  // is_xml is 0 only for "no"
    1,  // collector and secret are read
    MdmHdrCheck,
    QRV_MDM_MSG_MAX_LEN,
    QRV_MDM_MSG_MAX_LEN,
    QRV_MDM_MSG_ONE_WRITE,
    1,  // text keeps its line feed and a counted NUL; a body goes without a NUL
    1,  // a new record says "success"
    {
        QRV_MDM_MSG_ERR_NO_MSG,               // NO_MSG
        QRV_MDM_MSG_ERR_NO_MEMORY,            // NO_MEMORY
        QRV_MDM_MSG_ERR_HDR_LEN_INVALID,      // MSG_TOO_LONG
        QRV_MDM_MSG_ERR_BODY_LEN_INVALID,     // BODY_TOO_LONG
        QRV_MDM_MSG_ERR_MSG_LOAD_FAIL,        // MSG_LOAD
        QRV_MDM_MSG_ERR_MSG_PARSE_NO_OP,      // NO_OP
        QRV_MDM_MSG_ERR_MSG_PARSE_NO_CMD,     // NO_CMD
        QRV_MDM_MSG_ERR_MSG_PARSE_NO_STATUS,  // NO_STATUS
        QRV_MDM_MSG_ERR_MSG_PRINT_FAIL,       // PRINT
        QRV_MDM_MSG_ERR_BODY_LOAD_FAIL,       // BODY_LOAD
        QRV_MDM_MSG_ERR_BODY_PRINT_FAIL,      // BODY_PRINT
        QRV_MDM_MSG_ERR_SOCKET_FAIL,          // SOCKET
    },
    "qrv_alloc(%u) failed\r\n",
    "body length too big %u\r\n",
    0,
    0,  // XML bodies are parsed
};

// Turns an error code into a text for logs; a code beyond the table gives "Unknown error code",
// and a listed name is returned without its first 16 characters.
const char* qrv_user_msg_err_name(int code)
{
    // Negating in 64 bits keeps INT_MIN from overflowing; it then just exceeds the table.
    int64_t v = code < 0 ? -static_cast<int64_t>(code) : code;
    if (v >= static_cast<int64_t>(sizeof(kErrNames) / sizeof(kErrNames[0])))
        return "Unknown error code";
    return kErrNames[v] + 16;
}

// Unlike a plain record, this one starts with an empty "msg" objdb, so a later print without
// construct sends a bare root unless the caller filled it.
qrv_user_msg* qrv_mdm_msg_construct(qrv_alloc_stats* stats)
{
    qrv_user_msg* msg = qrv_user_msg_construct(stats, &qrv_user_msg_mdm_profile);
    if (!msg)
        return nullptr;
    msg->msgdb = qrv_objdb_construct(stats, "msg", QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
    if (!msg->msgdb) {
        KA_LOG_ERROR("qrv_objdb_construct() failed\r\n");
        // Destructing releases the half-built record, so a null result leaves nothing to free.
        qrv_user_msg_destruct(msg);
        return nullptr;
    }
    return msg;
}

// Status 1 is what the message text writes as "success".
int qrv_user_msg_set_success(qrv_user_msg* msg) { return qrv_user_msg_set_status(msg, 1); }

int qrv_user_msg_build_msgdb(qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return QRV_MDM_MSG_ERR_NO_MSG;
    }
    if (msg->msgdb)
        KA_LOG_DEBUG("\tqrv_user_msg_build_msgdb already has msgdb, destruct it\r\n");
    if (msg->parameters)
        KA_LOG_DEBUG("Adding parameters...\r\n");
    // The compose form is the shared builder's form.
    return qrv_user_msg_construct_msg_db(msg);
}

// Setting prepared makes qrv_user_msg_send_to write this text as it is instead of preparing it
// again.
int qrv_user_msg_compose(qrv_user_msg* msg)
{
    int rc = qrv_user_msg_build_msgdb(msg);
    if (rc != 0)
        return rc;
    rc = qrv_user_msg_msgdb_to_msg(msg);
    if (rc != 0) {
        KA_LOG_ERROR("qrv_obj_xml_do_print_xml returned error\r\n");
        return rc;
    }
    msg->prepared = 1;
    return 0;
}

// Adds the message elements to the root of the objdb, creating the objdb first when there is none;
// neither id nor parameters are added here.
int qrv_user_msg_construct_form_msg_db(qrv_user_msg* msg)
{
    if (!msg) {
        LogNoMsg();
        return QRV_MDM_MSG_ERR_NO_MSG;
    }
    if (!msg->msgdb) {
        msg->msgdb = qrv_objdb_construct(msg->alloc, "msg", QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
        if (!msg->msgdb) {
            KA_LOG_ERROR("qrv_objdb_construct() failed\r\n");
            return QRV_MDM_MSG_ERR_NO_MSG;
        }
    }
    qrv_obj* root = qrv_objdb_get_root_obj(msg->msgdb);
    // now is taken at compose time, so it records when the text was built, not when it is written.
    msg->now = static_cast<uint32_t>(time(nullptr));
    // Sixteen bytes hold any uint32 in decimal: 4294967295 is ten digits plus the NUL.
    char num[16];
    auto add = [&](const char* name, const char* value) {
        return qrv_obj_add_tag_value(root, name, value) != nullptr;
    };
    auto addNum = [&](const char* name, uint32_t value) {
        snprintf(num, sizeof(num), "%u", value);
        return add(name, num);
    };
    // An op or cmd outside its table is written as an empty element rather than read past the
    // table.
    const char* op = msg->op < QRV_MDM_MSG_OP_COUNT ? qrv_mdm_msg_op_names[msg->op] : "";
    const char* cmd = msg->cmd < QRV_MDM_MSG_CMD_COUNT ? qrv_mdm_msg_cmd_names[msg->cmd] : "";
    // The && chain stops at the first failed add. Example: op 3, cmd 6, status 0, body_len 0
    // writes op "reply", cmd "status", status "failure", body_len "0" and now, and leaves out
    // is_xml because there is no body.
    bool ok = root && add("op", op) && add("cmd", cmd) && add("status", msg->status ? "success" : "failure") &&
              addNum("body_len", msg->body_len) && addNum("now", msg->now) &&
              (msg->body_len == 0 || add("is_xml", msg->is_xml ? "yes" : "no")) &&
              (msg->priority == 0 || addNum("priority", msg->priority)) &&
              (msg->index == 0 || addNum("index", msg->index)) &&
              (msg->more_result == 0 || add("more_result", "yes")) &&
              (!msg->collector || add("collector", msg->collector)) &&
              (!msg->secret || add("secret", msg->secret));
    if (!ok) {
        KA_LOG_ERROR("qrv_user_msg_construct_msg_db() failed: %s\r\n",
                     qrv_user_msg_err_name(QRV_MDM_MSG_ERR_MSG_PRINT_FAIL));
        return QRV_MDM_MSG_ERR_MSG_PRINT_FAIL;
    }
    return 0;
}

int qrv_user_msg_set_body_alloc(qrv_user_msg* msg, const void* data, uint32_t len)
{
    if (!msg) {
        LogNoMsg();
        return QRV_MDM_MSG_ERR_NO_MSG;
    }
    // The bound is the profile's, so the same limit applies to bodies sent as to bodies received.
    if (len > msg->profile->max_body_len) {
        KA_LOG_ERROR("body length too big %u\r\n", len);
        return QRV_MDM_MSG_ERR_BODY_LEN_INVALID;
    }
    // One spare byte keeps the body NUL-terminated for whoever reads it as text.
    char* buf = static_cast<char*>(qrv_calloc(msg->alloc, static_cast<size_t>(len) + 1));
    if (!buf)
        return QRV_MDM_MSG_ERR_NO_MEMORY;
    if (data && len)
        memcpy(buf, data, len);
    // The old heap body is freed only after the new buffer is in hand, so a failed allocation
    // leaves the record's body as it was.
    qrv_free(msg->alloc, msg->heap_body, msg->heap_body_size);
    msg->heap_body = buf;
    msg->heap_body_size = len + 1;
    msg->body = buf;
    msg->body_len = len;
    // The body is always marked XML; raw bytes need is_xml cleared afterwards.
    msg->is_xml = 1;
    return 0;
}

int qrv_user_msg_set_big_body(qrv_user_msg* msg, qrv_objdb* bodydb)
{
    int rc = qrv_user_msg_bodydb_to_body(msg, bodydb);
    if (rc == 0 && msg)
        KA_LOG_DEBUG("body length is %d, tlen  is %d\r\n", static_cast<int>(msg->body_len),
                     static_cast<int>(msg->body_len));
    // Any failure of the shared printer is reported as this service's print-fail code.
    return rc == 0 ? 0 : QRV_MDM_MSG_ERR_MSG_PRINT_FAIL;
}

int qrv_user_msg_send_to(qrv_user_msg* msg, qrv_user_msg_writen_fn writen, void* ctx, int construct)
{
    if (!msg || !writen)
        return QRV_MDM_MSG_ERR_NO_MSG;
    // A prepared record skips building and printing, so repeated sends of one record write the
    // same text.
    if (!msg->prepared) {
        int rc = 0;
        // construct non-zero fills the objdb from the fields; zero prints the objdb as the caller
        // built it, creating an empty one if none exists.
        if (construct)
            rc = qrv_user_msg_construct_form_msg_db(msg);
        else if (!msg->msgdb && !(msg->msgdb = qrv_objdb_construct(msg->alloc, "msg", QRV_OBJ_NO_ID,
                                                                   QRV_USER_MSG_DB_BUCKETS))) {
            KA_LOG_ERROR("qrv_objdb_construct() failed\r\n");
            rc = QRV_MDM_MSG_ERR_NO_MSG;
        }
        if (rc == 0 && (rc = qrv_user_msg_msgdb_to_msg(msg)) != 0) {
            KA_LOG_ERROR("qrv_obj_xml_to_xml_buf() failed\r\n");
            KA_LOG_ERROR("qrv_user_msg_msgdb_to_msg() failed: %s\r\n", qrv_user_msg_err_name(rc));
        }
        if (rc != 0) {
            KA_LOG_ERROR("qrv_user_msg_prepare_for_send() failed\r\n");
            return rc;
        }
        msg->prepared = 1;
    }
    return qrv_user_msg_write_to(msg, writen, ctx);
}

// The third argument is not used; the TLS connection is passed as the context of a capture-less
// lambda that turns into the writer function pointer.
int qrv_user_msg_send(SSL* ssl, qrv_user_msg* msg, int, int construct)
{
    if (!ssl)
        return QRV_MDM_MSG_ERR_NO_MSG;
    return qrv_user_msg_send_to(
        msg, [](void* ctx, const void* buf, int n) { return qrv_ssl_writen(static_cast<SSL*>(ctx), buf, n); },
        ssl, construct);
}

int qrv_user_msg_recv(SSL* ssl, qrv_user_msg* msg, int* complete, int* count)
{
    // Without a connection, both out values are cleared so callers never see stale counts.
    if (!ssl) {
        if (complete)
            *complete = 0;
        if (count)
            *count = 0;
        return QRV_MDM_MSG_ERR_NO_MSG;
    }
    return qrv_user_msg_recv_from(
        msg, [](void* ctx, void* buf, int n) { return qrv_ssl_readn(static_cast<SSL*>(ctx), buf, n); }, ssl,
        complete, count);
}
