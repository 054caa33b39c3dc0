/*
 * Moves an older agent's service out of the way and turns its XML configuration into this agent's
 * configuration file on a first installation. MigrateOldAgent and MigrateOldLdapAgent both run
 * MigrateOne with a table of what differs between them. RemoveOldService stops the older service
 * and takes its folder from the image path; the certificate is copied when the install folder has
 * none; then the matching Migrate*Config reads the older file into a fresh CKaConfig.
 * FinishMigratedConfig clears the logon account and has WriteDefaultConfigFile write the result.
 * The child readers reset the child position around each search, so lookups may come in any order.
 */
#include "KaService/Service/KaMigrate.h"

#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaInstall.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/KaLog.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

using kestrin::CMarkup;

namespace {

// Looked for in both folders; MigrateOne copies it only when the install folder's copy is missing
// or empty.
constexpr char kCertFileName[] = "ca-cert.pem";
// MigrateOldAgentConfig copies this file from the older folder with mode 0644.
constexpr char kIgnoreUserFileName[] = "ignore_user_list.txt";

// How many repeated elements of the older files are taken at most.
constexpr size_t kMaxOldAgentNets = 100;       // config.xml allow-list / ignore-list
// Applies to each address list on its own, so an allow list and an ignore list may each give up to
// 1024 entries.
constexpr size_t kMaxOldLdapAddresses = 1024;  // LdapConfig.xml address lists
constexpr size_t kMaxOldLdapServers = 256;
// Used only when config.xml has no max-dc element; an explicit value, even 0 or a negative one,
// takes its place.
constexpr int kDefaultMaxDc = 10;

// ---- reading the older files: element texts among all children of the current element ----

// The text of the first child of that name; false (text untouched) when there is none.
bool ChildText(CMarkup& xml, const char* name, std::string& text)
{
    // Starts the search at the first child, wherever an earlier lookup left the position; the
    // reset after it lets the next lookup start fresh as well. Only the first match is ever
    // returned.
    xml.ResetChildPos();
    bool found = xml.FindChildElem(name);
    if (found)
        text = xml.GetChildData();
    xml.ResetChildPos();
    return found;
}

// The text of the first child of that name, empty when there is none.
std::string ChildText(CMarkup& xml, const char* name)
{
    std::string text;
    ChildText(xml, name, text);
    return text;
}

bool ChildFlag(CMarkup& xml, const char* name)
{
    // Only the exact text "1" counts; "true", " 1" or a missing element all give false.
    return ChildText(xml, name) == "1";
}

// Calls take(text) for each child of that name, in file order, at most max of them.
template <typename Take>
void EachChildText(CMarkup& xml, const char* name, size_t max, Take take)
{
    xml.ResetChildPos();
    // A max of 0 reads nothing. With three dc-address children and max 2, take runs twice and the
    // third is ignored.
    for (size_t n = 0; n < max && xml.FindChildElem(name); ++n)
        take(xml.GetChildData());
    xml.ResetChildPos();
}

std::string Numbered(const char* format, size_t index)
{
    // Names longer than the buffer are cut by snprintf. With format "allow list %d" and index 3
    // the result is "allow list 3".
    char name[64];
    snprintf(name, sizeof(name), format, static_cast<int>(index));
    return name;
}

// ---- building the new configuration ----

void AddIncExcNet(CKaConfig& cfg, const char* nameFormat, int include, const std::string& address,
                  size_t& index)
{
    // On a failed allocation the entry is skipped before index is advanced, so the numbering stays
    // without gaps.
    std::unique_ptr<kestrin::CConfigIncExcNet> entry(kestrin::CConfigIncExcNet::CreateInstance());
    if (!KA_CHECK(entry))
        return;
    // Post-increment: the first entry of each list gets number 0.
    entry->m_strName = Numbered(nameFormat, index++);
    entry->m_bInclude = include;
    entry->m_strAddress = address;
    cfg.m_incExcNetList.push_back(std::move(entry));
}

void AddAcl(CKaConfig& cfg, const char* nameFormat, const std::string& address, size_t& index)
{
    std::unique_ptr<kestrin::CConfigACL> entry(kestrin::CConfigACL::CreateInstance());
    if (!KA_CHECK(entry))
        return;
    entry->m_strName = Numbered(nameFormat, index++);
    // Each older address becomes an allow rule whose range is that one address, from and to alike.
    entry->m_bAllow = 1;
    entry->m_strFrom = address;
    entry->m_strTo = address;
    cfg.m_aclList.push_back(std::move(entry));
}

// The index is taken by value; the caller advances it. The returned pointer belongs to
// cfg.m_serverList, and since the object lives behind a unique_ptr it stays valid when the vector
// grows.
CConfigServerService* AddServer(CKaConfig& cfg, const char* nameFormat, int type,
                                const std::string& address, size_t index)
{
    std::unique_ptr<CConfigServerService> entry(CConfigServerService::CreateInstance());
    if (!KA_CHECK(entry))
        return nullptr;
    entry->m_strName = Numbered(nameFormat, index);
    entry->m_nType = type;
    entry->m_strAddress = address;
    cfg.m_serverList.push_back(std::move(entry));
    return cfg.m_serverList.back().get();
}

// Loads older folder + file name; 0 with the reader placed on the root element; 1 nothing to
// migrate; else the failure's code (the missing root logged by the caller gives -2 here).
constexpr int kNoRoot = -2;
int LoadOldConfig(const std::string& oldDir, const char* fileName, const char* rootName,
                  CMarkup& xml)
{
    // Passes LoadConfigFile's result through: 1 for a missing or empty file, a negative value for
    // a failed read or parse.
    int rc = LoadConfigFile(kestrin::PathJoin(oldDir, fileName), xml);
    if (rc != 0)
        return rc;
    // On success the reader stands on the root, so callers search its children next.
    return xml.FindElem(rootName) ? 0 : kNoRoot;
}

// The last step of both conversions: no logon account is carried over (the defaults taken
// from the installing user's environment are not written either), then the file is written.
int FinishMigratedConfig(CKaConfig& cfg, const std::string& installDir)
{
    cfg.m_general.m_strUserName.clear();
    cfg.m_general.m_strPassword.clear();
    // The result is WriteDefaultConfigFile's: 0, or the error number of the failed write.
    return WriteDefaultConfigFile(cfg, installDir);
}

void ReadLdapCommonSettings(CMarkup& xml, CKaConfig& cfg)
{
    kestrin::CConfigGeneral& general = cfg.m_general;
    // A missing element leaves the field at its default.
    ChildText(xml, "listening-port", general.m_strListeningPort);

    // The timeout is switched off first and turned on only when entry-timeout exists with its
    // enabled flag at 1; the timeout attribute is then copied even if it is empty.
    general.m_bTimeoutEnabled = 0;
    if (kestrin::XmlEnterChild(xml, "entry-timeout")) {
        if (kestrin::XmlFlagEquals1(xml, "enabled")) {
            general.m_bTimeoutEnabled = 1;
            general.m_strEntryTimeout = xml.GetAttrib("timeout");
        }
        kestrin::XmlLeaveElem(xml);
    }

    // The address lists are read only when ip-acl-enabled is "1". Allow and ignore lists are
    // numbered separately: two allow addresses and one ignore address give "allow list 0", "allow
    // list 1" and "ignore list 0".
    if (ChildFlag(xml, "ip-acl-enabled")) {
        size_t allowIndex = 0, ignoreIndex = 0;
        if (kestrin::XmlEnterChild(xml, "allow-address-list")) {
            EachChildText(xml, "address", kMaxOldLdapAddresses, [&](const std::string& text) {
                AddIncExcNet(cfg, "allow list %d", 1, text, allowIndex);
            });
            kestrin::XmlLeaveElem(xml);
        }
        if (kestrin::XmlEnterChild(xml, "ignore-address-list")) {
            EachChildText(xml, "address", kMaxOldLdapAddresses, [&](const std::string& text) {
                AddIncExcNet(cfg, "ignore list %d", 0, text, ignoreIndex);
            });
            kestrin::XmlLeaveElem(xml);
        }
    }

    // The element is left whether or not its flag was 1; the ACL entries are added only when it
    // was.
    if (kestrin::XmlEnterChild(xml, "allow-acl")) {
        if (kestrin::XmlFlagEquals1(xml, "enabled")) {
            size_t index = 0;
            EachChildText(xml, "ip-address", kMaxOldLdapAddresses, [&](const std::string& text) {
                AddAcl(cfg, "access control list %d", text, index);
            });
        }
        kestrin::XmlLeaveElem(xml);
    }
}

// The search settings of the first eDirectory server; the reader stands in its element.
void ReadFirstLdapServer(CMarkup& xml, kestrin::CConfigGeneral& general)
{
    std::string text;
    // A present bind-use-ssl sets the flag either way; bind-port-636 can then only turn it on, so
    // "1" there wins over a "0" here.
    if (ChildText(xml, "bind-use-ssl", text))
        general.m_bUseSsl = text == "1" ? 1 : 0;
    if (ChildFlag(xml, "bind-port-636"))
        general.m_bUseSsl = 1;
    ChildText(xml, "search-base", general.m_strBaseDn);
    ChildText(xml, "bind-dn", general.m_strBindDn);
    ChildText(xml, "bind-password", general.m_strBindPassword);
    ChildText(xml, "domain-name", general.m_strDomainPrefix);
    ChildText(xml, "search-interval", general.m_strEdirInterval);
    ChildText(xml, "search-filter", general.m_strSearchFilter);
    ChildText(xml, "login-name-attribute-name", general.m_strLoginNameAttr);
    ChildText(xml, "login-address-attribute-name", general.m_strLoginAddressAttr);
    ChildText(xml, "login-time-attribute-name", general.m_strLoginTimeAttr);
    // Set on every call: a missing element gives 0, not the default.
    general.m_bVerifyCertificate = ChildFlag(xml, "verify-server-certificate") ? 1 : 0;
}

void ReadLdapEdirSettings(CMarkup& xml, CKaConfig& cfg)
{
    // Each ldap-server, up to 256, becomes an eDirectory server named by its position. IntoElem
    // makes ChildText search that server's children, and OutOfElem returns so that FindChildElem
    // moves on to the next sibling.
    xml.ResetChildPos();
    for (size_t n = 0; n < kMaxOldLdapServers && xml.FindChildElem("ldap-server"); ++n) {
        xml.IntoElem();
        CConfigServerService* server = AddServer(cfg, "edirectory server %d",
                                                 kestrin::SERVER_TYPE_EDIRECTORY,
                                                 ChildText(xml, "server"), n);
        // Null only when allocation failed; the port is then dropped, but the first server's
        // settings are still read.
        if (server != nullptr)
            server->m_strPort = ChildText(xml, "bind-port");
        if (n == 0)
            ReadFirstLdapServer(xml, cfg.m_general);
        xml.OutOfElem();
    }
    xml.ResetChildPos();
}

void ReadLdapOpenLdapSettings(CMarkup& xml, CKaConfig& cfg)
{
    cfg.m_general.m_bXmlApiEnabled = ChildFlag(xml, "api-enabled") ? 1 : 0;
    ChildText(xml, "listening-port", cfg.m_general.m_strXmlApiPort);
    // These entries share m_aclList with the allow-acl ones. Their numbering starts again at 0
    // under a different name, so the names stay distinct.
    if (ChildFlag(xml, "allow-list-enabled")) {
        size_t index = 0;
        EachChildText(xml, "ip-address", kMaxOldLdapAddresses, [&](const std::string& text) {
            AddAcl(cfg, "XML API allow list %d", text, index);
        });
    }
}

// Copies a file over another through a temporary file and a rename, with the given mode.
// 0, or -1 with the last error set.
int CopyFileReplacing(const std::string& from, const std::string& to, unsigned mode)
{
    std::string bytes;
    // The whole source is held in memory; a missing or unreadable source returns -1 before the
    // target is touched.
    if (kestrin::ReadWholeFile(from, bytes) != 0)
        return -1;
    return kestrin::ReplaceFile(to, bytes.data(), bytes.size(), mode);
}

// What differs between the two older agents' migrations.
struct OldAgent {
    const char* serviceName;
    // The LDAP agent's service is deleted. The user agent's service stays installed but is set to
    // manual start.
    int deleteService;  // 1 delete the service, 0 set it to manual start
    const char* stopFailedFormat;
    const char* migrateFormat;
    const char* configFailedFormat;
    int (*migrateConfig)(const std::string& oldDir, const std::string& installDir);
};

const OldAgent kOldUserAgent = {
    "QrvAgentService", 0, "Failed to stop QRV agent service %d\r\n",
    "Migrate QRV agent from %s to %s\r\n", "Failed to migrate QRV agent config with error %x\r\n",
    MigrateOldAgentConfig,
};
const OldAgent kOldLdapAgent = {
    "QrvLaService", 1, "Failed to stop LDAP agent service %d\r\n",
    "Migrate LDAP agent from %s to %s\r\n", "Failed to migrate LDAP agent config with error %x\r\n",
    MigrateOldLdapAgentConfig,
};

// Every step logs its own failure and the next step runs anyway; the older folder is only read.
int MigrateOne(const OldAgent& agent, const std::string& installDir)
{
    std::string oldDir;
    // oldDir is filled before the stop is tried, so it is usable even when a later step fails; it
    // stays empty only when the service cannot be opened or queried, or its path has no "/".
    int rc = RemoveOldService(agent.serviceName, agent.deleteService, oldDir);
    if (rc != 0)
        KA_LOG_ERROR(agent.stopFailedFormat, rc);
    KA_LOG_INFO(agent.migrateFormat, oldDir.c_str(), installDir.c_str());

    // An existing empty certificate file counts as missing and is replaced. The file holds the
    // server's private key: the copy is readable by the owner only.
    const std::string cert = kestrin::PathJoin(installDir, kCertFileName);
    // A missing file also reports size 0, so missing and empty are handled alike.
    if (GetFileSizeByName(cert) == 0) {
        // Without an older folder no copy is tried, and the error is logged as path not found.
        if (!oldDir.empty() &&
            CopyFileReplacing(kestrin::PathJoin(oldDir, kCertFileName), cert, 0600) == 0)
            KA_LOG_INFO("Copy certificate file to new path\r\n");
        else
            KA_LOG_ERROR("Failed to copy certificate file with error %d.\r\n",
                         static_cast<int>(oldDir.empty() ? kestrin::ERROR_PATH_NOT_FOUND
                                                         : kestrin::GetLastError()));
    } else {
        KA_LOG_INFO("Certificate exists in new path already\r\n");
    }

    // On a first installation the LDAP agent is migrated first. The user agent's migration then
    // finds the file already written and skips its own.
    if (GetFileSizeByName(kestrin::PathJoin(installDir, kConfigFileName)) == 0) {
        // Without the older folder there is nothing to read; a relative "" would read the
        // current folder instead.
        rc = oldDir.empty() ? 0 : agent.migrateConfig(oldDir, installDir);
        if (rc != 0)
            KA_LOG_ERROR(agent.configFailedFormat, rc);
    } else {
        KA_LOG_INFO("Config file exists in new path already\r\n");
    }
    // 0 whatever failed; failures show only in the log.
    return 0;
}

}  // namespace

