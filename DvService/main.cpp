// The device-management service program DvService.
#include "DvService/Service/DvShell.h"
#include "common/runtime/CrashDump.h"

int main(int argc, char** argv)
{
    CrashDumpInit("DvService");  // before any other thread exists
    return DvMain(argc, argv);
}
