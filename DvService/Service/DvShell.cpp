#include "DvService/Service/DvShell.h"

#include "DvService/Airwatch/DvAirwatch.h"
#include "DvService/EventLink/DvEventLink.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvEventLog.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvInstall.h"
#include "DvService/Service/DvService.h"
#include "common/platform/Console.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/ServiceControl.h"

#include <cstdio>
#include <mutex>

using namespace kestrin;

namespace {

constexpr uint32_t kMaxStopCount = 512;

// Guards the creation and release of g_evStop against DvServiceShutdown, which the console or
// the dispatcher may call on its own thread at any time.
std::mutex g_evStopLock;

ServiceShell g_shell(kDvServiceName, DvServiceShutdown);

uint32_t DvCtrlHandler(uint32_t control, uint32_t, void*, void*) { return g_shell.Control(control); }
bool DvConsoleCtrlHandler(uint32_t ctrlType) { return g_shell.ConsoleControl(ctrlType); }

// Stops every component that exists, each ended (its threads joined) before the next: the event
// listener first (it queues work for the AirWatch client), then the AirWatch client (it posts to
// the gateway link), then the gateway link.
void StopComponents()
{
    for (CKaBase* component : {g_pDvEventLink, g_pDvAirwatch, g_pDvGwLink})
        if (component)
            component->Stop();
}

}  // namespace

int DvReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    return g_shell.Report(state, exitCode, waitHint);
}

void DvServiceShutdown()
{
    KA_LOG_EVT_INFO("------------Service is being stopped------------\r\n");
    std::lock_guard<std::mutex> lock(g_evStopLock);
    if (g_evStop)
        g_evStop->Set();
}

int DvServiceStartup()
{
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        g_evStop = Event::Create(true, false).release();
    }
    if (!KA_CHECK_EVT(g_evStop))
        return -1;
    g_smMDMGwStop = Semaphore::Create(0, kMaxStopCount).release();
    if (!KA_CHECK_EVT(g_smMDMGwStop))
        return -1;
    g_smMDMEventStop = Semaphore::Create(0, kMaxStopCount).release();
    if (!KA_CHECK_EVT(g_smMDMEventStop))
        return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        g_pKaLog = CKaLog::CreateInstance();
    }
    if (!KA_CHECK_EVT(g_pKaLog))
        return -1;
    g_pKaLog->Init();
    g_pKaLog->Start();
    KA_LOG_EVT_INFO("------------MDM Service is being started------------\r\n");
    LogOsVersion();

    int result = -1;
    g_pDvService = CDvService::CreateInstance();
    if (KA_CHECK_EVT(g_pDvService)) {
        g_pDvService->Init();
        g_pCfg = CDvConfig::CreateInstance();
        if (KA_CHECK_EVT(g_pCfg)) {
            // The gateway link, the event listener and the AirWatch client, in that order. A
            // component that is there already (a test's) is used as it is.
            if (g_pDvGwLink == nullptr) {
                CDvGwLink* gwLink = CDvGwLink::CreateInstance();
                g_pDvGwLink = gwLink;
                if (gwLink != nullptr)
                    gwLink->Init();
            }
            if (g_pDvEventLink == nullptr) {
                CDvEventLink* eventLink = CDvEventLink::CreateInstance();
                g_pDvEventLink = eventLink;
                if (eventLink != nullptr)
                    eventLink->Init();
            }
            if (g_pDvAirwatch == nullptr) {
                CDvAirwatch* airwatch = CDvAirwatch::CreateInstance();
                g_pDvAirwatch = airwatch;
                if (airwatch != nullptr)
                    airwatch->Init(g_pDvService->m_allocStats);
            }
            // A device event names a device for the AirWatch client to refresh.
            if (auto* eventLink = dynamic_cast<CDvEventLink*>(g_pDvEventLink))
                eventLink->m_onDeviceEvent = [](const std::string& udid) {
                    auto* airwatch = dynamic_cast<CDvAirwatch*>(g_pDvAirwatch);
                    return airwatch != nullptr ? airwatch->QueueDeviceEvent(udid) : -1;
                };
            if (KA_CHECK_EVT(g_pDvGwLink) && KA_CHECK_EVT(g_pDvEventLink) && KA_CHECK_EVT(g_pDvAirwatch))
                result = g_pDvService->Start();
            if (result != 0) {
                KA_LOG_EVT_ERROR("Start error %d!!\r\n", result);
                // Whatever waits on the stop event ends too.
                g_evStop->Set();
            }
        }
    }
    StopComponents();
    if (g_pDvService)
        g_pDvService->Stop();
    if (result == 0)
        KA_LOG_EVT_INFO("---------------Service is stopped---------------\r\n");
    g_pKaLog->Stop();
    // A failed start is never reported as success.
    return result == 0 ? 0 : (result < 0 ? result : -result);
}

void DvServiceDeleteGlobals()
{
    // Each component goes only once nothing calls into it any more: the event listener first
    // (its Cleanup waits for its connection threads, which hand device events to the AirWatch
    // client), then the AirWatch client (its jobs post to the gateway link), then the gateway
    // link, and the service object, whose pool, device map and statistics they all use, last.
    CleanupAndDelete(g_pDvEventLink);
    CleanupAndDelete(g_pDvAirwatch);
    CleanupAndDelete(g_pDvGwLink);
    delete g_pDvService;  // its destructor runs its Cleanup
    g_pDvService = nullptr;
    KaLogDestroyGlobal();  // from here on lines go straight to the file
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        delete g_evStop;
        g_evStop = nullptr;
    }
    delete g_smMDMGwStop;
    g_smMDMGwStop = nullptr;
    delete g_smMDMEventStop;
    g_smMDMEventStop = nullptr;
    delete g_pCfg;
    g_pCfg = nullptr;
}

void DvServiceMain(uint32_t, char**)
{
    g_shell.Main(DvCtrlHandler, [] {
        int result = DvServiceStartup();
        KA_LOG_EVT_INFO("Service stopped.\r\n");
        DvServiceDeleteGlobals();
        return result;
    });
}

int DvMain(int argc, char** argv)
{
    // The service's own log files and its event-log copies, for every mode.
    KaLogSetFileNames("DvDebug.log", "DvDebugOld.log");
    KaLogSetEventCopy(DvLogEventCopy);
    if (argc < 2) {
        SERVICE_TABLE_ENTRY table[] = {{kDvServiceName, DvServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcher(table))
            OutputDebugString("StartServiceCtrlDispatcher fails!\n");
        return 0;
    }
    const char* arg = argv[1];
    if (IsServiceSwitch(arg, "d", "debug"))
        return g_shell.ConsoleRun(DvConsoleCtrlHandler, DvServiceStartup, DvServiceDeleteGlobals, "DvService",
                                  "DvDebug.log");
    if (IsServiceSwitch(arg, "i", "install")) {
        // Only 0 is success: every other result means the service is not installed and running.
        if (DvInstallService() != 0) {
            fputs("Install Error: Installation finishes with an error; please check the log file.\n", stderr);
            return -1;
        }
        return 0;
    }
    if (IsServiceSwitch(arg, "u", "uninstall")) {
        DvUninstallService();
        DvDeleteFiles();
        OutputDebugString("DV: Uninstall ends.\n");
        return 0;
    }
    OutputDebugString("Start MDM Service arguments error!\n");
    return 0;
}
