#include "common/runtime/CrashDump.h"

#include "common/platform/CrashReport.h"
#include "common/platform/Paths.h"

#include <cerrno>
#include <string>

int CrashDumpInit()
{
    std::string dir;
    if (kestrin::GetInstallDir(dir) != 0)
        return -1;
    std::string name = program_invocation_short_name;
    return kestrin::InstallCrashReport(kestrin::PathJoin(dir, name + ".dmp"));
}

namespace {
// Installed before main so that a crash during the start of the program is reported too.
const int g_crashDumpInstalled = CrashDumpInit();
}  // namespace
