// Cost of one log line on the logging thread, with 1, 8 and 50 threads logging at once into a
// running log (its thread writing "KaDebug.log" in a temporary install folder).
#include "common/runtime/KaLog.h"
#include "common/runtime/KaLogLink.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

class DiscardingLink : public CKaLogLink {
public:
    int SendLogs(CMsgLogs*) override { return 0; }
};

// One log for the whole program, removed with its folder at exit.
struct RunningLog {
    RunningLog()
    {
        char tmpl[] = "/tmp/kalog_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", dir.c_str(), 1);
        g_pLogLink = &link;
        log = CKaLog::CreateInstance();
        log->Init();
        log->Start();
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        g_pKaLog = log;
    }
    ~RunningLog()
    {
        log->Stop();
        {
            std::lock_guard<std::recursive_mutex> lock(g_logCs);
            g_pKaLog = nullptr;
        }
        log->Destroy();
        g_pLogLink = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    DiscardingLink link;
    CKaLog* log = nullptr;
};

RunningLog& Log()
{
    static RunningLog running;
    return running;
}

void BM_LogLine(benchmark::State& state)
{
    Log();
    g_debugLevel = KA_LOG_LEVEL_INFO;
    int i = 0;
    for (auto _ : state)
        KA_LOG_INFO("Device thread %d got request %s for %s\r\n", ++i, "user_ip", "10.1.2.3");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();

// A line below the level: only the level test.
void BM_FilteredLine(benchmark::State& state)
{
    Log();
    g_debugLevel = KA_LOG_LEVEL_INFO;
    int i = 0;
    for (auto _ : state)
        KA_LOG_DEBUG("Device thread %d got request %s\r\n", ++i, "user_ip");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();

}  // namespace
