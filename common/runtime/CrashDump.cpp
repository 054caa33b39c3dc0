/*
 * Joins the install folder with the dump file name and hands that path and the program name to
 * InstallCrashReport; if the folder lookup fails, it returns -1 without installing anything.
 */
#include "common/runtime/CrashDump.h"

#include "common/platform/CrashReport.h"
#include "common/platform/Paths.h"

#include <string>

const char KA_CRASH_DUMP_FILE[] = "KaService.dmp";

int CrashDumpInit(const char* programName, const char* dumpFileName)
{
    std::string dir;
    if (kestrin::GetInstallDir(dir) != 0)
        return -1;
    return kestrin::InstallCrashReport(kestrin::PathJoin(dir, dumpFileName), programName);
}
