#include "KaService/Service/KaInstall.h"

#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaMigrate.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/ConfigVMSource.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/config/RegistryDefaults.h"
#include "common/platform/Console.h"
#include "common/platform/CredStore.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/platform/Registry.h"
#include "common/platform/ServiceManager.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_file.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr char kProgramName[] = "KaService";
constexpr char kServiceDescription[] = "Quorvane Networks' Kestrin Agent";
constexpr char kOldLdapAgentName[] = "QrvLaService";
constexpr char kOldUserAgentName[] = "QrvAgentService";

// The vendor's registry key and the agent's keys below it.
constexpr char kVendorKey[] = "SOFTWARE\\Quorvane Networks";
constexpr char kAgentSubkey[] = "Kestrin Agent";
constexpr char kCredAgentSubkey[] = "Kestrin Credential Agent";

// The agent's files in the install folder that uninstallation removes, in this order.
constexpr const char* kAgentFiles[] = {
    "KestrinAgentConfig.xml", "kacfg.reg",           "KaDebug.log",    "KaDebugOld.log",
    "UserIpMap.txt",          "MachineIpMap.txt",    "ADUserIPMap.txt", "ignore_user_list.txt",
    "IgnoreUser.txt",         "KaCredDebug.log",     "KaCredDebugOld.log",
};
constexpr char kHipReportsFolder[] = "hipreports";

int LastErrorInt()
{
    return static_cast<int>(kestrin::GetLastError());
}

std::string KeyPath(const char* subkey)
{
    return std::string(kVendorKey) + "\\" + subkey;
}

// The logon account for the service from the configuration file: the general settings' user
// name and password. Reading the sections also stores the passwords found in the file in the
// credential store, as the section readers do; the file itself is not changed.
void ReadLogonAccount(const std::string& installDir, std::string& user, std::string& password)
{
    kestrin::CMarkup xml;
    if (LoadConfigFile(kestrin::PathJoin(installDir, kConfigFileName), xml) != 0 ||
        !xml.FindElem("kestrin-agent-config"))
        return;
    if (kestrin::XmlEnterChild(xml, "general-settings")) {
        kestrin::CConfigGeneral general;
        general.FromXml(xml, 0);
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Read AD Authentication configs for Service Installation.\r\n");
        if (!general.m_strUserName.empty()) {
            user = general.m_strUserName;
            KA_LOG_INFO(" Found username.\r\n");
        }
        if (!general.m_strPassword.empty()) {
            password = general.m_strPassword;
            KA_LOG_INFO(" Found password.\r\n");
        }
    }
    if (kestrin::XmlEnterChild(xml, "vmmonitor-settings")) {
        size_t count = 0;
        while (count < CKaConfig::kMaxVmSources && xml.FindChildElem("vmsource-entry")) {
            ++count;
            kestrin::CConfigVMSource source;
            xml.IntoElem();
            source.FromXml(xml, 0);
            xml.OutOfElem();
        }
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Read %d VM info source configs.\r\n", static_cast<int>(count));
    }
    if (kestrin::XmlEnterChild(xml, "servercert")) {
        kestrin::CConfigServerCert cert;
        cert.FromXml(xml, 0);
        kestrin::XmlLeaveElem(xml);
        KA_LOG_INFO("Read Server Cert config for Service Installation.\r\n");
        if (!cert.m_strPassword.empty())
            KA_LOG_INFO("Found password.\r\n");
    }
}

// The agent reads its settings from the Log and Config keys and cannot start without the Log
// key; no package installer creates them here, so the installation does, with every value the
// agent reads at its default (values already set are kept).
void CreateAgentSettingKeys()
{
    std::string failed;
    if (uint32_t err = kestrin::WriteRegistryDefaults(kestrin::REG_READ_BY_AGENT, &failed); err != 0)
        KA_LOG_ERROR("Failed to write registry %s with error %d\r\n", failed.c_str(), static_cast<int>(err));
}

