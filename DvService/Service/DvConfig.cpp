/*
 * Fills the global configuration root from the XML file in the install folder. It reads the text,
 * parses it and finds the root element, then the optional server certificate section and the
 * required MDM section, whose children fill both the integrator and the setup objects. The setup
 * and certificate FromXml calls return counts that are summed into moved; a nonzero sum rewrites
 * the file from the edited document. Parse failures return 1 so the defaults stay, while a missing
 * root, MDM section or vendor returns -1 and ends the start.
 */
#include "DvService/Service/DvConfig.h"

#include "DvService/Service/DvGlobals.h"
#include "common/config/ConfigFile.h"
#include "common/config/ConfigXml.h"
#include "common/config/SharedNames.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"

#include <new>

// With nothrow, a failed allocation gives null instead of throwing.
CDvConfig* CDvConfig::CreateInstance() { return new (std::nothrow) CDvConfig(); }

int LoadConfig(const std::string& installDir)
{
    // The root object must already exist; without it the start ends with -1.
    if (!KA_CHECK_EVT(g_pCfg))
        return -1;
    CDvConfig* cfg = g_pCfg;
    const std::string path = kestrin::PathJoin(installDir, kConfigFileName);

    std::string text;
    // Passed to ReadConfigFileText and later to RewriteConfigFile, so the rewritten file keeps the
    // mode the read reports; 0644 is only its starting value.
    unsigned mode = 0644;
    int rc = kestrin::ReadConfigFileText(path, text, &mode);
    if (rc != 0)
        return rc;  // -1 no file; 1 unreadable or empty
    kestrin::CMarkup xml;
    if (!xml.SetDoc(text)) {
        KA_LOG_EVT_ERROR("Set xml data failed!\r\n");
        return 1;
    }
    if (!xml.FindElem("kestrin-agent-config")) {
        KA_LOG_EVT_ERROR("Cannot find xml element kestrin-agent-config!\r\n");
        return -1;
    }
    int moved = 0;
    // Entering and leaving are paired so the position is back at the root's level before
    // "mdm-agent-config" is looked for.
    if (kestrin::XmlEnterChild(xml, "servercert")) {
        moved += cfg->m_serverCert.FromXml(xml, 1);
        kestrin::XmlLeaveElem(xml);
        KA_LOG_EVT_INFO("Found server cert config.\r\n");
    } else {
        KA_LOG_EVT_INFO("No xml element servercert.\r\n");
    }
    if (!kestrin::XmlEnterChild(xml, "mdm-agent-config")) {
        KA_LOG_EVT_INFO("No xml element mdm-agent-config.\r\n");
        return -1;
    }
    // Both MDM objects read from the same child position; only the setup's count of moved
    // passwords is added.
    cfg->m_mdmIntegrator.FromXml(xml);
    moved += cfg->m_mdmSetup.FromXml(xml, 1);
    kestrin::XmlLeaveElem(xml);
    // The defaults taken for settings the MDM section leaves out or empty, one Info line each.
    for (const kestrin::TakenDefaults* taken : {&cfg->m_mdmIntegrator.m_takenDefaults, &cfg->m_mdmSetup.m_takenDefaults})
        for (const auto& setting : *taken)
            KA_LOG_EVT_INFO("%s\r\n", kestrin::TakenDefaultText("MDM", setting).c_str());
    // Checked after the taken defaults are logged, so the log shows them even when the start stops
    // here.
    if (cfg->m_mdmSetup.m_strVendor.empty()) {
        KA_LOG_EVT_ERROR("MDM Vendor information has not been configured. Stop MDM Service\r\n");
        return -1;
    }
    if (moved != 0) {
        KA_LOG_EVT_INFO("Updated %i passwords. Removing from config file.\n", moved);
        kestrin::RewriteConfigFile(path, xml.GetDoc(), mode);
    }
    return 0;
}
