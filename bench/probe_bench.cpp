// Client probing: whole probes (TLS connection, Identify, NTLM-authenticated enumeration of
// the logged-on user) completed per second against the fake WinRM service with 40 probes
// running at once, as the pool "probing" runs them; once with a machine that answers at once
// and once with machines that take 50 ms to answer.
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "common/platform/WinRmProbe.h"
#include "common/runtime/NtlmV2.h"
#include "tests/peers/FakeWinRm.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace kestrin;
using namespace kestrin::test;

namespace {

struct Rig {
    std::string dir;
    std::unique_ptr<FakeWinRm> fake;
    std::unique_ptr<CWinRmProbe> probe;

    Rig()
    {
        char tmpl[] = "/tmp/kestrin-probebench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/trust");
        std::ofstream(dir + "/trust/ca.pem") << TestCerts::Shared().ca.cert;
        fake = std::make_unique<FakeWinRm>(std::vector<std::string>{"127.0.0.1"}, false, 48);
        WinRmSettings s;
        s.port = fake->Port();
        s.user = std::string(FakeWinRm::kDomain) + "\\" + FakeWinRm::kUser;
        s.password = FakeWinRm::kPassword;
        s.trustDir = dir + "/trust";
        s.ntlm = NtlmNewInitiator;
        probe = std::make_unique<CWinRmProbe>(s);
        SetWmiProbe(probe.get());
    }
    ~Rig()
    {
        SetWmiProbe(nullptr);
        probe.reset();
        fake.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

void BM_ProbesWith40Running(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (state.thread_index() == 0)
        rig.fake->SetMachine("127.0.0.1", WinRmMachine{{"CORP\\Alice"}, static_cast<int>(state.range(0)), ""});
    KaADProbeInfo info;
    info.m_address = "127.0.0.1";
    int64_t failed = 0;
    for (auto _ : state) {
        std::string name;
        if (KaADProbeWmi(&info, name, static_cast<uint32_t>(state.thread_index())) != 0)
            ++failed;
        benchmark::DoNotOptimize(name);
    }
    state.counters["probes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ProbesWith40Running)->Arg(0)->Arg(50)->Threads(40)->UseRealTime()->MinTime(3.0);

}  // namespace