// Deletes every credential stored under the agent's target names: the fixed areas and those
// with an item part (one per VM source), so no password outlives the agent.
void DeleteAgentCredentials()
{
    std::string prefix = kestrin::CredTargetNames[kestrin::CRED_AREA_DEFAULT];
    prefix.resize(prefix.find('/') + 1);
    if (uint32_t err = kestrin::GetCredStore().DeletePrefix(prefix); err != 0)
        KA_LOG_WARN("Failed to delete stored credentials with error %d\r\n", static_cast<int>(err));
}

// The image path of the service: the program in the install folder, in double quotes.
int AgentImagePath(std::string& imagePath)
{
    std::string dir;
    int iRet = kestrin::GetInstallDir(dir);
    if (!KA_CHECK(!iRet))
        return -1;
    // Built by appending: "\"" + text trips g++ 12's false -Wrestrict at -O3.
    imagePath.assign(1, '"');
    imagePath += kestrin::PathJoin(dir, kProgramName);
    imagePath += '"';
    return 0;
}

}  // namespace

int CreateAgentService(const std::string& installDir, int mode)
{
    std::string user, password;
    ReadLogonAccount(installDir, user, password);

    std::string imagePath;
    if (AgentImagePath(imagePath) != 0)
        return -1;

    kestrin::ServiceConfig config;
    if (kestrin::OpenService(kAgentServiceName) == 0) {
        if (mode != CREATE_SERVICE_UPDATE)
            return 2;
        // Only the start type and the program change; account and names stay.
        if (kestrin::QueryServiceConfig(kAgentServiceName, config) == 0) {
            config.imagePath = imagePath;
            config.startType = kestrin::SERVICE_AUTO_START;
            if (kestrin::ChangeServiceConfig(kAgentServiceName, config) == 0)
                return 0;
        }
        KA_LOG_WARN("Failed to change service config with error %d\r\n", LastErrorInt());
        return 2;
    }
    if (kestrin::GetLastError() == kestrin::ERROR_ACCESS_DENIED)
        return 1;
    if (mode == CREATE_SERVICE_UPDATE) {
        KA_LOG_WARN("Failed to change service config since service does not exists\r\n");
        return 3;
    }

    config.imagePath = imagePath;
    config.displayName = kServiceDisplayName;
    config.description = kServiceDescription;
    config.startType = kestrin::SERVICE_AUTO_START;  // no account: LocalSystem
    if (kestrin::CreateService(kAgentServiceName, config) != 0) {
        KA_LOG_ERROR("Failed to create service with error %d!\r\n", LastErrorInt());
        return 3;
    }
    // The account's password is not put in the service record: it stays in the credential
    // store, where reading the configuration put it in protected form.
    if (!user.empty() && !password.empty()) {
        config.objectName = user;
        if (kestrin::ChangeServiceConfig(kAgentServiceName, config) == 0)
            KA_LOG_INFO("Set username and password for service start\r\n");
        else
            KA_LOG_WARN("Failed to set logon account with error %d\r\n", LastErrorInt());
    }
    return 0;
}

int StartAgentService() { return StartServiceNamed(kAgentServiceName); }

int StopAgentService() { return StopServiceNamed(kAgentServiceName); }

