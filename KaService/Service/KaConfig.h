#pragma once
// The agent's configuration holder: every section of "KestrinAgentConfig.xml" as loaded once
// at start by CKaService::LoadConfig. Nothing changes it afterwards except the reference counts
// of the syslog servers and profiles, so components read it without locks.
#include "KaService/Service/ConfigServerService.h"
#include "common/config/ConfigACL.h"
#include "common/config/ConfigCustomLogFmt.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigIncExcNet.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/SharedNames.h"

#include <memory>
#include <vector>

namespace kestrin {
class CMarkup;
}

class CKaConfig {
public:
    // Limits on the entries read from each container.
    static constexpr size_t kMaxAclEntries = 1024;
    static constexpr size_t kMaxVmSources = 100;
    static constexpr size_t kMaxSyslogProfiles = 1024;  // per element name
    static constexpr size_t kMaxServers = 256;
    static constexpr size_t kMaxIncExcNets = 1024;
    static constexpr size_t kMaxCustomLogFormats = 100;

    // Every section at its defaults; null when allocation fails.
    static CKaConfig* CreateInstance();
    CKaConfig() = default;
    // Gives back the holder's references of the syslog servers, then of the profiles; a record
    // that someone still holds is logged and left alone rather than freed under its user.
    virtual ~CKaConfig();
    CKaConfig(const CKaConfig&) = delete;
    CKaConfig& operator=(const CKaConfig&) = delete;

    // Reads the "syslog-profiles" children of one element name ("regex-identifier" as REGEX,
    // "field-identifier" as FIELD) that are usable into m_syslogProfileList. The reader stands
    // on the root element.
    void LoadSyslogProfile(kestrin::CMarkup& xml, const char* elemName, int bField);

    kestrin::CConfigGeneral m_general;
    std::vector<std::unique_ptr<kestrin::CConfigACL>> m_aclList;       // converted, file order
    std::vector<std::unique_ptr<CConfigServerService>> m_serverList;   // AD, Exchange, eDir
    std::vector<std::unique_ptr<kestrin::CConfigIncExcNet>> m_incExcNetList;  // all, as read
    std::vector<std::unique_ptr<kestrin::CConfigCustomLogFmt>> m_customLogFmtList;
    std::vector<CConfigSyslogProfileService*> m_syslogProfileList;     // REGEX first, then FIELD
    std::vector<CConfigSyslogServerService*> m_syslogServerList;       // usable, file order
    kestrin::CConfigServerCert m_serverCert;
};

extern CKaConfig* g_pCfg;

// Whether "syslog-listening" is enabled in the loaded configuration.
bool SyslogListeningEnabled(const CKaConfig& cfg);
