// Requests of firewalls and the console, and their replies.
#include "KaService/DevLink/DevRequests.h"

#include "KaService/DevLink/DcDiscovery.h"
#include "KaService/DevLink/DeviceThread.h"
#include "KaService/Service/KaConfig.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/XmlApi/RegIps.h"
#include "common/config/ConfigTypeNames.h"
#include "common/platform/Files.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_thread_pool.h"
#include "common/runtime/qrv_user_msg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace {

// Secret attribute values are replaced by this fixed mask, so the reply shows neither a secret nor
// its length.
constexpr const char* kMask = "********";
// The Base64 filter goes out in "body" elements of at most this many characters: 600000 characters
// make bodies of 261120, 261120 and 77760.
constexpr size_t kBloomBodyChunk = 261120;
// Reported in the "Protocol Version" line of the config reply.
constexpr int kProtocolVersion = 5;
// Largest register document a split "reg_ips-dump.xml" is sent in.
constexpr size_t kRegIpsDocBytes = 8u << 20;

// The match is case-sensitive. Any name ending in "password" matches ("password",
// "bind_password"), and so do exactly "tenantcode" and "cert". "Password" and "certfile" do not.
bool IsSecretAttribute(const std::string& name)
{
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    return endsWith("password") || name == "tenantcode" || name == "cert";
}

std::string NowText()
{
    // Seconds since the epoch, cut to 32 bits, as decimal text.
    return std::to_string(static_cast<uint32_t>(time(nullptr)));
}

// Starts a reply in outMsg.
void BeginReply(qrv_user_msg* msg, uint32_t op, uint32_t cmd, uint32_t status, uint32_t isXml)
{
    // The reset comes first, so nothing of the previous reply (body, parameters) goes out with the
    // new one.
    qrv_user_msg_reset(msg);
    qrv_user_msg_set_op(msg, op);
    qrv_user_msg_set_cmd(msg, cmd);
    qrv_user_msg_set_status(msg, status);
    qrv_user_msg_set_is_xml(msg, isXml);
}

// Requested credential version of the status and bloomfilter requests: filter 1 for a version
// above 1.0, else filter 0.
int RequestedFilter(qrv_user_msg* request, int slot, const char* what)
{
    // A request without parameters or without "credentials" is answered with filter 0.
    qrv_obj* params = qrv_user_msg_get_parameters_obj(request);
    if (params == nullptr) {
        KA_LOG_VERBOSE("Device thread %d handle %s no param obj for credbf. Assuming 1.0.\r\n", slot, what);
        return 0;
    }
    qrv_obj* cred = qrv_obj_find_tag(params, "credentials");
    if (cred == nullptr) {
        KA_LOG_VERBOSE("Device thread %d handle %s no credentials obj for credbf. Assuming 1.0.\r\n", slot, what);
        return 0;
    }
    qrv_obj* version = qrv_obj_find_tag(cred, "version");
    const char* text = version != nullptr ? qrv_obj_get_value(version) : nullptr;
    // strtod reads the leading number: "1.1" gives filter 1, while "1.0", "1", "abc" (read as 0)
    // or a missing value give filter 0.
    return text != nullptr && std::strtod(text, nullptr) > 1.0 ? 1 : 0;
}

// The "credentials" element of the status and bloomfilter replies, from one reading of the
// filter (so a push in between cannot mix two filters in one reply or its log lines).
bool AddCredentials(qrv_obj* params, const KaCredFilterInfo& info, int filter, bool withBody)
{
    qrv_obj* cred = qrv_obj_add_tag(params, "credentials");
    if (cred == nullptr)
        return false;
    // The configuration wins over the snapshot's flag whenever it exists, so both replies report
    // the current setting.
    const bool enabled = g_pCfg != nullptr ? g_pCfg->m_general.m_bCredRodcEnabled != 0 : info.m_enabled;
    if (!qrv_obj_add_tag_value(cred, "version", filter == 1 ? "1.1" : "1.0") ||
        !qrv_obj_add_tag_value(cred, "enabled", enabled ? "yes" : "no"))
        return false;
    // A disabled, empty or body-less filter is not an error: the element then carries only version
    // and enabled.
    if (!enabled || info.m_users == 0 || (withBody && info.m_base64.empty()))
        return true;
    if (!qrv_obj_add_tag_value(cred, "users", std::to_string(info.m_users).c_str()))
        return false;
    qrv_obj* bloom = qrv_obj_add_tag(cred, "bloom");
    if (bloom == nullptr || !qrv_obj_add_tag_value(bloom, "md5", info.m_md5.c_str()))
        return false;
    if (withBody) {
        // Base64 is split without regard to anything but length; the receiver is expected to join
        // the bodies in order.
        for (size_t at = 0; at < info.m_base64.size(); at += kBloomBodyChunk) {
            const std::string part = info.m_base64.substr(at, kBloomBodyChunk);
            if (!qrv_obj_add_tag_value(bloom, "body", part.c_str()))
                return false;
        }
    }
    return true;
}

qrv_obj* NewParams(qrv_alloc_stats* alloc)
{
    // The parameters object has no parent; the caller attaches it to the reply or destroys it.
    return qrv_obj_construct(alloc, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
}

// The console's one event-log entry: the type "config change".
bool PostsConfigChange(qrv_user_msg* request)
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(request);
    qrv_obj* type = params != nullptr ? qrv_obj_find_tag(params, "type") : nullptr;
    const char* text = type != nullptr ? qrv_obj_get_value(type) : nullptr;
    // Only the exact, case-sensitive type "config change" counts; a missing type does not.
    return text != nullptr && std::strcmp(text, "config change") == 0;
}

}  // namespace

