// Loading of "KestrinAgentConfig.xml" into the configuration holder.
#include "KaService/Service/KaConfig.h"

#include "KaService/Service/Acl.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "common/config/ConfigFile.h"
#include "common/config/ConfigVMSource.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

using kestrin::CMarkup;
using kestrin::CConfigVMSource;
using kestrin::ServerTypeFromName;
using kestrin::SERVER_TYPE_UNKNOWN;
using kestrin::SERVER_TYPE_SYSLOG;
using kestrin::SERVER_TYPE_ACTIVE_DIRECTORY;
using kestrin::SERVER_TYPE_EXCHANGE;
using kestrin::SERVER_TYPE_EDIRECTORY;
using kestrin::SYSLOG_PARSE_PROFILE_LOGIN;
using kestrin::SYSLOG_PARSE_PROFILE_LOGOUT;

// LoadConfig fails with -1 while this is null, and CheckAcl and FindSyslogServer treat null as no
// configuration.
CKaConfig* g_pCfg = nullptr;

namespace {

// Replaces every occurrence of the two-character escape by the character.
void ReplaceEscape(std::string& text, const char* escape, char with)
{
    size_t pos = 0;
    while ((pos = text.find(escape, pos)) != std::string::npos) {
        text.replace(pos, 2, 1, with);
        // Moves past the one inserted character, so it never becomes part of a later match. For
        // example, "a\sb\s" becomes "a b " in two steps.
        pos += 1;
    }
}

// Drops the holder's reference of a syslog record and frees it when no user remains. A record
// that is still referenced is left allocated: freeing it would leave its user a dangling pointer.
template <typename T>
void DropHolderReference(T* record, const char* stillHeldFormat)
{
    // fetch_sub returns the old count, so remaining is what users still hold after the holder's
    // share. For example, a count of 2 becomes 1, and the record is kept and the remaining count
    // logged.
    int32_t remaining = record->m_refCount.fetch_sub(1) - 1;
    if (remaining <= 0)
        delete record;
    else
        KA_LOG_ERROR(stillHeldFormat, record->m_strName.c_str(), static_cast<int>(remaining));
}

// The defaults a section or entry took for settings the file leaves out or empty, one Info line
// each, naming the owner ("General", "VM source esx1").
void LogTakenDefaults(const std::string& owner, const kestrin::TakenDefaults& taken)
{
    for (const auto& setting : taken)
        KA_LOG_INFO("%s\r\n", kestrin::TakenDefaultText(owner, setting).c_str());
}

}  // namespace

// Null when allocation fails.
CKaConfig* CKaConfig::CreateInstance() { return new (std::nothrow) CKaConfig(); }

CKaConfig::~CKaConfig()
{
    // Servers first: their elements give back the profile references before the profiles are
    // examined.
    for (CConfigSyslogServerService* server : m_syslogServerList)
        DropHolderReference(server, "SyslogServer (%s) still has (%d) references\r\n");
    // The pointers are cleared whether the records were freed or left with their users, so the
    // holder never touches them again.
    m_syslogServerList.clear();
    for (CConfigSyslogProfileService* profile : m_syslogProfileList)
        DropHolderReference(profile, "SyslogProfile (%s) still has (%d) references\r\n");
    m_syslogProfileList.clear();
}

bool SyslogListeningEnabled(const CKaConfig& cfg) { return cfg.m_general.m_bSyslogEnabled != 0; }

