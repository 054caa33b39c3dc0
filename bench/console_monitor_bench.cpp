// The console's Monitoring page at the mapping table's full size: filling its table from the
// agent's update messages (31 entries each, as the agent sends them), searching it, and the time
// one update message takes at full size while the page is shown (the page must keep up with the
// agent's change pass).
#include "KaController/Pages/KaMonitorDlg.h"
#include "KaController/Pages/MappingTable.h"

#include <QApplication>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kFull = 500000;
constexpr int kPerMessage = 31;

std::string Address(int i)
{
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
}

// One update body as the agent writes it: adds of [first, first + count), deletions of `dels`.
std::string Body(int first, int count, const std::vector<int>& dels = {}, const char* prefix = "user")
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ip_users>\n";
    if (count > 0) {
        text += "\t<add_list>\n";
        for (int i = first; i < first + count; ++i)
            text += "\t\t<entry>\n\t\t\t<ip>" + Address(i) + "</ip>\n\t\t\t<user>corp\\" + prefix +
                    std::to_string(i) + "</user>\n\t\t\t<timestamp>1765700000</timestamp>\n"
                    "\t\t\t<timeout>2700</timeout>\n\t\t</entry>\n";
        text += "\t</add_list>\n";
    }
    if (!dels.empty()) {
        text += "\t<del_list>\n";
        for (int i : dels)
            text += "\t\t<entry>\n\t\t\t<ip>" + Address(i) + "</ip>\n\t\t\t<user>corp\\user" + std::to_string(i) +
                    "</user>\n\t\t\t<timestamp>1765700000</timestamp>\n\t\t</entry>\n";
        text += "\t</del_list>\n";
    }
    return text + "</ip_users>";
}

std::vector<std::string> FullTableMessages()
{
    std::vector<std::string> bodies;
    for (int i = 0; i < kFull; i += kPerMessage)
        bodies.push_back(Body(i, std::min(kPerMessage, kFull - i)));
    return bodies;
}

const std::vector<std::string>& Messages()
{
    static const std::vector<std::string> bodies = FullTableMessages();
    return bodies;
}

// The whole table arriving after the console connects.
void BM_FillTable(benchmark::State& state)
{
    for (auto _ : state) {
        CMappingTable table;
        for (const std::string& body : Messages())
            table.ApplyUpdate(body);
        benchmark::DoNotOptimize(table.Size());
    }
    state.SetItemsProcessed(state.iterations() * kFull);
}
BENCHMARK(BM_FillTable)->Unit(benchmark::kMillisecond);

// A search over the full table: one that finds a few records, and one that stops at 1000.
void BM_Search(benchmark::State& state)
{
    static CMappingTable table = [] {
        CMappingTable t;
        for (const std::string& body : Messages())
            t.ApplyUpdate(body);
        return t;
    }();
    const char* text = state.range(0) == 0 ? "user49999" : "10.3.";
    size_t found = 0;
    for (auto _ : state) {
        bool truncated = false;
        found = table.Search(text, CKaMonitorDlg::MAX_SEARCH_RESULTS, truncated).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One update message at full size through the shown page (table, model and labels): half of
// it replaces users, half deletes and re-adds, as the change pass of a busy agent does.
void BM_PageUpdateAtFullSize(benchmark::State& state)
{
    CKaMonitorDlg page(nullptr);
    for (const std::string& body : Messages())
        page.OnUserIpMsg(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
    if (state.range(0) == 1) {  // searching while the changes arrive
        page.SearchEdit()->setText("user4999");
        page.OnBnClickedSearch();
    }
    std::vector<std::string> updates;
    for (int m = 0; m < 64; ++m) {
        const int base = (m * 7919 * kPerMessage) % (kFull - kPerMessage);
        std::vector<int> dels;
        for (int i = 0; i < kPerMessage / 2; ++i)
            dels.push_back(base + kPerMessage + i);
        updates.push_back(Body(base, kPerMessage - static_cast<int>(dels.size()), dels, "renamed"));
        updates.push_back(Body(base + kPerMessage, static_cast<int>(dels.size())));
    }
    size_t next = 0;
    for (auto _ : state) {
        const std::string& body = updates[next++ % updates.size()];
        page.OnUserIpMsg(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
    }
    state.SetItemsProcessed(state.iterations() * kPerMessage);
    state.counters["table"] = static_cast<double>(page.Table().Size());
}
BENCHMARK(BM_PageUpdateAtFullSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