// The scan finds each start tag, skips its element name and walks name="value" pairs, replacing
// the values of secret attributes in place: <ldap bind_password="abc" host='x'> becomes <ldap
// bind_password="********" host='x'>. Text between tags, comments, processing instructions and end
// tags are left as they are.
void MaskConfigSecrets(std::string& xml)
{
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string::npos) {
        ++pos;
        if (pos >= xml.size())
            break;
        // "<!", "<?" and "</" begin no start tag; the outer loop resumes from the next '<'.
        if (xml[pos] == '!' || xml[pos] == '?' || xml[pos] == '/')
            continue;
        // Skip the element name, then read name="value" pairs up to the tag's end.
        while (pos < xml.size() && !std::isspace(static_cast<unsigned char>(xml[pos])) && xml[pos] != '>' &&
               xml[pos] != '/')
            ++pos;
        for (;;) {
            while (pos < xml.size() && std::isspace(static_cast<unsigned char>(xml[pos])))
                ++pos;
            // A '<' inside a tag ends its attribute walk, and the outer loop treats it as a new
            // tag.
            if (pos >= xml.size() || xml[pos] == '>' || xml[pos] == '/' || xml[pos] == '<')
                break;
            const size_t nameStart = pos;
            while (pos < xml.size() && xml[pos] != '=' && xml[pos] != '>' &&
                   !std::isspace(static_cast<unsigned char>(xml[pos])))
                ++pos;
            const std::string name = xml.substr(nameStart, pos - nameStart);
            while (pos < xml.size() && std::isspace(static_cast<unsigned char>(xml[pos])))
                ++pos;
            // An attribute without '=' ends the walk over this tag.
            if (pos >= xml.size() || xml[pos] != '=')
                break;
            ++pos;
            while (pos < xml.size() && std::isspace(static_cast<unsigned char>(xml[pos])))
                ++pos;
            if (pos >= xml.size() || (xml[pos] != '"' && xml[pos] != '\''))
                break;
            const char quote = xml[pos++];
            const size_t valueEnd = xml.find(quote, pos);
            // A value without its closing quote ends the whole scan, leaving the rest of the text
            // unmasked.
            if (valueEnd == std::string::npos)
                return;
            // Empty values are left as they are, so an unset password still reads as empty.
            if (valueEnd > pos && IsSecretAttribute(name)) {
                xml.replace(pos, valueEnd - pos, kMask);
                // Moves past the eight mask characters and the closing quote, which now sits right
                // after the mask.
                pos += std::strlen(kMask) + 1;
            } else {
                pos = valueEnd + 1;
            }
        }
    }
}

// Routes one received message by its operation, and always returns 0, even for an unknown
// operation, which is only dropped. Both messages are reset afterwards, so the next read and reply
// start empty.
int DeviceThreadInfo::DispatchMessage()
{
    const uint32_t op = qrv_user_msg_get_op(inMsg);
    const uint32_t cmd = qrv_user_msg_get_cmd(inMsg);
    if (cmd == QRV_USER_MSG_CMD_STATUS)
        KA_LOG_VERBOSE("Device thread %d handle msg get:status.\r\n", m_slot);
    else
        KA_LOG_DEBUG("Device thread %d handle msg %s:%s. bodylen %d xml %d\r\n", m_slot, qrv_user_msg_op_name(op),
                     qrv_user_msg_cmd_name(cmd), static_cast<int>(inMsg->body_len), static_cast<int>(inMsg->is_xml));
    // The certificate-less console is served only its own four requests.
    const bool console = m_isLocal && m_noCert;
    switch (op) {
    case QRV_USER_MSG_OP_GET: DispatchGet(console); break;
    case QRV_USER_MSG_OP_SET: DispatchSet(console); break;
    case QRV_USER_MSG_OP_CLEAR: DispatchClear(console); break;
    case QRV_USER_MSG_OP_POST: DispatchPost(console); break;
    default: break;
    }
    qrv_user_msg_reset(inMsg);
    qrv_user_msg_reset(outMsg);
    return 0;
}

void DeviceThreadInfo::DispatchGet(bool console)
{
    const uint32_t cmd = qrv_user_msg_get_cmd(inMsg);
    // The console's other get requests are logged and dropped before any handler runs.
    if (console && cmd != QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS) {
        KA_LOG_ERROR("Device thread %d recv invalid cmd %d for GET op.\r\n", m_slot, static_cast<int>(cmd));
        return;
    }
    switch (cmd) {
    case QRV_USER_MSG_CMD_STATUS: m_link->ReplyStatus(this); break;
    case QRV_USER_MSG_CMD_CONFIG: ReplyConfig(); break;
    case QRV_USER_MSG_CMD_DOMAIN: ReplyDomain(); break;
    case QRV_USER_MSG_CMD_GROUP:
    case QRV_USER_MSG_CMD_GROUP_USERS: ReplyGroup(cmd); break;
    case QRV_USER_MSG_CMD_LDAP_SEARCH: ReplyLdapSearch(); break;
    case QRV_USER_MSG_CMD_USER_IP:
        // A body lists the addresses to look up; an empty body asks for the whole table through a
        // pool job.
        if (inMsg->body_len != 0)
            HandleQueryUserIp();
        else
            HandleGetAll();
        break;
    case QRV_USER_MSG_CMD_NTLM:
        // Only a raw (non-XML) body is relayed, and only a relay result of 0 sends a reply. An XML
        // NTLM request gets none.
        if (!inMsg->is_xml && m_link->Host().NtlmRelay(inMsg, outMsg, m_slot) == 0) {
            const int sent = SendOutMessage();
            if (sent != 0)
                KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, sent);
        }
        break;
    case QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS: ReplyDomainControllers(); break;
    case QRV_USER_MSG_CMD_BLOOMFILTER: ReplyBloomFilter(); break;
    default: KA_LOG_ERROR("Device thread %d recv invalid cmd %d for GET op.\r\n", m_slot, static_cast<int>(cmd)); break;
    }
}