void CKaConfig::LoadSyslogProfile(CMarkup& xml, const char* elemName, int bField)
{
    // Each call enters syslog-profiles afresh and leaves it at the end, so the REGEX pass and the
    // FIELD pass each scan all of its children.
    if (!kestrin::XmlEnterChild(xml, "syslog-profiles")) {
        KA_LOG_WARN("Cannot find xml element syslog-profiles!\r\n");
        return;
    }
    // index counts every child found with the element name, including failed allocations and
    // rejected profiles, so those still use up kMaxSyslogProfiles.
    for (size_t index = 0; index < kMaxSyslogProfiles && xml.FindChildElem(elemName); ++index) {
        KA_LOG_DEBUG("LoadSyslogProfile: Found %s entry @ %d\r\n", elemName,
                     static_cast<int>(index));
        CConfigSyslogProfileService* profile = CConfigSyslogProfileService::CreateInstance();
        // A failed allocation skips the element without entering it, and the next FindChildElem
        // moves on to the next one.
        if (!KA_CHECK(profile))
            continue;
        xml.IntoElem();
        profile->FromXml(xml, bField);
        xml.OutOfElem();
        LogTakenDefaults("Syslog profile " + kestrin::LogName(profile->m_strName), profile->m_takenDefaults);
        KA_LOG_DEBUG("LoadSyslogProfile: Found Profile (%s), Type (%s)\r\n",
                     profile->m_strName.c_str(), profile->m_bFieldProfile ? "FIELD" : "REGEX");

        // Only 1 to 3 is accepted. For example, 0 or 4 removes the profile before its expressions
        // are compiled.
        const int32_t perLog = kestrin::ConfigAtoi(profile->m_strAddressPerLog);
        if (perLog > 3 || perLog < 1) {
            KA_LOG_ERROR("LoadSyslogProfile: Syslog Profile (%s) failed has invalid Max Address "
                         "Per Log %s, removing profile!\r\n",
                         profile->m_strName.c_str(), profile->m_strAddressPerLog.c_str());
            delete profile;
            continue;
        }
        // Deleting the profile also frees, through its destructor, any expressions compiled before
        // the one that failed.
        if (CompileSyslogProfileRegex(profile) == 0) {
            KA_LOG_ERROR("LoadSyslogProfile: Syslog Profile (%s) failed regex compilation, "
                         "removing profile!\r\n",
                         profile->m_strName.c_str());
            delete profile;
            continue;
        }
        // The delimiters are stored with real space and tab characters, so a "\s" or "\t" written
        // in the file becomes the character itself.
        ReplaceEscape(profile->m_strUserNameDelimiter, "\\s", ' ');
        ReplaceEscape(profile->m_strUserNameDelimiter, "\\t", '\t');
        ReplaceEscape(profile->m_strAddressDelimiter, "\\t", '\t');
        ReplaceEscape(profile->m_strAddressDelimiter, "\\s", ' ');
        // The list holds the creation count. LoadServers can link only profiles already in this
        // list, so profiles must load before servers.
        m_syslogProfileList.push_back(profile);
    }
    kestrin::XmlLeaveElem(xml);
}

namespace {

// Reads the server-settings entries into the holder; see LoadConfig.
void LoadServers(CKaConfig& cfg, CMarkup& xml, CKaService& svc)
{
    size_t seen = 0;
    // seen counts every entry found, dropped syslog servers included, so those also use up
    // kMaxServers.
    while (seen < CKaConfig::kMaxServers && xml.FindChildElem("server-entry")) {
        ++seen;
        xml.IntoElem();
        const std::string typeName = xml.GetAttrib("type");
        const int type = ServerTypeFromName(typeName);
        if (type != SERVER_TYPE_SYSLOG) {
            // unique_ptr frees the record on every early exit. Ownership passes to m_serverList
            // only at the end of this branch.
            std::unique_ptr<CConfigServerService> server(CConfigServerService::CreateInstance());
            if (server == nullptr) {
                xml.OutOfElem();
                continue;
            }
            // The result is not checked because it is always 0 for a type other than syslog.
            ReadSyslogServerEntry(server.get(), xml);
            xml.OutOfElem();
            if (type == SERVER_TYPE_ACTIVE_DIRECTORY || type == SERVER_TYPE_EXCHANGE) {
                // Exchange servers also enable the Active Directory monitor, and their stored type
                // stays as read.
                svc.m_adEnabled = 1;
            } else {
                // Every other type, a name the table does not know included, is an eDirectory
                // server: older configuration files rely on that.
                if (type == SERVER_TYPE_UNKNOWN)
                    KA_LOG_WARN("Server %s has the unknown type %s and is loaded as an "
                                "eDirectory server.\r\n",
                                server->m_strName.c_str(), typeName.c_str());
                server->m_nType = SERVER_TYPE_EDIRECTORY;
                svc.m_edirEnabled = 1;
            }
            cfg.m_serverList.push_back(std::move(server));
            continue;
        }

        // A raw pointer, since the record is reference counted once it is in m_syslogServerList.
        CConfigSyslogServerService* server = CConfigSyslogServerService::CreateInstance();
        if (server == nullptr) {
            xml.OutOfElem();
            continue;
        }
        int rc = ReadSyslogServerEntry(server, xml);
        xml.OutOfElem();
        // A server whose address does not convert could only ever match a wrong peer.
        if (rc != 0) {
            // Plain delete is enough here because the creation count is still the only one.
            delete server;
            continue;
        }
        // For each name, the first loaded profile with that name is linked. A name with no loaded
        // profile, for example one removed for a bad expression, links nothing and logs nothing.
        for (size_t i = 0; i < server->m_profileNames.size(); ++i) {
            for (CConfigSyslogProfileService* profile : cfg.m_syslogProfileList) {
                if (profile->m_strName == server->m_profileNames[i]) {
                    // Any type text other than exactly "Logout", "Login" included, makes a login
                    // profile.
                    int use = server->m_profileTypes[i] == "Logout"
                                  ? SYSLOG_PARSE_PROFILE_LOGOUT
                                  : SYSLOG_PARSE_PROFILE_LOGIN;
                    // The element constructor takes a count on the profile. When the vector
                    // reallocates, the move constructor carries each count to the new element.
                    server->m_parseProfiles.emplace_back(profile, use);
                    break;
                }
            }
        }
        // Kept when any of its profile names matched a loaded profile.
        if (server->m_parseProfiles.empty()) {
            KA_LOG_WARN("Syslog server %s has no loaded syslog-profile, server skipped.\r\n",
                        server->m_strName.c_str());
            delete server;
            continue;
        }
        KA_LOG_INFO("Discovered Syslog Server (%s)\r\n", server->m_strName.c_str());
        cfg.m_syslogServerList.push_back(server);
    }
}

}  // namespace

