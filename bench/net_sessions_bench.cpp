// Sessions: one whole enumeration of a controller's open sessions through the file-backed list,
// as a session pass walks it (three sessions a call), for 1,200 and 12,000 sessions.
#include "common/platform/LastError.h"
#include "common/platform/NetSessions.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace kestrin;

namespace {

void BM_SessionPass(benchmark::State& state)
{
    char tmpl[] = "/tmp/kestrin-sessionbench-XXXXXX";
    // The temporary folder becomes KESTRIN_SYSTEM_DIR before the list object is built, and the
    // session file is written under it.
    const std::string dir = mkdtemp(tmpl);
    setenv("KESTRIN_SYSTEM_DIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/netapi/sessions");
    {
        std::ofstream out(dir + "/netapi/sessions/dc1");
        for (int64_t i = 0; i < state.range(0); ++i)
            out << "\\\\10." << i / 65536 << "." << i / 256 % 256 << "." << i % 256 << "\tuser" << i << "\t5\t1\n";
    }
    CFileNetSessions list;
    for (auto _ : state) {
        uint32_t resume = 0;
        size_t walked = 0;
        uint32_t rc;
        // resume carries the position from one call to the next. A fresh buffer is used each call,
        // and the pass ends on the first return other than ERROR_MORE_DATA.
        do {
            SessionBuffer buffer;
            rc = list.NetSessionEnum("dc1", buffer, resume);
            walked += buffer.entries.size();
        } while (rc == ERROR_MORE_DATA);
        benchmark::DoNotOptimize(walked);
    }
    // kIsRate divides the total of iterations × sessions by the elapsed time.
    state.counters["sessions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
    // The variable is cleared and the folder removed so the next argument starts from a new
    // folder.
    unsetenv("KESTRIN_SYSTEM_DIR");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionPass)->Arg(1200)->Arg(12000)->Unit(benchmark::kMillisecond);

}  // namespace