void DeviceThreadInfo::DispatchSet(bool console)
{
    const uint32_t cmd = qrv_user_msg_get_cmd(inMsg);
    // Set group_query and set debug are refused from the console; an unknown command is logged.
    if (!console && cmd == QRV_USER_MSG_CMD_GROUP_QUERY)
        m_link->Host().GroupQuerySet(inMsg, m_slot);
    else if (!console && cmd == QRV_USER_MSG_CMD_DEBUG)
        SetDebug();
    else
        KA_LOG_ERROR("Device thread %d recv invalid cmd %d for SET op.\r\n", m_slot, static_cast<int>(cmd));
}

void DeviceThreadInfo::DispatchClear(bool console)
{
    const uint32_t cmd = qrv_user_msg_get_cmd(inMsg);
    if (!console && cmd == QRV_USER_MSG_CMD_GROUP_QUERY)
        m_link->Host().GroupQueryClear(inMsg, m_slot);
    else if (cmd == QRV_USER_MSG_CMD_USER_IP)
        ClearUserIp();
    else if (cmd == QRV_USER_MSG_CMD_DEBUG_LOG) {
        if (g_pKaLog != nullptr)
            g_pKaLog->RotateLogFile();
    } else
        KA_LOG_ERROR("Device thread %d recv invalid cmd %d for CLEAR op.\r\n", m_slot, static_cast<int>(cmd));
}

void DeviceThreadInfo::DispatchPost(bool console)
{
    const uint32_t cmd = qrv_user_msg_get_cmd(inMsg);
    // The console's event-log posts pass only with the type "config change"; firewalls may post
    // any type.
    if (cmd == QRV_USER_MSG_CMD_EVENT_LOG && (!console || PostsConfigChange(inMsg)))
        PostEventLog();
    else
        KA_LOG_ERROR("Device thread %d recv invalid cmd %d for POST op.\r\n", m_slot, static_cast<int>(cmd));
}

// Builds and sends the status reply: status 0, the agent version, the current time, an empty
// "servers" element, one entry per running group query, and the credential filter without its
// body. Returns -1 on any build or send failure. Before params is attached it belongs to nothing
// and is destroyed here on failure; later failures leave it attached to the reply.
int CDevLink::ReplyStatus(DeviceThreadInfo* tInfo)
{
    const int filter = RequestedFilter(tInfo->inMsg, tInfo->m_slot, "status");
    qrv_user_msg* out = tInfo->outMsg;
    BeginReply(out, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_STATUS, 1, 0);
    qrv_obj* params = NewParams(tInfo->alloc);
    if (params == nullptr || !qrv_obj_add_tag_value(params, "status", "0") ||
        !qrv_obj_add_tag_value(params, "message", DEV_AGENT_VERSION) ||
        !qrv_obj_add_tag_value(params, "now", NowText().c_str())) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", tInfo->m_slot);
        if (params != nullptr)
            qrv_obj_destruct(params);
        return -1;
    }
    qrv_user_msg_set_parameters_obj(out, params);
    if (qrv_obj_add_tag(params, "servers") == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to add server obj.\r\n", tInfo->m_slot);
        return -1;
    }
    qrv_obj* queries = qrv_obj_add_tag(params, "group_queries");
    if (queries == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to add group queries obj.\r\n", tInfo->m_slot);
        return -1;
    }
    std::vector<KaGroupQueryInfo> list;
    m_host->GetGroupQueries(list);
    // State 1 to 3 name a state; any other value, such as 0 or 7, is reported as "UNKNOWN".
    static const char* const kStates[] = {"UNKNOWN", "IDLE", "ACTING", "ERROR"};
    for (const KaGroupQueryInfo& q : list) {
        // If an entry cannot be added, the list is cut there but the reply is still sent.
        qrv_obj* entry = qrv_obj_add_tag(queries, "entry");
        if (entry == nullptr)
            break;
        qrv_obj_add_tag_value(entry, "query_id", q.m_id.c_str());
        qrv_obj_add_tag_value(entry, "name", q.m_name.c_str());
        qrv_obj_add_tag_value(entry, "status", q.m_state >= 1 && q.m_state <= 3 ? kStates[q.m_state] : kStates[0]);
        qrv_obj_add_tag_value(entry, "message", q.m_message.c_str());
        qrv_obj_add_tag_value(entry, "result_digest", q.m_resultDigest.c_str());
        qrv_obj_add_tag_value(entry, "last_start_ts", std::to_string(q.m_lastStart).c_str());
        qrv_obj_add_tag_value(entry, "last_finish_ts", std::to_string(q.m_lastFinish).c_str());
    }
    KA_LOG_VERBOSE("Device thread %d sending status with %d group query.\r\n", tInfo->m_slot,
                   static_cast<int>(list.size()));
    KaCredFilterInfo info;
    // No Base64 is asked for, since the status reply carries only the count and digest.
    m_host->GetCredFilter(filter, false, info);
    if (!AddCredentials(params, info, filter, false)) {
        KA_LOG_ERROR("Device thread %d failed to add credential status obj.\r\n", tInfo->m_slot);
        return -1;
    }
    if (tInfo->SendOutMessage() != 0) {
        KA_LOG_ERROR("Device thread %d failed to send status with %d group query.\r\n", tInfo->m_slot,
                     static_cast<int>(list.size()));
        return -1;
    }
    return 0;
}