int32_t CKaService::LoadConfig()
{
    // The holder must exist before loading; without it nothing is read.
    if (!KA_CHECK(g_pCfg))
        return -1;
    CKaConfig* cfg = g_pCfg;
    const std::string path = kestrin::PathJoin(m_installDir, kConfigFileName);

    std::string text;
    unsigned mode = 0644;
    // Without a file (or with an empty one) every setting keeps its default. A file that is
    // there but cannot be read or parsed ends the start: running on the defaults would admit
    // every peer and listen where the administrator did not ask.
    const int readResult = kestrin::ReadConfigFileText(path, text, &mode);
    // 1 means running on the defaults with no file loaded, 0 means the file was loaded, and -1
    // means it failed.
    if (readResult == KA_FILE_READ_MISSING || readResult == KA_FILE_READ_NONE)
        return 1;
    if (readResult != KA_FILE_READ_OK) {
        KA_LOG_ERROR("Config file %s cannot be read; the service does not start with it.\r\n",
                     path.c_str());
        return -1;
    }

    CMarkup xml;
    if (!xml.SetDoc(text)) {
        KA_LOG_ERROR("Set xml data failed!\r\n");
        KA_LOG_ERROR("Config file %s is not well-formed XML; the service does not start with "
                     "it.\r\n",
                     path.c_str());
        return -1;
    }
    // Every section below is searched as a child of this root element.
    if (!xml.FindElem("kestrin-agent-config")) {
        KA_LOG_ERROR("Cannot find xml element kestrin-agent-config!\r\n");
        return -1;
    }
    // Sums the counts returned by the FromXml calls that are passed 1. A nonzero total makes the
    // file be rewritten at the end.
    int movedPasswords = 0;

    if (kestrin::XmlEnterChild(xml, "general-settings")) {
        movedPasswords += cfg->m_general.FromXml(xml, 1);
        kestrin::XmlLeaveElem(xml);
        LogTakenDefaults("General", cfg->m_general.m_takenDefaults);
    } else {
        KA_LOG_WARN("Cannot find xml element general-settings!\r\n");
    }

    // Without this section the ACL list stays empty, and CheckAcl then admits every peer.
    if (kestrin::XmlEnterChild(xml, "acl-settings")) {
        size_t seen = 0;
        // seen also counts entries whose allocation failed or that were rejected, so the log line
        // compares entries found with entries kept.
        while (seen < CKaConfig::kMaxAclEntries && xml.FindChildElem("acl-entry")) {
            ++seen;
            std::unique_ptr<kestrin::CConfigACL> entry(kestrin::CConfigACL::CreateInstance());
            if (entry == nullptr)
                continue;
            xml.IntoElem();
            entry->FromXml(xml);
            xml.OutOfElem();
            // A rejected entry is logged with ConvertAclRange's code and freed by unique_ptr at
            // the end of the iteration.
            int rc = ConvertAclRange(entry.get());
            if (rc == 0) {
                cfg->m_aclList.push_back(std::move(entry));
            } else {
                KA_LOG_WARN("Failed to process ACL entry %s(%s-%s). error %d!\r\n",
                            entry->m_strName.c_str(), entry->m_strFrom.c_str(),
                            entry->m_strTo.c_str(), rc);
            }
        }
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Found %d ACL config. %d processed.\r\n", static_cast<int>(seen),
                    static_cast<int>(cfg->m_aclList.size()));
    } else {
        KA_LOG_WARN("Cannot find xml element acl-settings!\r\n");
    }

    if (kestrin::XmlEnterChild(xml, "vmmonitor-settings")) {
        size_t seen = 0;
        // Each entry is freed at the end of its iteration, after ParseSourceCfg has seen it.
        // Without a VM sources object the entries are only read and logged.
        while (seen < CKaConfig::kMaxVmSources && xml.FindChildElem("vmsource-entry")) {
            ++seen;
            std::unique_ptr<CConfigVMSource> entry(CConfigVMSource::CreateInstance());
            if (entry == nullptr)
                continue;
            xml.IntoElem();
            movedPasswords += entry->FromXml(xml, 1);
            xml.OutOfElem();
            LogTakenDefaults("VM source " + kestrin::LogName(entry->m_strName), entry->m_takenDefaults);
            if (g_VMSources != nullptr)
                g_VMSources->ParseSourceCfg(entry.get());
        }
        kestrin::XmlLeaveElem(xml);
        size_t sources = 0;
        if (g_VMSources != nullptr) {
            // The section's presence alone enables VM monitoring, even when no entry was accepted.
            g_VMSources->m_bVmMonitorEnabled = 1;
            sources = g_VMSources->GetSourceCount();
        }
        KA_LOG_INFO("Found %d VM info source config. %d processed.\r\n", static_cast<int>(seen),
                    static_cast<int>(sources));
    } else {
        KA_LOG_INFO("no xml element vmmonitor-settings is found.\r\n");
    }

    // REGEX profiles load first, so when a REGEX and a FIELD profile share a name, a server links
    // the REGEX one.
    cfg->LoadSyslogProfile(xml, "regex-identifier", 0);
    cfg->LoadSyslogProfile(xml, "field-identifier", 1);
    KA_LOG_INFO("Found %d Syslog Profile(s) config.\r\n",
                static_cast<int>(cfg->m_syslogProfileList.size()));

    // Must follow the profile loading, because LoadServers links servers only to profiles already
    // loaded.
    if (kestrin::XmlEnterChild(xml, "server-settings")) {
        LoadServers(*cfg, xml, *this);
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Found %d server config.\r\n", static_cast<int>(cfg->m_serverList.size()));
    } else {
        KA_LOG_WARN("Cannot find xml element server-settings!\r\n");
    }

    if (kestrin::XmlEnterChild(xml, "include-exclude-settings")) {
        size_t seen = 0;
        while (seen < CKaConfig::kMaxIncExcNets && xml.FindChildElem("net-entry")) {
            ++seen;
            std::unique_ptr<kestrin::CConfigIncExcNet> entry(
                kestrin::CConfigIncExcNet::CreateInstance());
            if (entry == nullptr)
                continue;
            xml.IntoElem();
            entry->FromXml(xml);
            xml.OutOfElem();
            // The record starts fresh for each entry. On failure it is discarded and only the
            // configuration entry is kept.
            IncExcNetEntry net = NewIncExcNetEntry();
            int rc = ParseIncExcNetEntry(&net, entry->m_strAddress.c_str(),
                                         entry->m_bInclude != 0 ? 1 : 0);
            if (rc == 0)
                m_incExcNets.push_back(net);
            else
                KA_LOG_WARN("Failed to convert inc/exc network item %s(%s). error %d!\r\n",
                            entry->m_strName.c_str(), entry->m_strAddress.c_str(), rc);
            // The configuration entry is kept even when conversion fails, so the log's first
            // number counts entries read and the second counts those converted.
            cfg->m_incExcNetList.push_back(std::move(entry));
        }
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Found %d include-exclude networks. %d processed.\r\n",
                    static_cast<int>(cfg->m_incExcNetList.size()),
                    static_cast<int>(m_incExcNets.size()));
    } else {
        KA_LOG_WARN("Cannot find xml element include-exclude-settings!\r\n");
    }

    if (kestrin::XmlEnterChild(xml, "custom-securitylog-formats")) {
        size_t seen = 0;
        while (seen < CKaConfig::kMaxCustomLogFormats && xml.FindChildElem("format-entry")) {
            ++seen;
            // Unlike the nothrow factories above, make_unique throws when allocation fails.
            auto entry = std::make_unique<kestrin::CConfigCustomLogFmt>();
            xml.IntoElem();
            entry->FromXml(xml);
            xml.OutOfElem();
            cfg->m_customLogFmtList.push_back(std::move(entry));
        }
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Found %d custom log format config.\r\n",
                    static_cast<int>(cfg->m_customLogFmtList.size()));
    } else {
        KA_LOG_INFO("No xml element custom-securitylog-formats.\r\n");
    }

    if (kestrin::XmlEnterChild(xml, "servercert")) {
        movedPasswords += cfg->m_serverCert.FromXml(xml, 1);
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Found server cert config.\r\n");
    } else {
        KA_LOG_INFO("No xml element servercert.\r\n");
    }

    // The file is left untouched unless some FromXml call reported moved passwords.
    if (movedPasswords != 0) {
        KA_LOG_INFO("Updated %i passwords. Removing from config file.\n", movedPasswords);
        // Written beside the file and renamed over it, so a failed write leaves the file as
        // it was (the passwords are then moved again at the next start).
        kestrin::RewriteConfigFile(path, xml.GetDoc(), mode);
    }
    // Reached even when sections are missing; each missing section was logged and left at its
    // defaults.
    return 0;
}