int RemoveOldService(const std::string& name, int deleteService, std::string& oldDir)
{
    if (kestrin::OpenService(name) != 0) {
        KA_LOG_ERROR("OpenService failed (%d)\r\n", static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    kestrin::ServiceConfig config;
    if (kestrin::QueryServiceConfig(name, config) != 0) {
        KA_LOG_ERROR("QueryServiceConfig failed (%d)\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    // The program's folder: the image path (without its quotes) up to its last "/".
    std::string program = config.imagePath;
    if (!program.empty() && program[0] == '"') {
        size_t close = program.find('"', 1);
        program = program.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    size_t slash = program.rfind('/');
    oldDir = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);

    kestrin::SERVICE_STATUS status;
    // A service that is not running is no error; the deletion or the change to manual start still
    // follows.
    if (kestrin::ControlService(name, kestrin::SERVICE_CONTROL_STOP, status) != 0) {
        uint32_t err = kestrin::GetLastError();
        if (err != kestrin::ERROR_SERVICE_NOT_ACTIVE) {
            KA_LOG_ERROR("Stop service failed with error %d\r\n", static_cast<int>(err));
            return -1;
        }
        KA_LOG_INFO("Service %s is not started\r\n", name.c_str());
    } else {
        int rc = WaitForServiceStop(name);
        // The codes are those of StopAgentService: a failed status query (4) aborts, while a
        // timeout (5) is only logged and removal goes on.
        if (rc == 4) {
            KA_LOG_ERROR("Query service status failed with error %d\r\n",
                         static_cast<int>(kestrin::GetLastError()));
            return -1;
        }
        if (rc == 5)
            KA_LOG_ERROR("Service cannot be stopped after 30 seconds\r\n");
    }

    if (deleteService) {
        if (kestrin::DeleteService(name) != 0) {
            KA_LOG_ERROR("DeleteService failed (%d)\r\n", static_cast<int>(kestrin::GetLastError()));
            return -1;
        }
        return 0;
    }
    // The rest of the queried configuration is written back unchanged.
    config.startType = kestrin::SERVICE_DEMAND_START;
    if (kestrin::ChangeServiceConfig(name, config) != 0) {
        KA_LOG_ERROR("Failed to set service manual start with error %d\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    return 0;
}

int MigrateOldAgent(const std::string& installDir)
{
    return MigrateOne(kOldUserAgent, installDir);
}

int MigrateOldLdapAgent(const std::string& installDir)
{
    return MigrateOne(kOldLdapAgent, installDir);
}

uint64_t GetFileSizeByName(const std::string& path)
{
    std::error_code ec;
    // A missing path, an unreadable path or a directory gives 0, the same as an empty file.
    uint64_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

int LoadConfigFile(const std::string& path, CMarkup& xml)
{
    std::string text;
    if (kestrin::ReadWholeFile(path, text) != 0) {
        uint32_t err = kestrin::GetLastError();
        // Both kinds of "not found" count as nothing to load, not as a failure.
        if (err == kestrin::ERROR_FILE_NOT_FOUND || err == kestrin::ERROR_PATH_NOT_FOUND) {
            KA_LOG_ERROR("Cannot find config file %s\r\n", path.c_str());
            return 1;
        }
        KA_LOG_ERROR("Open file failed with error %d for file %s\r\n", static_cast<int>(err),
                     path.c_str());
        // Negated so that it cannot be mistaken for 1 (nothing to load) or 0.
        return -static_cast<int>(err);
    }
    if (text.empty()) {
        KA_LOG_INFO("Config file size is 0.\r\n");
        return 1;
    }
    // The document is the text up to its first NUL, as the reader takes a C string.
    text.resize(strnlen(text.c_str(), text.size()));
    // A document the reader cannot parse gives -1.
    if (!xml.SetDoc(text)) {
        KA_LOG_ERROR("Set xml data failed!\r\n");
        return -1;
    }
    return 0;
}

int WriteDefaultConfigFile(CKaConfig& cfg, const std::string& installDir)
{
    // Only the general, ACL, server and include/exclude sections are written; the other lists of
    // CKaConfig are left out.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n";
    text += "<general-settings>\r\n";
    cfg.m_general.ToXml(text);
    text += "</general-settings>\r\n<acl-settings>\r\n";
    for (const auto& acl : cfg.m_aclList)
        acl->ToXml(text);
    text += "</acl-settings>\r\n<server-settings>\r\n";
    for (const auto& server : cfg.m_serverList)
        server->ToXml(text);
    text += "</server-settings>\r\n<include-exclude-settings>\r\n";
    for (const auto& net : cfg.m_incExcNetList)
        net->ToXml(text);
    text += "</include-exclude-settings>\r\n</kestrin-agent-config>\r\n";

    // Written beside the target and renamed over it, so an interrupted write never leaves a
    // truncated configuration behind.
    const std::string path = kestrin::PathJoin(installDir, kConfigFileName);
    if (kestrin::ReplaceFile(path, text.data(), text.size()) != 0) {
        uint32_t err = kestrin::GetLastError();
        // Only the low 16 bits go to the log; the full error number is returned.
        KA_LOG_ERROR("Failed to create new config file with error %d! file %s\r\n",
                     static_cast<int>(err & 0xFFFF), path.c_str());
        return static_cast<int>(err);
    }
    return 0;
}

int MigrateOldAgentConfig(const std::string& oldDir, const std::string& installDir)
{
    // Starts from the defaults, so any setting absent from config.xml keeps its default value.
    std::unique_ptr<CKaConfig> cfg(CKaConfig::CreateInstance());
    if (!KA_CHECK(cfg))
        return -1;
    CMarkup xml;
    int rc = LoadOldConfig(oldDir, "config.xml", "System-Information", xml);
    // A missing or empty older file means nothing to migrate and counts as success.
    if (rc == 1)
        return 0;
    if (rc == kNoRoot) {
        KA_LOG_ERROR("Cannot find xml element System-Information!\r\n");
        return -1;
    }
    if (rc != 0)
        return rc;
    kestrin::CConfigGeneral& general = cfg->m_general;

    std::string text;
    // Example: max-dc "3" with five dc-address children gives three servers, "domain controller 0"
    // to "domain controller 2"; "0" or a negative number gives none.
    int maxDc = ChildText(xml, "max-dc", text) ? kestrin::ConfigAtoi(text) : kDefaultMaxDc;
    ChildText(xml, "port", general.m_strListeningPort);
    size_t dcIndex = 0;
    EachChildText(xml, "dc-address", maxDc > 0 ? static_cast<size_t>(maxDc) : 0,
                  [&](const std::string& address) {
                      AddServer(*cfg, "domain controller %d", kestrin::SERVER_TYPE_ACTIVE_DIRECTORY,
                                address, dcIndex++);
                  });
    size_t allowIndex = 0, ignoreIndex = 0;
    EachChildText(xml, "allow-list", kMaxOldAgentNets, [&](const std::string& address) {
        AddIncExcNet(*cfg, "allow list %d", 1, address, allowIndex);
    });
    EachChildText(xml, "ignore-list", kMaxOldAgentNets, [&](const std::string& address) {
        AddIncExcNet(*cfg, "ignore list %d", 0, address, ignoreIndex);
    });

    // The mere presence of disable-probing switches WMI off, whatever its text; otherwise
    // enable-wmi must be "1".
    if (ChildText(xml, "disable-probing", text))
        general.m_bWmiEnabled = 0;
    else
        general.m_bWmiEnabled = ChildFlag(xml, "enable-wmi") ? 1 : 0;
    ChildText(xml, "timer-netbios", general.m_strProbeInterval);
    // Without full expiry the older agent let entries age out only through probing.
    if (!ChildFlag(xml, "enable-full-expire") && general.m_bWmiEnabled == 0)
        general.m_bTimeoutEnabled = 0;
    ChildText(xml, "timeout", general.m_strEntryTimeout);
    ChildText(xml, "timer-security-log", general.m_strSecurityLogInterval);
    ChildText(xml, "timer-sessions-poll", general.m_strSessionInterval);
    // Session polling is always switched on, whatever the older file says.
    general.m_bSessionEnabled = 1;
    // Without the element the default stays.
    if (ChildText(xml, "enable-ip-cache", text))
        general.m_bIpCacheEnabled = text == "1" ? 1 : 0;

    // The older agent's ignore-user list replaces the install folder's; a missing one is fine.
    CopyFileReplacing(kestrin::PathJoin(oldDir, kIgnoreUserFileName),
                      kestrin::PathJoin(installDir, kIgnoreUserFileName), 0644);
    return FinishMigratedConfig(*cfg, installDir);
}

int MigrateOldLdapAgentConfig(const std::string& oldDir, const std::string& installDir)
{
    std::unique_ptr<CKaConfig> cfg(CKaConfig::CreateInstance());
    if (!KA_CHECK(cfg))
        return -1;
    CMarkup xml;
    int rc = LoadOldConfig(oldDir, "LdapConfig.xml", "ldap-agent-config", xml);
    if (rc == 1)
        return 0;
    if (rc == kNoRoot) {
        KA_LOG_ERROR("Cannot find xml element ldap-agent-config!\r\n");
        return -1;
    }
    if (rc != 0)
        return rc;

    // A missing common-settings section still turns the timeout off, as a present one without an
    // enabled timeout would.
    if (kestrin::XmlEnterChild(xml, "common-settings")) {
        ReadLdapCommonSettings(xml, *cfg);
        kestrin::XmlLeaveElem(xml);
    } else {
        KA_LOG_WARN("Cannot find xml element common-settings!\r\n");
        cfg->m_general.m_bTimeoutEnabled = 0;
    }
    // A missing eDirectory section only logs a warning: no servers are added, and the general
    // search settings keep their defaults.
    if (kestrin::XmlEnterChild(xml, "edirectory-settings")) {
        ReadLdapEdirSettings(xml, *cfg);
        kestrin::XmlLeaveElem(xml);
    } else {
        KA_LOG_WARN("Cannot find xml element edirectory-settings!\r\n");
    }
    // A missing OpenLDAP section turns the XML API off and adds no ACL entries for it.
    if (kestrin::XmlEnterChild(xml, "openldap-settings")) {
        ReadLdapOpenLdapSettings(xml, *cfg);
        kestrin::XmlLeaveElem(xml);
    } else {
        KA_LOG_WARN("Cannot find xml element openldap-settings!\r\n");
        cfg->m_general.m_bXmlApiEnabled = 0;
    }
    return FinishMigratedConfig(*cfg, installDir);
}