int InstallService()
{
    std::string dir;
    int iRet = kestrin::GetInstallDir(dir);
    if (!KA_CHECK(!iRet))
        return -1;
    CreateAgentSettingKeys();

    uint32_t state = 0;
    if (ServiceExists(kAgentServiceName, state) != 0) {
        // First installation: take the older agents' place, the LDAP agent first so that its
        // certificate and configuration win.
        if (ServiceExists(kOldLdapAgentName, state) == 0)
            MigrateOldLdapAgent(dir);
        if (ServiceExists(kOldUserAgentName, state) == 0)
            MigrateOldAgent(dir);
        int rc = CreateAgentService(dir, CREATE_SERVICE_NEW);
        if (rc != 0) {
            KA_LOG_ERROR("KA: Install service fails with error %d!\r\n", rc);
            return rc;
        }
        rc = StartAgentService();
        if (rc != 0) {
            KA_LOG_ERROR("KA: Start service fails with error %d!\r\n", rc);
            return rc;
        }
        KA_LOG_INFO("KA: install service succeeds!\r\n");
        return 0;
    }

    // An update. The service was there a moment ago; when its state can no longer be read,
    // nothing was updated, and that is reported as a failure.
    int rc = ServiceExists(kAgentServiceName, state);
    if (rc != 0) {
        KA_LOG_INFO("KA: service already installed!\r\n");
        return rc;
    }
    if (state == kestrin::SERVICE_RUNNING) {
        rc = StopAgentService();
        if (rc != 0)
            KA_LOG_ERROR("KA: stop service fails with error %d!\r\n", rc);
        else
            KA_LOG_INFO("KA: stop service succeeds!\r\n");
    } else if (state == kestrin::SERVICE_STOPPED) {
        KA_LOG_INFO("KA: service is already stopped.\r\n");
    }
    rc = CreateAgentService(dir, CREATE_SERVICE_UPDATE);
    if (rc != 0) {
        KA_LOG_ERROR("KA: update service fails with error %d!\r\n", rc);
        return rc;
    }
    rc = StartAgentService();
    if (rc != 0) {
        KA_LOG_ERROR("KA: Start service fails with error %d!\r\n", rc);
        return rc;
    }
    KA_LOG_INFO("KA: start service succeeds!\r\n");
    KA_LOG_INFO("KA: service already installed!\r\n");
    return 0;
}

int UninstallService()
{
    uint32_t state = 0;
    if (ServiceExists(kAgentServiceName, state) != 0)
        return 0;
    if (state == kestrin::SERVICE_RUNNING) {
        int rc = StopAgentService();
        if (rc != 0)
            KA_LOG_ERROR("KA: stop service fails with error %d!\r\n", rc);
        else
            KA_LOG_INFO("KA: stop service succeeds!\r\n");
    }
    int rc = 0;
    if (kestrin::OpenService(kAgentServiceName) != 0)
        rc = kestrin::GetLastError() == kestrin::ERROR_ACCESS_DENIED ? 1 : 2;
    else if (kestrin::DeleteService(kAgentServiceName) != 0)
        rc = 3;
    if (rc == 0) {
        KA_LOG_INFO("KA: uninstall service succeeds!\r\n");
        return 0;
    }
    KA_LOG_ERROR("KA: uninstall service fails with error %d!\r\n", rc);
    return rc;
}

int RemoveAgentFiles()
{
    DeleteAgentCredentials();

    std::string dir;
    int iRet = kestrin::GetInstallDir(dir);
    if (!KA_CHECK(!iRet))
        return -1;
    for (const char* name : kAgentFiles)
        kestrin::DeleteFile(kestrin::PathJoin(dir, name));
    qrv_dir_remove_tree(kestrin::PathJoin(dir, kHipReportsFolder).c_str());

    if (kestrin::RegKeyExists(kVendorKey)) {
        kestrin::RegDeleteTree(KeyPath(kAgentSubkey));
        kestrin::RegDeleteTree(KeyPath(kCredAgentSubkey));
    }
    return 0;
}

int KaInstallService()
{
    // Every nonzero result is a failure: a result of 1 means the service manager could not be
    // used, so nothing was installed.
    if (InstallService() == 0)
        return 0;
    fputs("Install Error: Installation finishes with an error; please check the log file.\n",
          stderr);
    return -1;
}

int KaUninstallService()
{
    UninstallService();
    RemoveAgentFiles();
    kestrin::OutputDebugString("KA: Uninstall ends.\n");
    return 0;
}