void DeviceThreadInfo::ReplyBloomFilter()
{
    // Builds a reply like the status one, but with the Base64 filter in "body" elements and no
    // server or group-query list.
    const int filter = RequestedFilter(inMsg, m_slot, "GetBF");
    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_BLOOMFILTER, 1, 0);
    qrv_obj* params = NewParams(alloc);
    if (params == nullptr || !qrv_obj_add_tag_value(params, "status", "0") ||
        !qrv_obj_add_tag_value(params, "message", DEV_AGENT_VERSION) ||
        !qrv_obj_add_tag_value(params, "now", NowText().c_str())) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", m_slot);
        if (params != nullptr)
            qrv_obj_destruct(params);
        return;
    }
    qrv_user_msg_set_parameters_obj(outMsg, params);
    KaCredFilterInfo info;
    m_link->Host().GetCredFilter(filter, true, info);
    // The log's version is the filter index plus one: filter 0 logs version 1.
    KA_LOG_DEBUG("Device thread %d going to send BloomFilter msg with version %d, Cnt %u, B64 Size %u, Digest %s.\r\n",
                 m_slot, filter + 1, info.m_users, static_cast<unsigned>(info.m_base64.size()), info.m_md5.c_str());
    if (!AddCredentials(params, info, filter, true)) {
        KA_LOG_ERROR("Device thread %d failed to add credential status obj.\r\n", m_slot);
        return;
    }
    const int rc = SendOutMessage();
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to reply get BloomFilter msg. error %d\r\n", m_slot, rc);
    else if (!info.m_md5.empty() && info.m_users != 0)
        KA_LOG_DEBUG("Device thread %d replied get BloomFilter msg with BF %s.\r\n", m_slot, info.m_md5.c_str());
    else
        KA_LOG_WARN("Device thread %d replied get BloomFilter msg with no BF.\r\n", m_slot);
}

// Sends a text reply: OS name, product and protocol versions, the agent configuration file with
// secrets masked (or a line saying why it is missing), then the ignore-user lists.
void DeviceThreadInfo::ReplyConfig()
{
    std::string text;
    char os[OS_PRODUCT_NAME_SIZE] = {};
    // A failed OS lookup is logged and the line is sent with whatever os holds, empty from the
    // zeroing.
    if (GetOsProductName(os) != 0)
        KA_LOG_ERROR("Get OS String failed with error %d\n\r\n", static_cast<int>(kestrin::GetLastError()));
    text += "OS: " + std::string(os) + "\n";
    text += std::string("Product Version: ") + DEV_AGENT_VERSION + "\n";
    text += "Protocol Version: " + std::to_string(kProtocolVersion) + "\n\n";
    text += "Agent Config:\n";
    std::string dir;
    if (kestrin::GetInstallDir(dir) != 0) {
        text += "Unable to get Install Path.\n";
    } else {
        const std::string path = kestrin::PathJoin(dir, "KestrinAgentConfig.xml");
        std::string file;
        const int rc = kestrin::ReadWholeFile(path, file);
        if (rc != 0) {
            const uint32_t err = kestrin::GetLastError();
            // A missing file or folder gets a readable line; any other read error gets its code.
            if (err == kestrin::ERROR_FILE_NOT_FOUND || err == kestrin::ERROR_PATH_NOT_FOUND) {
                text += "Cannot find config file " + path + "\n";
            } else {
                text += "Read config file failed with error " + std::to_string(err) + "!\n";
            }
        } else if (file.empty()) {
            text += "Config file size is 0.\n";
        } else {
            kestrin::CMarkup xml;
            // The file goes into the reply only when it parses as XML. An unparsable file is left
            // out, so a secret it holds is never sent unmasked.
            if (!xml.SetDoc(file)) {
                text += "Set xml data failed!\n";
            } else {
                // Masking works on the text itself; the parsed document is used only as the check.
                MaskConfigSecrets(file);
                text += file;
            }
        }
    }
    text += "Ignore Users:\n";
    std::string ignore;
    m_link->Host().GetIgnoreUserText(ignore);
    text += ignore;

    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_CONFIG, 1, 0);
    // The body borrows the local string, and body_len counts its NUL. The reset after sending
    // drops the pointer before text is destroyed.
    outMsg->body = const_cast<char*>(text.c_str());
    outMsg->body_len = static_cast<uint32_t>(text.size() + 1);
    const int rc = SendOutMessage();
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
    qrv_user_msg_reset(outMsg);
}

void DeviceThreadInfo::ReplyDomain()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    m_link->Host().GetDomainPairs(pairs);
    WriteDomains(pairs, true);
}

void DeviceThreadInfo::WriteDomainItem(const CStrPairUpdate* pair)
{
    // A pushed domain pair goes through the same writer as the full reply; isReply only chooses
    // whether the count is logged.
    WriteDomains({{pair->m_first, pair->m_second}}, false);
}

