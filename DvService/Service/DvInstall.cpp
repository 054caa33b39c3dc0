#include "DvService/Service/DvInstall.h"

#include "DvService/Service/DvEventLog.h"
#include "DvService/Service/DvGlobals.h"
#include "common/config/Credentials.h"
#include "common/config/RegistryDefaults.h"
#include "common/config/SharedNames.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Registry.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/ServiceControl.h"

#include <sys/stat.h>

#include <cstdio>

using namespace kestrin;

namespace {

constexpr char kProgramName[] = "DvService";
constexpr char kServiceDescription[] = "Quorvane Networks' MDM Integration Service";
// The service's files in the install folder that removal deletes. The configuration file is
// shared with the agent and the console and stays.
constexpr const char* kDvFiles[] = {"dvcfg.reg", "DvDebug.log", "DvDebugOld.log", "DevicesMap.txt",
                                    "MdmApiUrlConfig.xml"};

int LastErrorInt() { return static_cast<int>(GetLastError()); }

// A warning entry in the event log whatever the debug level.
void EventWarning(const char* text) { WriteEventLog(text, EVENTLOG_WARNING_TYPE, kDvServiceName); }

// Stops a running service, logging the outcome.
void StopIfRunning(uint32_t state)
{
    if (state == SERVICE_RUNNING) {
        int rc = DvStopService();
        if (rc != 0)
            KA_LOG_EVT_ERROR("DV: stop service fails with error %d!\r\n", rc);
        else
            KA_LOG_EVT_INFO("DV: stop service succeeds!\r\n");
    } else if (state == SERVICE_STOPPED) {
        KA_LOG_EVT_INFO("DV: service is already stopped.\r\n");
        EventWarning("DV: service is already stopped.");
    }
}

}  // namespace

int DvImagePath(std::string& imagePath)
{
    std::string dir;
    int iRet = GetInstallDir(dir);
    if (!KA_CHECK_EVT(!iRet))
        return -1;
    imagePath = "\"" + PathJoin(dir, kProgramName) + "\"";
    return 0;
}

int DvQueryServiceState(uint32_t& state, const std::string& name) { return ServiceExists(name, state); }

int DvCreateService(int update)
{
    std::string imagePath;
    if (DvImagePath(imagePath) != 0)
        return -1;
    int result = 0;
    ServiceConfig config;
    if (OpenService(kDvServiceName) == 0) {
        if (update == DV_CREATE_UPDATE) {
            if (QueryServiceConfig(kDvServiceName, config) == 0) {
                config.imagePath = imagePath;
                config.startType = SERVICE_AUTO_START;
                if (ChangeServiceConfig(kDvServiceName, config) != 0)
                    result = 2;
            } else {
                result = 2;
            }
            if (result != 0)
                KA_LOG_EVT_WARN("Failed to change service config with error %d\r\n", LastErrorInt());
        } else {
            result = 2;
        }
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        result = 1;
    } else if (update == DV_CREATE_UPDATE) {
        KA_LOG_EVT_WARN("Failed to change service config since service does not exists\r\n");
        result = 3;
    } else {
        config.imagePath = imagePath;
        config.displayName = kDvServiceDisplayName;
        config.description = kServiceDescription;
        config.startType = SERVICE_AUTO_START;  // no account: LocalSystem
        if (CreateService(kDvServiceName, config) != 0) {
            KA_LOG_EVT_ERROR("Failed to create service with error %d!\r\n", LastErrorInt());
            result = 3;
        }
    }
    InstallEventLogSource();
    return result;
}

int DvStartService()
{
    KA_LOG_DEBUG("Starting Dv Service\r\n");
    return StartServiceNamed(kDvServiceName);
}

int DvStopService() { return StopServiceNamed(kDvServiceName); }

int DvInstallService()
{
    std::string dir;
    int iRet = GetInstallDir(dir);
    if (!KA_CHECK_EVT(!iRet))
        return -1;
    KA_LOG_EVT_INFO("DV: install service starts!\r\n");
    // The service does not start without the Log key: it is made here with the values the
    // service reads at their defaults (values already set are kept).
    std::string failed;
    if (uint32_t err = WriteRegistryDefaults(REG_READ_BY_DV, &failed); err != 0)
        KA_LOG_EVT_ERROR("Failed to write registry %s with error %d\r\n", failed.c_str(), static_cast<int>(err));
    uint32_t state = 0;
    if (DvQueryServiceState(state, kDvServiceName) != 0) {
        int rc = DvCreateService(DV_CREATE_NEW);
        if (rc != 0) {
            KA_LOG_EVT_ERROR("DV: Install service fails with error %d!\r\n", rc);
            return rc;
        }
        rc = DvStartService();
        if (rc != 0) {
            KA_LOG_EVT_ERROR("DV: Start service fails with error %d!\r\n", rc);
            return rc;
        }
        KA_LOG_EVT_INFO("DV: install service succeeds!\r\n");
        return 0;
    }
    // A repeat run. The service was there a moment ago; when its state can no longer be read,
    // nothing was updated, and that is a failure.
    int rc = DvQueryServiceState(state, kDvServiceName);
    if (rc != 0) {
        KA_LOG_EVT_INFO("DV: service already installed!\r\n");
        return rc;
    }
    StopIfRunning(state);
    rc = DvCreateService(DV_CREATE_UPDATE);
    if (rc != 0) {
        KA_LOG_EVT_ERROR("DV: update service fails with error %d!\r\n", rc);
        EventWarning("DV: update service fails with error");
        return rc;
    }
    rc = DvStartService();
    if (rc != 0) {
        KA_LOG_EVT_ERROR("DV: Start service fails with error %d!\r\n", rc);
        return rc;
    }
    KA_LOG_EVT_INFO("DV: start service succeeds!\r\n");
    EventWarning("DV: start service succeeds!");
    KA_LOG_EVT_INFO("DV: service already installed!\r\n");
    return 0;
}

int DvUninstallService()
{
    uint32_t state = 0;
    if (DvQueryServiceState(state, kDvServiceName) != 0)
        return 0;
    StopIfRunning(state);
    int rc = 0;
    if (OpenService(kDvServiceName) != 0)
        rc = GetLastError() == ERROR_ACCESS_DENIED ? 1 : 2;
    else if (DeleteService(kDvServiceName) != 0)
        rc = 3;
    uint32_t err = RegDeleteTree(EventLogSourceKey());
    if (err != 0 && err != ERROR_FILE_NOT_FOUND)
        fprintf(stderr, "Failed to uninstall source: %u\n", static_cast<unsigned>(err));
    if (rc != 0) {
        KA_LOG_EVT_ERROR("DV: uninstall service fails with error %d!\r\n", rc);
        return rc;
    }
    KA_LOG_EVT_INFO("DV: uninstall service succeeds!\r\n");
    return 0;
}

int DvDeleteFiles()
{
    std::string dir;
    int iRet = GetInstallDir(dir);
    if (!KA_CHECK_EVT(!iRet))
        return -1;
    // The MDM passwords belong to the configuration's MDM section, which the shared
    // configuration file keeps (and the console and a reinstalled service read): they go only
    // when no configuration file is left to need them.
    struct stat st;
    if (stat(PathJoin(dir, kConfigFileName).c_str(), &st) == 0) {
        KA_LOG_EVT_INFO("DV: MDM credentials kept with the configuration file.\r\n");
    } else {
        DeleteStaleCredential(CRED_AREA_MDM_API, "");
        DeleteStaleCredential(CRED_AREA_MDM_EVT, "");
    }
    for (const char* name : kDvFiles)
        DeleteFile(PathJoin(dir, name));
    return 0;
}
