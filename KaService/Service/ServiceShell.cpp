#include "KaService/Service/ServiceShell.h"

#include "KaService/Service/Components.h"
#include "KaService/DevLink/DevLink.h"
#include "KaService/DevLink/DevLinkServiceHost.h"
#include "KaService/Service/KaInstall.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "common/platform/Console.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/ServiceControl.h"
#include "common/runtime/KaLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

using namespace kestrin;

CDevLink* g_pDevLink = nullptr;
CDevLinkServiceHost g_devLinkHost;

namespace {

// Guards the creation and release of g_evStop against RequestServiceStop, which the console
// or the dispatcher may call on its own thread at any time (also after the release).
std::mutex g_evStopLock;

// The agent's status record, reports and control handlers.
ServiceShell g_shell(kAgentServiceName, RequestServiceStop);

}  // namespace

int KaMain(int argc, char** argv)
{
    if (argc < 2) {
        SERVICE_TABLE_ENTRY table[] = {{kAgentServiceName, ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcher(table))
            OutputDebugString("StartServiceCtrlDispatcher fails!\n");
        return 0;
    }
    const char* arg = argv[1];
    if (IsServiceSwitch(arg, "d", "debug"))
        return g_shell.ConsoleRun(ConsoleCtrlHandler, ServiceRun, DeleteGlobalObjects, "KaService", "KaDebug.log");
    if (IsServiceSwitch(arg, "i", "install"))
        return KaInstallService();
    if (IsServiceSwitch(arg, "u", "uninstall"))
        return KaUninstallService();
    OutputDebugString("Start Kestrin Service arguments error!\n");
    return 0;
}

void ServiceMain(uint32_t, char**)
{
    g_shell.Main(ServiceCtrlHandler, [] {
        int result = ServiceRun();
        DeleteGlobalObjects();
        return result;
    });
}

uint32_t ServiceCtrlHandler(uint32_t control, uint32_t, void*, void*) { return g_shell.Control(control); }

int ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    return g_shell.Report(state, exitCode, waitHint);
}

bool ConsoleCtrlHandler(uint32_t ctrlType) { return g_shell.ConsoleControl(ctrlType); }

void RequestServiceStop()
{
    KA_LOG_INFO("------------Service is being stopped------------\r\n");
    std::lock_guard<std::mutex> lock(g_evStopLock);
    if (g_evStop)
        g_evStop->Set();
}

int ServiceRun()
{
    // The log lock g_logCs is a static object: it exists before anything here runs.
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        g_evStop = Event::Create(true, false).release();
    }
    if (!KA_CHECK(g_evStop))
        return -1;
    g_smDeviceStop = Semaphore::Create(0, 512).release();
    if (!KA_CHECK(g_smDeviceStop))
        return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        g_pKaLog = CKaLog::CreateInstance();
    }
    if (!KA_CHECK(g_pKaLog))
        return -1;
    g_pKaLog->Init();
    g_pKaLog->Start();
    KA_LOG_INFO("------------Service is being started------------\r\n");
    LogOsVersion();

    int result = -1;
    bool linkStopped = false;
    g_pKaService = CKaService::CreateInstance();
    if (KA_CHECK(g_pKaService)) {
        g_pKaService->Init();
        g_pCfg = CKaConfig::CreateInstance();
        if (KA_CHECK(g_pCfg)) {
            g_pDevLink = CDevLink::CreateInstance();
            if (KA_CHECK(g_pDevLink)) {
                g_pDevLink->Init();
                g_pDevLink->SetHost(&g_devLinkHost);
                result = g_pKaService->Start();
                if (result == 0) {
                    g_pDevLink->Stop();
                    g_pKaService->Stop();
                    KA_LOG_INFO("---------------Service is stopped---------------\r\n\r\n");
                } else {
                    KA_LOG_ERROR("Start error %d!!\r\n", result);
                    g_pDevLink->Stop();
                    // The components were stopped by Run; end the service threads too (and
                    // anything waiting on the stop event) before the objects are released.
                    g_evStop->Set();
                    g_pKaService->Stop();
                }
                linkStopped = true;
            }
        }
    }
    if (!linkStopped && g_pDevLink)
        g_pDevLink->Stop();
    g_pKaLog->Stop();
    return result;
}

void DeleteGlobalObjects()
{
    // Every thread that calls into another component has ended before that component goes:
    // the firewall link's and the XML API server's connection threads were joined by their
    // Stop, the service threads and the credential pipe's thread by the service object's Stop.
    // What is left are the components' own jobs and threads, each ended by its Cleanup: the
    // syslog and VM-source jobs first (they post to the XML API server, the mapping table and
    // the firewall link), then the monitors, the XML API server, and the firewall link, which
    // everything before it may still post to. The service object, whose pools, mapping table
    // and allocation statistics all of them use, goes last.
    CKaSyslogIf* syslog = g_pSyslog;
    g_pSyslog = nullptr;  // unpublished before it is freed
    KaDestroySyslog(syslog);
    CleanupAndDelete(g_VMSources);
    CleanupAndDelete(g_pAD);
    CleanupAndDelete(g_pEdir);
    CleanupAndDelete(g_pOpenLdap);
    CleanupAndDelete(g_pDevLink);
    delete g_pKaService;  // its destructor runs its Cleanup
    g_pKaService = nullptr;
    KaLogDestroyGlobal();  // from here on lines go straight to the file
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        delete g_evStop;
        g_evStop = nullptr;
    }
    delete g_smDeviceStop;
    g_smDeviceStop = nullptr;
    delete g_pCfg;
    g_pCfg = nullptr;
    g_logFileMaxSize.store(KA_LOG_DEFAULT_MAX_SIZE);  // no configuration gives one any more
}