void DeviceThreadInfo::WriteDomains(const std::vector<std::pair<std::string, std::string>>& pairs, bool isReply)
{
    // Status starts at 1 and drops to 0 when the document cannot be built. The message is still
    // sent, then without entries.
    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_DOMAIN, 1, 1);
    qrv_objdb* db = qrv_objdb_construct(alloc, "domains", 0, QRV_USER_MSG_DB_BUCKETS);
    qrv_obj* root = db != nullptr ? qrv_objdb_get_root_obj(db) : nullptr;
    if (db == nullptr) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_construct() failed for domain reply\r\n", m_slot);
        qrv_user_msg_set_status(outMsg, 0);
    } else if (root == nullptr) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_get_root_obj() failed for domain reply\r\n", m_slot);
        qrv_user_msg_set_status(outMsg, 0);
    } else {
        for (const auto& [dns, netbios] : pairs) {
            qrv_obj* entry = qrv_obj_add_tag(root, "entry");
            if (entry == nullptr)
                break;
            qrv_obj_add_tag_value(entry, "dns", dns.c_str());
            qrv_obj_add_tag_value(entry, "netbios", netbios.c_str());
        }
        if (isReply)
            KA_LOG_DEBUG("Device thread %d sending %d domains\r\n", m_slot, static_cast<int>(pairs.size()));
        qrv_user_msg_bodydb_to_body(outMsg, db);
    }
    const int rc = SendOutMessage();
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
    // The message is reset before the document it was built from is destroyed.
    qrv_user_msg_reset(outMsg);
    if (db != nullptr)
        qrv_objdb_destruct(db);
}

void DeviceThreadInfo::ReplyDomainControllers()
{
    struct Record {
        int type;
        std::string name;
        std::string address;
        bool ipv6;
    };
    std::vector<Record> records;
    // Without configuration the lookup runs for an empty domain name.
    const std::string domain = g_pCfg != nullptr ? g_pCfg->m_general.m_strDnsDomain : std::string();
    IDcDiscovery& discovery = GetDcDiscovery();
    std::vector<KaDcAddress> dcs;
    discovery.EnumerateDomainControllers(domain, dcs);
    for (const KaDcAddress& dc : dcs) {
        // IPv6 link-local addresses (containing "fe80::") are left out of the reply.
        if (dc.m_ipv6 && dc.m_address.find("fe80::") != std::string::npos)
            continue;
        records.push_back({1, dc.m_host, dc.m_address, dc.m_ipv6});
        LogEventDiscoverDC(dc.m_host.c_str(), dc.m_address.c_str());
    }
    KA_LOG_INFO("Auto discover found %d domain controllers\r\n", static_cast<int>(records.size()));
    const size_t before = records.size();
    const std::string srvName = "_autodiscover._tcp." + domain;
    std::vector<std::string> targets;
    const int rc = discovery.QuerySrv(srvName, targets);
    // Result 1 means no SRV record and adds no servers. Any other nonzero result is logged, but
    // whatever targets came back are still listed.
    if (rc == 1) {
        KA_LOG_INFO("No DNS SRV record for %s.\r\n", srvName.c_str());
    } else {
        if (rc != 0)
            KA_LOG_ERROR("Failed to query the SRV record for %s. error is %d\r\n", srvName.c_str(), rc);
        for (const std::string& host : targets) {
            // An SRV target has only a host name, so it is sent as both the name and the address,
            // as type 2.
            records.push_back({2, host, host, false});
            LogEventDiscoverDC(host.c_str(), host.c_str());
        }
        KA_LOG_INFO("Auto discover found %d exchange servers\r\n", static_cast<int>(records.size() - before));
    }
    // With no controller or server found, no reply is sent at all.
    if (records.empty())
        return;
    qrv_objdb* db = qrv_objdb_construct(alloc, "domain_controllers", 0, QRV_USER_MSG_DB_BUCKETS);
    if (db == nullptr) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_construct() failed for DC discovery\r\n", m_slot);
        return;
    }
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    if (root == nullptr) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_get_root_obj() failed for DC discovery\r\n", m_slot);
        qrv_objdb_destruct(db);
        return;
    }
    for (const Record& r : records) {
        qrv_obj* entry = qrv_obj_add_tag(root, "entry");
        if (entry == nullptr)
            break;
        qrv_obj_add_tag_value(entry, "name", r.name.c_str());
        qrv_obj_add_tag_value(entry, "type", kestrin::ServerTypeToName(r.type));
        qrv_obj_add_tag_value(entry, "ip", r.address.c_str());
        qrv_obj_add_tag_value(entry, "v6", r.ipv6 ? "1" : "0");
    }
    KA_LOG_DEBUG("Device thread %d sending %d servers\r\n", m_slot, static_cast<int>(records.size()));
    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS, 1, 1);
    qrv_user_msg_bodydb_to_body(outMsg, db);
    const int sent = SendOutMessage();
    if (sent != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, sent);
    qrv_objdb_destruct(db);
}

void DeviceThreadInfo::ReplyGroup(uint32_t cmd)
{
    // Status starts at 0; the host's group-query code fills in the rest of the reply.
    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, cmd, 0, 1);
    void* hold = m_link->Host().GroupQueryGet(cmd, inMsg, outMsg, m_slot);
    const int rc = SendOutMessage();
    // The hold is given back only after the send, since the reply may use what it keeps. It is
    // released whether the send worked or not, and a null hold is passed on too.
    m_link->Host().ReleaseGroupQuery(hold);
    if (rc != 0) {
        if (cmd == QRV_USER_MSG_CMD_GROUP)
            KA_LOG_ERROR("Device thread %d failed to reply get groups msg. error %d\r\n", m_slot, rc);
        else
            KA_LOG_ERROR("Device thread %d failed to reply get group users msg. error %d\r\n", m_slot, rc);
    }
}

