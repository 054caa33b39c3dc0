// KaController: the administrators' console of Kestrin Agent.
#include "KaController/KaControllerApp.h"
#include "common/runtime/CrashDump.h"
#include "common/runtime/KaLog.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Before Qt starts any thread. Its own file name: the console shares the agent's folder.
    CrashDumpInit("KaController", "KaController.dmp");
    // The console keeps no log: the runtime's log lines (its frame reader's refusals) would
    // otherwise land in the agent's log file of the install folder.
    g_debugLevel.store(KA_LOG_LEVEL_NONE);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KaController"));
    CKaControllerApp theApp;
    return theApp.InitInstance();
}
