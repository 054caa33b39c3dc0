// The gateway messages: the link's answers to gateways' requests (config, keepalive,
// hip_report), its posts (mdm_gw_status, server_status, hip_info). Every write on a connection
// happens under its connection lock; a record made for one send is freed after it.
#include "DvService/GwLink/DvGwLink.h"

#include "DvService/Airwatch/HipReport.h"
#include "DvService/DeviceMap/DevicesMap.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/platform/Paths.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_user_msg_mdm.h"

#include <fstream>
#include <string>

namespace {

// A HIP report larger than this is not sent: a cut document is no XML.
constexpr size_t kHipReportMax = 50000;

// What the HIP children of a message say about one device.
struct HipDetails {
    // The members are references, so a HipDetails must not outlive the strings it was built from:
    // SendHipInfo points it into the queued record, SendHipReport into the device record it looked
    // up.
    const std::string& udid;
    const std::string& digest;
    const std::string& lastCheckin;
    bool unenrolled;
};

// Returns a copy of text passed through kestrin::CutUtf8 with limit n; the caller's string is left
// as it was.
std::string Cut(const std::string& text, size_t n)
{
    std::string out = text;
    kestrin::CutUtf8(out, n);
    return out;
}

// The HIP children of a parent object: mobile-id, then either action "unenrolled" or cksum and
// last-checkin-time. 0 or -1.
int qrv_mdm_msg_add_params(qrv_obj* parent, const HipDetails& d)
{
    // The whole id: ids of up to 128 characters are accepted, and a cut one names no device.
    if (!qrv_obj_add_tag_value(parent, "mobile-id", d.udid.c_str()))
        return -1;
    // An unenrolled device gets only mobile-id and action, with no cksum or last-checkin-time.
    if (d.unenrolled)
        return qrv_obj_add_tag_value(parent, "action", "unenrolled") ? 0 : -1;
    // The 32-digit digest fits within the limit of 36; the check-in time is cut to 63 below.
    if (!qrv_obj_add_tag_value(parent, "cksum", Cut(d.digest, 36).c_str()))
        return -1;
    return qrv_obj_add_tag_value(parent, "last-checkin-time", Cut(d.lastCheckin, 63).c_str()) ? 0 : -1;
}

// The post hip_report for a device: its HIP children as parameters and the report text (with
// its NUL) as the XML body. Null when it cannot be made (logged).
qrv_user_msg* ComposeHipReportMsg(const HipDetails& d, qrv_alloc_stats* alloc, const std::string& report)
{
    // Each failing step sets one text, so the error is logged and the message freed in one place.
    qrv_user_msg* msg = qrv_mdm_msg_construct(alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("qrv_user_msg_construct() failed\r\n");
        return nullptr;
    }
    msg->op = QRV_MDM_MSG_OP_POST;
    msg->cmd = QRV_MDM_MSG_CMD_HIP_REPORT;
    qrv_obj* params = qrv_obj_add_tag(qrv_objdb_get_root_obj(msg->msgdb), "parameters");
    const char* failed = nullptr;
    if (params == nullptr)
        failed = "qrv_obj_add_tag() failed";
    else if (qrv_mdm_msg_add_params(params, d) != 0)
        failed = "qrv_mdm_msg_add_params() failed";
    else if (qrv_user_msg_set_body_alloc(msg, report.c_str(), static_cast<uint32_t>(report.size() + 1)) != 0)
        failed = "qrv_user_msg_set_body_alloc() failed";
    if (failed != nullptr) {
        KA_LOG_ERROR("%s\r\n", failed);
        qrv_user_msg_destruct(msg);
        return nullptr;
    }
    return msg;
}

}  // namespace

// Holding the connection lock over both the null test and the send means a session released under
// the same lock is never written after its release.
int CDvGwLink::WriteLocked(GwConnection* t, qrv_user_msg* msg, int construct)
{
    std::lock_guard<std::mutex> hold(t->m_lock);
    if (t->m_ssl == nullptr)
        return QRV_MDM_MSG_ERR_SOCKET_FAIL;
    // construct is 0 where the caller already composed the message (SendStatusPost,
    // SendStatusText) and 1 where the message was not composed beforehand.
    return qrv_user_msg_send(t->m_ssl, msg, 100, construct);
}