void DeviceThreadInfo::ReplyLdapSearch()
{
    BeginReply(outMsg, QRV_USER_MSG_OP_REPLY, QRV_USER_MSG_CMD_LDAP_SEARCH, 0, 1);
    // The connection's stop event lets a long search end when the connection stops. A nonzero
    // result sends nothing.
    const int rc = m_link->Host().LdapProxySearch(inMsg, outMsg, m_slot, evStop.get());
    if (rc != 0) {
        KA_LOG_ERROR("Device thread %d failed to do ldap proxy search. error %d\r\n", m_slot, rc);
        return;
    }
    const int sent = SendOutMessage();
    if (sent != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, sent);
}

void DeviceThreadInfo::SetDebug()
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(inMsg);
    if (params == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to get param obj for set debug\r\n", m_slot);
        return;
    }
    qrv_obj* debug = qrv_obj_find_tag(params, "debug_log");
    if (debug == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to get query obj for set debug\r\n", m_slot);
        return;
    }
    qrv_obj* level = qrv_obj_find_tag(debug, "debug_level");
    // A level without text keeps the current level.
    if (level != nullptr && qrv_obj_get_value(level) != nullptr)
        SetLogLevelByName(qrv_obj_get_value(level));
    // The resulting level is always sent, whether or not the request changed it.
    m_link->SendDebugLevel(g_debugLevel.load());
    qrv_obj* receive = qrv_obj_find_tag(debug, "receive_log");
    const char* receiveText = receive != nullptr ? qrv_obj_get_value(receive) : nullptr;
    // receive_log missing, or exactly "yes", turns log receiving on; any other value, or an
    // element without a value, turns it off.
    m_receiveLog = receive == nullptr || (receiveText != nullptr && std::strcmp(receiveText, "yes") == 0) ? 1 : 0;
    // Only a request with start_time also uploads the log file.
    if (qrv_obj_find_tag(debug, "start_time") == nullptr)
        return;

    std::string dir;
    kestrin::GetInstallDir(dir);
    std::string file;
    if (kestrin::ReadWholeFile(kestrin::PathJoin(dir, "KaDebug.log"), file) != 0) {
        KA_LOG_ERROR("Device thread %d failed to load log file. error %d\r\n", m_slot,
                     static_cast<int>(kestrin::GetLastError()));
        return;
    }
    // The peer's codec takes at most 32 MiB of body (with its NUL): send the newest part.
    if (file.size() + 1 > QRV_USER_MSG_MAX_LEN)
        file.erase(0, file.size() + 1 - QRV_USER_MSG_MAX_LEN);
    // An oversized log keeps its newest bytes, so size plus NUL equals the limit: with a 32 MiB
    // limit, a 40 MiB file loses its first 8 MiB plus one byte.
    BeginReply(outMsg, QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_DEBUG, 1, 0);
    // The body borrows the local string; the reset after sending drops the pointer before the
    // string goes away.
    outMsg->body = file.data();
    outMsg->body_len = static_cast<uint32_t>(file.size() + 1);
    const int rc = SendOutMessage();
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
    qrv_user_msg_reset(outMsg);
}

void DeviceThreadInfo::ClearUserIp()
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(inMsg);
    if (params == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to get param obj.\r\n", m_slot);
        return;
    }
    qrv_obj_iter* it = qrv_obj_iter_construct(params);
    if (it == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to contruct iterator.\r\n", m_slot);
        return;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    qrv_obj* child = nullptr;
    while (qrv_obj_iter_find(it, "entry", &child) == 0 && child != nullptr) {
        const char* ip = qrv_obj_get_attr(child, "ip");
        const char* name = qrv_obj_get_attr(child, "primary_user_name");
        // An empty or missing primary_user_name falls back to the "user" attribute.
        if (name == nullptr || *name == '\0')
            name = qrv_obj_get_attr(child, "user");
        // Entries missing the address or both names are skipped.
        if (ip != nullptr && name != nullptr)
            entries.emplace_back(ip, name);
    }
    qrv_obj_iter_destruct(it);
    KA_LOG_INFO("Clearing %d user ip mappings.\r\n", static_cast<int>(entries.size()));
    // Deletions run after the iterator is gone, one host call per collected entry.
    for (const auto& [ip, name] : entries)
        m_link->Host().DeleteMapping(ip.c_str(), name.c_str());
}

void DeviceThreadInfo::PostEventLog()
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(inMsg);
    if (params == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to get param obj.\r\n", m_slot);
        return;
    }
    qrv_obj* type = qrv_obj_find_tag(params, "type");
    const char* text = type != nullptr ? qrv_obj_get_value(type) : nullptr;
    // The entry goes into the event-log batches of the console and every firewall: a type
    // that no document can carry is skipped.
    if (text != nullptr && !qrv_xml_text_valid(text)) {
        KA_LOG_DEBUG("Device thread %d event log post skipped: its type is not UTF-8 text XML "
                     "allows\r\n",
                     m_slot);
        return;
    }
    // A missing type or value is posted as empty text.
    LogEventPost(text != nullptr ? text : "");
}

