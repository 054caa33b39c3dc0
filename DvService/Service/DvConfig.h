#pragma once
// The device-management service's configuration root: the sections of the shared
// "KestrinAgentConfig.xml" that it reads (server certificate, MDM settings, listening port),
// and LoadConfig, which fills them from the install folder.
#include "common/config/ConfigMdmIntegrator.h"
#include "common/config/ConfigMdmSetup.h"
#include "common/config/ConfigServerCert.h"

#include <string>

class CDvConfig {
public:
    // A new root with every section at its defaults, or null.
    static CDvConfig* CreateInstance();
    virtual ~CDvConfig() = default;

    kestrin::CConfigServerCert m_serverCert;      // "servercert"
    kestrin::CConfigMdmSetup m_mdmSetup;          // children of "mdm-agent-config"
    kestrin::CConfigMdmIntegrator m_mdmIntegrator;  // "mdm-listening-port"
};

// Reads installDir + "KestrinAgentConfig.xml" into g_pCfg. -1 the start must end (no root
// object, no file, no root element, no "mdm-agent-config", no MDM vendor); 0 read; 1 the file
// could not be read or parsed, or is empty (the defaults stay). Passwords found in the file are
// moved into the credential store and the file is then rewritten without them, atomically: a
// failed rewrite is logged and leaves the file as it was.
int LoadConfig(const std::string& installDir);
