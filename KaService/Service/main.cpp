// The agent program KaService.
#include "KaService/Service/ServiceShell.h"
#include "common/runtime/CrashDump.h"

int main(int argc, char** argv)
{
    CrashDumpInit("KaService");  // before any other thread exists
    return KaMain(argc, argv);
}