void DeviceThreadInfo::HandleGetAll()
{
    // The connection counts as ready even when a running job makes this request return early.
    m_ready = 1;
    // Nonzero means a job is queued, running or being added (UINT32_MAX), so a second get-all is
    // refused.
    const uint32_t running = m_getAllJob.load();
    if (running != 0) {
        KA_LOG_WARN("Device thread %d recv get-all when job %d still running\r\n", m_slot, static_cast<int>(running));
        return;
    }
    qrv_thread_pool* pool = m_link->Host().GetSvcPool();
    uint32_t id = 0;
    // The id is stored before the job can finish, so the job's clearing always wins.
    m_getAllJob = UINT32_MAX;
    if (pool == nullptr || qrv_kestrin_add_job(pool, this, GetAllJob, &id) != 0) {
        m_getAllJob = 0;
        KA_LOG_ERROR("Device thread %d failed to add job for get-all\r\n", m_slot);
        return;
    }
    uint32_t expected = UINT32_MAX;
    // The exchange stores the id only while the sentinel is still there. If the job already ran
    // and stored 0, the exchange fails and the 0 stays: for example, a job that finishes before
    // its id 42 is stored still leaves 0.
    m_getAllJob.compare_exchange_strong(expected, id);
    // Queued updates wait until the job has handed over the end of its table.
    ++m_tableSends;
    KA_LOG_DEBUG("Device thread %d added job %d for get-all\r\n", m_slot, static_cast<int>(id));
}

namespace {

// Sends one XML API document: post xml_data with its bytes and a NUL.
void SendXmlApiText(DeviceThreadInfo* t, qrv_user_msg* msg, const std::string& path, const std::string& text)
{
    // A document that holds text XML does not allow (one an older agent wrote) would be refused
    // whole by the firewall: it is not sent.
    if (text.size() + 1 > QRV_USER_MSG_MAX_LEN || !qrv_xml_text_valid(text)) {
        // A document over one message's limit, or with text XML does not allow, is logged and
        // skipped.
        KA_LOG_ERROR("Invalid xml file %s.\n\r\n", path.c_str());
        return;
    }
    char err[QRV_OBJ_XML_ERR_SIZE];
    // The document is parsed only to validate it; it is destroyed at once and the raw text is what
    // gets sent.
    qrv_objdb* db = qrv_obj_xml_from_buf(t->alloc, text.c_str(), QRV_USER_MSG_DB_BUCKETS, err);
    if (db == nullptr) {
        KA_LOG_ERROR("Invalid xml file %s.\n\r\n", path.c_str());
        return;
    }
    qrv_objdb_destruct(db);
    BeginReply(msg, QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_XML_DATA, 1, 1);
    // The body borrows the caller's string, and the reset at the end drops the pointer before the
    // string can change.
    msg->body = const_cast<char*>(text.data());
    msg->body_len = static_cast<uint32_t>(text.size() + 1);
    // The message is composed here and written straight to the connection's stream, not to the
    // connection's own outMsg.
    int rc = qrv_user_msg_msgdb_to_msg(msg);
    if (rc != 0) {
        KA_LOG_ERROR("Device thread %d failed to compose msg for xml api data. error %d\r\n", t->m_slot, rc);
    } else if ((rc = t->WriteMsg(msg)) != 0) {
        KA_LOG_ERROR("Device thread %d failed to send dynamic obj. error %d\r\n", t->m_slot, rc);
    }
    qrv_user_msg_reset(msg);
}

bool LoadXmlApiFile(DeviceThreadInfo* t, const std::string& path, std::string& file)
{
    // An empty file counts as a failure; both are logged at INFO and send nothing.
    if (kestrin::ReadWholeFile(path, file) != 0 || file.empty()) {
        KA_LOG_INFO("Device thread %d cannot load file %s. error %d\r\n", t->m_slot, path.c_str(),
                    static_cast<int>(kestrin::GetLastError()));
        return false;
    }
    return true;
}

void SendXmlApiFile(DeviceThreadInfo* t, qrv_user_msg* msg, const std::string& path)
{
    std::string file;
    if (LoadXmlApiFile(t, path, file))
        SendXmlApiText(t, msg, path, file);
}

// Sends "reg_ips-dump.xml": whole when it fits one message, else as several register documents
// of at most kRegIpsDocBytes each (500000 registered addresses make more than one message holds).
void SendRegIpsDump(DeviceThreadInfo* t, qrv_user_msg* msg, const std::string& path)
{
    std::string file;
    if (!LoadXmlApiFile(t, path, file))
        return;
    // A dump that fits one message with its NUL is sent as it is.
    if (file.size() + 1 <= QRV_USER_MSG_MAX_LEN) {
        SendXmlApiText(t, msg, path, file);
        return;
    }
    std::vector<std::string> docs;
    if (!qrv_kestrin_xmlapi_regip_split_dump(file, kRegIpsDocBytes, docs)) {
        KA_LOG_ERROR("Invalid xml file %s.\n\r\n", path.c_str());
        return;
    }
    // The whole dump is freed before sending, so only the split documents stay in memory.
    file.clear();
    file.shrink_to_fit();
    KA_LOG_INFO("Device thread %d sends %s in %u documents\r\n", t->m_slot, path.c_str(),
                static_cast<unsigned>(docs.size()));
    for (std::string& doc : docs) {
        SendXmlApiText(t, msg, path, doc);
        // Each document is freed as soon as it is sent, keeping memory near one document's size.
        std::string().swap(doc);
        // The stop event is checked between documents, so a stopping connection sends no more.
        if (t->IsStopSignalled())
            return;
    }
}

void SendXmlApiFolder(DeviceThreadInfo* t, qrv_user_msg* msg, const std::string& dir)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return;
    int count = 0;
    // increment with an error code does not throw; an error ends the walk.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // A failed is_directory check counts as "not a directory", so the entry is judged by its
        // name.
        if (it->is_directory(ec))
            continue;
        // Every file of these folders is "<name>.xml"; anything else is the temporary file of a
        // write in progress (renamed over its ".xml" file once complete), not to be sent.
        const std::string name = it->path().filename().string();
        // The name must be longer than ".xml" and end in it exactly; a file named just ".xml" is
        // skipped.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
            continue;
        ++count;
        SendXmlApiFile(t, msg, it->path().string());
        if (t->IsStopSignalled()) {
            KA_LOG_INFO("Send all xml api files stopped for device thread %d\r\n", t->m_slot);
            return;
        }
    }
    KA_LOG_INFO("Device thread %d send %d xml api files\r\n", t->m_slot, count);
}

}  // namespace

