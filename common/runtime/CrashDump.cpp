#include "common/runtime/CrashDump.h"

#include "common/platform/CrashReport.h"
#include "common/platform/Paths.h"

#include <string>

namespace {
const char kDumpFileName[] = "KaService.dmp";
}  // namespace

int CrashDumpInit()
{
    std::string dir;
    if (kestrin::GetInstallDir(dir) != 0)
        return -1;
    return kestrin::InstallCrashReport(kestrin::PathJoin(dir, kDumpFileName));
}