int CDvGwLink::SendStatusPost(GwConnection* t, uint32_t cmd, const CStrPairUpdate* pair)
{
    // A connection whose m_ready is not set gets no post, and the call still reports success.
    if (!t->m_ready.load())
        return 0;
    qrv_user_msg* msg = qrv_mdm_msg_construct(t->m_alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("qrv_user_msg_construct() failed\r\n");
        return -1;
    }
    msg->op = QRV_MDM_MSG_OP_POST;
    msg->cmd = cmd;
    qrv_user_msg_set_is_xml(msg, 0);
    // params is destructed separately on failure only because it is not yet attached to msg; after
    // qrv_user_msg_set_parameters_obj it is no longer freed here.
    qrv_obj* params = qrv_obj_construct(t->m_alloc, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
    if (params == nullptr || !qrv_obj_add_tag_value(params, "name", pair->m_first.c_str()) ||
        !qrv_obj_add_tag_value(params, "status", pair->m_second.c_str())) {
        KA_LOG_ERROR("MDMGw thread %d failed to add param obj.\r\n", t->m_slot);
        if (params != nullptr)
            qrv_obj_destruct(params);
        qrv_user_msg_destruct(msg);
        return -1;
    }
    qrv_user_msg_set_parameters_obj(msg, params);
    if (cmd == QRV_MDM_MSG_CMD_MDM_GW_STATUS)
        KA_LOG_DEBUG("MDMGw thread %d send MDMGw status %s %s\r\n", t->m_slot, pair->m_first.c_str(),
                     pair->m_second.c_str());
    else
        KA_LOG_DEBUG("MDMGw thread %d send server status %s %s\r\n", t->m_slot, pair->m_first.c_str(),
                     pair->m_second.c_str());
    // Composed here, so WriteLocked is called with construct 0; a compose error skips the write
    // and is returned.
    int rc = qrv_user_msg_compose(msg);
    if (rc != 0)
        KA_LOG_ERROR("MDMGw thread %d failed to compose msg. error %d\r\n", t->m_slot, rc);
    else if ((rc = WriteLocked(t, msg, 0)) != 0)
        KA_LOG_ERROR("MDMGw thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
    // msg is freed on every path past its construction, sent or not.
    qrv_user_msg_destruct(msg);
    return rc;
}

int CDvGwLink::SendHipInfo(GwConnection* t)
{
    const CGetHipInfo* info = t->m_hipInfo;
    // A missing record or an empty digest sends nothing and counts as success.
    if (info == nullptr || info->m_digest.empty()) {
        KA_LOG_DEBUG("Hip Info is not set, exiting\r\n");
        return 0;
    }
    KA_LOG_DEBUG("HIP Info details : %s : %s:%s:%s, %lu\r\n", info->Udid().c_str(),
                 info->m_fields[HIP_DEVICE_FRIENDLY_NAME].c_str(), info->m_fields[HIP_USER_NAME].c_str(),
                 info->m_digest.c_str(), static_cast<unsigned long>(info->m_fields[HIP_LAST_SEEN].size()));
    qrv_user_msg* msg = qrv_mdm_msg_construct(t->m_alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("qrv_user_msg_construct() failed\r\n");
        return -1;
    }
    // The body is a separate object tree, hip_info with hip and entry below it, holding the HIP
    // children of the one device.
    qrv_objdb* body = qrv_objdb_construct(t->m_alloc, "hip_info", QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
    qrv_obj* root = body != nullptr ? qrv_objdb_get_root_obj(body) : nullptr;
    qrv_obj* hip = root != nullptr ? qrv_obj_add_tag(root, "hip") : nullptr;
    qrv_obj* entry = hip != nullptr ? qrv_obj_add_tag(hip, "entry") : nullptr;
    // rc stays -1 when the tree or its children cannot be built, so nothing is written.
    int rc = -1;
    // Any enrollment status other than exactly "Enrolled", an empty one included, marks the device
    // unenrolled: "Unenrolled", for example, yields mobile-id and action only.
    const HipDetails details{info->Udid(), info->m_digest, info->m_fields[HIP_LAST_SEEN],
                             info->m_fields[HIP_ENROLLMENT_STATUS] != "Enrolled"};
    if (entry == nullptr || qrv_mdm_msg_add_params(entry, details) != 0) {
        KA_LOG_ERROR("qrv_mdm_msg_add_params() failed\r\n");
        KA_LOG_ERROR("User message for hip info is empty\r\n");
    } else {
        msg->op = QRV_MDM_MSG_OP_POST;
        msg->cmd = QRV_MDM_MSG_CMD_HIP_INFO;
        rc = qrv_user_msg_set_big_body(msg, body);
        if (rc == 0)
            rc = WriteLocked(t, msg, 1);
        if (rc != 0)
            KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
    }
    // body is destructed here whether or not it was set on msg or written.
    if (body != nullptr)
        qrv_objdb_destruct(body);
    qrv_user_msg_destruct(msg);
    return rc;
}

int CDvGwLink::SendAck(GwConnection* t)
{
    qrv_user_msg* msg = qrv_mdm_msg_construct(t->m_alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("qrv_user_msg_construct() failed\r\n");
        return -1;
    }
    msg->op = QRV_MDM_MSG_OP_POST;
    msg->cmd = QRV_MDM_MSG_CMD_ACK;
    const int rc = WriteLocked(t, msg, 1);
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
    qrv_user_msg_destruct(msg);
    return rc;
}

int CDvGwLink::SendStatusText(GwConnection* t)
{
    // If the OS name cannot be read the buffer stays empty and the reply still goes out with an
    // empty OS line.
    char os[OS_PRODUCT_NAME_SIZE] = "";
    const int osRc = GetOsProductName(os);
    if (osRc != 0)
        KA_LOG_ERROR("Get OS String failed with error %d\n\r\n", osRc);
    std::string text = std::string("OS: ") + os + "\n";
    text += std::string("Product Version: ") + kDvProductVersion + "\n";
    text += "Protocol Version: " + std::to_string(QRV_USER_MSG_VERSION) + "\n\n";
    text += "Ignore Users:\n";

    // The connection's own reply record is reused instead of a new one, so it is reset at the end
    // on every path, ready for the next reply.
    qrv_user_msg* out = t->outMdmMsg;
    out->op = QRV_MDM_MSG_OP_REPLY;
    out->cmd = QRV_MDM_MSG_CMD_CONFIG;
    qrv_user_msg_set_success(out);
    int rc = qrv_user_msg_set_body_alloc(out, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    qrv_user_msg_set_is_xml(out, 0);
    // A failed body setting skips compose and write and returns its code without a log; a compose
    // failure skips the write.
    if (rc == 0 && (rc = qrv_user_msg_compose(out)) != 0)
        KA_LOG_ERROR("MDMGw thread %d failed to compose msg. error %d\r\n", t->m_slot, rc);
    else if (rc == 0 && (rc = WriteLocked(t, out, 0)) != 0)
        KA_LOG_ERROR("MDMGw thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
    qrv_user_msg_reset(out);
    return rc;
}

int CDvGwLink::SendHipReport(GwConnection* t, const char* udid)
{
    // The lookup uses the udid from the request; without a service object every device counts as
    // not found.
    const std::optional<DeviceRecord> device =
        g_pDvService != nullptr ? g_pDvService->m_devicesMap.GetDevice(udid) : std::nullopt;
    if (!device) {
        KA_LOG_INFO("Device not found in cache : %s\r\n", udid);
        return -1;
    }
    // The path is built from the stored record's id, never from the request's text.
    if (!DvDeviceIdValid(device->udid)) {
        KA_LOG_ERROR("Device id %s cannot name a HIP report file, no report sent\r\n", device->udid.c_str());
        return -1;
    }
    std::string installDir;
    if (g_pDvService != nullptr)
        installDir = g_pDvService->m_installDir;
    else
        kestrin::GetInstallDir(installDir);
    const std::string path = HipReportPath(installDir, device->udid);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        KA_LOG_ERROR("Failed to open hipe report for :%s with error %d.\r\n", device->udid.c_str(), errno);
        return -1;
    }
    // The buffer is one byte over the limit so an oversized file can be told apart: a 60,000-byte
    // file reads 50,001 bytes and is refused, one of exactly 50,000 is accepted.
    std::string report(kHipReportMax + 1, '\0');
    file.read(report.data(), static_cast<std::streamsize>(report.size()));
    // gcount is the number of bytes actually read, so the string shrinks to the file's size when
    // it is shorter.
    report.resize(static_cast<size_t>(file.gcount()));
    // An empty file, or one whose first byte is NUL, sends nothing; errno is logged only when the
    // stream's bad bit is set, otherwise 0.
    if (report.empty() || report[0] == '\0') {
        KA_LOG_ERROR("Failed to read file with error %d.\r\n", file.bad() ? errno : 0);
        return -1;
    }
    if (report.size() > kHipReportMax) {
        KA_LOG_ERROR("HIP report of %s is larger than %u bytes, not sent\r\n", device->udid.c_str(),
                     static_cast<unsigned>(kHipReportMax));
        return -1;
    }
    // The report ends at its first NUL (the writer puts one after the text).
    report.resize(strnlen(report.c_str(), report.size()));
    // A device whose managed field is not exactly "yes" is reported as unenrolled, so its message
    // carries action instead of cksum and check-in time.
    const HipDetails details{device->udid, device->digest, device->lastCheckin, device->managed != "yes"};
    KA_LOG_DEBUG(" Composing hip report for device: %s, %lu\r\n", device->udid.c_str(),
                 static_cast<unsigned long>(report.size()));
    // ComposeHipReportMsg logs its own failures, so a null here returns -1 without another log.
    qrv_user_msg* msg = ComposeHipReportMsg(details, t->m_alloc, report);
    if (msg == nullptr)
        return -1;
    const int rc = WriteLocked(t, msg, 1);
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
    qrv_user_msg_destruct(msg);
    return rc;
}