// Runs on a pool worker. It writes the mapping table first; then, while the XML API server runs,
// it saves the registered addresses and sends the register dump, the dynamic-group files and the
// HIP-report files. Each later step is skipped once the stop event is set. It ends by handing the
// queue back and then clearing the job id.
void DeviceThreadInfo::GetAllJob(void* arg, uint32_t threadId)
{
    auto* t = static_cast<DeviceThreadInfo*>(arg);
    CDevLinkHost& host = t->m_link->Host();
    KA_LOG_DEBUG("Device thread %d proc get-all on thread %d job %d\r\n", t->m_slot, static_cast<int>(threadId),
                 static_cast<int>(t->m_getAllJob.load()));
    host.GetAllUids(t);
    if (host.XmlApiRunning() && !t->IsStopSignalled()) {
        // The job uses its own message, so it never touches the connection thread's inMsg or
        // outMsg.
        qrv_user_msg* msg = qrv_user_msg_construct(t->alloc);
        if (msg == nullptr) {
            KA_LOG_ERROR("Device thread %d failed to alloc msg for get-all.\r\n", t->m_slot);
        } else {
            // The registered addresses are saved before the dump is read, so the dump holds the
            // latest ones.
            host.XmlApiSaveRegisteredIps();
            std::string dir;
            kestrin::GetInstallDir(dir);
            SendRegIpsDump(t, msg, kestrin::PathJoin(dir, "reg_ips-dump.xml"));
            KA_LOG_INFO("Device thread %d send all dynamic object files\r\n", t->m_slot);
            const std::string groups = host.XmlApiDynGroupDir();
            if (!groups.empty() && !t->IsStopSignalled())
                SendXmlApiFolder(t, msg, groups);
            KA_LOG_INFO("Device thread %d send all HIP report files\r\n", t->m_slot);
            const std::string hip = host.XmlApiHipReportDir();
            if (!hip.empty() && !t->IsStopSignalled())
                SendXmlApiFolder(t, msg, hip);
            qrv_user_msg_destruct(msg);
        }
    }
    // The end of the table: the connection takes its queue again. The context lives on until
    // the job id is cleared.
    t->HandOver(std::string());
    t->m_getAllJob = 0;
}

void DeviceThreadInfo::HandleQueryUserIp()
{
    qrv_objdb* db = qrv_user_msg_get_body_db(inMsg);
    // Only an XML body yields a root; any other request is logged and gets no reply.
    qrv_obj* root = db != nullptr && inMsg->is_xml ? qrv_objdb_get_root_obj(db) : nullptr;
    if (root == nullptr) {
        KA_LOG_ERROR("Device thread %d gets ip pending agagin.\r\n", m_slot);
        return;
    }
    qrv_obj_iter* it = qrv_obj_iter_construct(root);
    if (it == nullptr) {
        KA_LOG_ERROR("Device thread %d failed to contruct iterator.\r\n", m_slot);
        return;
    }
    std::vector<std::string> members;
    qrv_obj* child = nullptr;
    // A member without a value is skipped; the rest are looked up in order.
    while (qrv_obj_iter_find(it, "member", &child) == 0 && child != nullptr) {
        const char* text = qrv_obj_get_value(child);
        if (text != nullptr)
            members.emplace_back(text);
    }
    qrv_obj_iter_destruct(it);
    m_link->Host().GetQueryUids(members, this);
}

// Answers every group query as unknown: status 0, the request's id copied over, and an "error"
// parameter. It holds nothing, so the result is always null.
void* CDevLinkHost::GroupQueryGet(uint32_t cmd, qrv_user_msg* request, qrv_user_msg* reply, int slot)
{
    (void)slot;
    // No group mapping: every query id is unknown.
    qrv_user_msg_set_op(reply, QRV_USER_MSG_OP_REPLY);
    qrv_user_msg_set_cmd(reply, cmd);
    qrv_user_msg_set_status(reply, 0);
    qrv_user_msg_set_is_xml(reply, 1);
    const char* id = qrv_user_msg_get_id(request);
    qrv_user_msg_set_id(reply, id);
    qrv_obj* params = qrv_obj_construct(reply->alloc, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
    if (params == nullptr)
        return nullptr;
    // An empty or missing id gives "no query id"; id "q1" gives "cannot find query id q1".
    const std::string error = id == nullptr || *id == '\0' ? std::string("no query id")
                                                           : "cannot find query id " + std::string(id);
    qrv_obj_add_tag_value(params, "error", error.c_str());
    qrv_user_msg_set_parameters_obj(reply, params);
    return nullptr;
}
