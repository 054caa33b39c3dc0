// Parsing and writing the object database's XML against pugixml on the same documents: a
// 31-entry mapping update body and a 6 MB XML API request body.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj_xml.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Both readers take tens of megabytes for the 6 MB document. glibc serves large blocks by mmap
// until a freed one raises its threshold, so depending on what ran before, one reader or the
// other page-faults its memory afresh on every pass (pugixml measured 4 ms and 12 ms on the same
// machine). Fixed thresholds put both in the steady state a long-running process reaches.
const int kMallocSettled = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return 0;
}();

// An update body as the firewall link sends it: ip_users/add_list with 31 entries.
std::string UpdateBody()
{
    qrv_alloc_stats stats{};
    qrv_objdb* db = qrv_objdb_construct(&stats, "ip_users", QRV_OBJ_NO_ID, 1024);
    qrv_obj* list = qrv_obj_add_tag(qrv_objdb_get_root_obj(db), "add_list");
    for (int i = 0; i < 31; i++) {
        qrv_obj* e = qrv_obj_add_tag(list, "entry");
        char buf[64];
        snprintf(buf, sizeof(buf), "10.1.%d.%d", i / 200, i % 200 + 1);
        qrv_obj_add_tag_value(e, "ip", buf);
        snprintf(buf, sizeof(buf), "corp\\user%04d", i);
        qrv_obj_add_tag_value(e, "user", buf);
        qrv_obj_add_tag_value(e, "timestamp", "1700000000");
        qrv_obj_add_tag_value(e, "timeout", "2700");
    }
    std::string text;
    size_t len = 0;
    qrv_obj_xml_do_print_xml(qrv_objdb_get_root_obj(db), nullptr, nullptr, &len, 0);
    text.resize(len + 1);
    char* pos = text.data();
    size_t room = text.size();
    qrv_obj_xml_do_print_xml(qrv_objdb_get_root_obj(db), nullptr, &pos, &room, 0);
    text.resize(len);
    qrv_objdb_destruct(db);
    return text;
}

// An XML API request of about 6 MB: logins with name, address and time-out attributes.
std::string RequestBody()
{
    std::string text = "<uid-message>\n<version>1.0</version>\n<type>update</type>\n<payload>\n<login>\n";
    char line[128];
    for (int i = 0; text.size() < 6000000 - 200; i++) {
        snprintf(line, sizeof(line), "<entry name=\"corp\\user%06d\" ip=\"10.%d.%d.%d\" timeout=\"20\"/>\n",
                 i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
        text += line;
    }
    return text + "</login>\n</payload>\n</uid-message>\n";
}

const std::string& Doc(int which)
{
    static const std::string update = UpdateBody();
    static const std::string request = RequestBody();
    return which == 0 ? update : request;
}

void ReadQrv(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE];
    for (auto _ : state) {
        qrv_objdb* db = qrv_obj_xml_from_buf(&stats, text.c_str(), 1024, err);
        if (!db)
            state.SkipWithError(err);
        qrv_objdb_destruct(db);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ReadPugi(benchmark::State& state)
{
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size()))
            state.SkipWithError("pugixml refused the document");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Writing: count, then write into a buffer (the message code's two passes) against pugixml's
// save into a string, each from a tree read from the same document.
void WriteQrv(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE];
    qrv_objdb* db = qrv_obj_xml_from_buf(&stats, text.c_str(), 1024, err);
    char inline_buf[8000];
    size_t written = 0;
    for (auto _ : state) {
        char* out;
        size_t len;
        if (qrv_obj_xml_to_xml_buf(&stats, qrv_objdb_get_root_obj(db), 0, inline_buf,
                                   sizeof(inline_buf), &out, &len) != 0)
            state.SkipWithError("write failed");
        written = len;
        if (out != inline_buf)
            qrv_free(&stats, out, len + 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
    qrv_objdb_destruct(db);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override
    {
        out.append(static_cast<const char*>(data), size);
    }
};

void WritePugi(benchmark::State& state)
{
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    size_t written = 0;
    for (auto _ : state) {
        StringWriter w;
        doc.save(w, "\t");
        written = w.out.size();
        benchmark::DoNotOptimize(w.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

// Reading with both in turn in one process (which goes first alternates), reporting the ratio of
// their times taken side by side: what the machine does meanwhile weighs on both alike.
void ReadRatio(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE];
    using Clock = std::chrono::steady_clock;
    const int rounds = state.range(0) == 0 ? 200 : 1;  // the small document: enough to time
    double qrv = 0, pugi = 0;
    bool qrv_first = true;
    for (auto _ : state) {
        for (int n = 0; n < 2; n++) {
            const bool do_qrv = (n == 0) == qrv_first;
            const auto t0 = Clock::now();
            for (int r = 0; r < rounds; r++) {
                if (do_qrv) {
                    qrv_objdb* db = qrv_obj_xml_from_buf(&stats, text.c_str(), 1024, err);
                    if (!db)
                        state.SkipWithError(err);
                    qrv_objdb_destruct(db);
                } else {
                    pugi::xml_document doc;
                    if (!doc.load_buffer(text.data(), text.size()))
                        state.SkipWithError("pugixml refused the document");
                    benchmark::DoNotOptimize(doc.first_child());
                }
            }
            (do_qrv ? qrv : pugi) += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        qrv_first = !qrv_first;
    }
    state.counters["qrv_vs_pugi"] = qrv / pugi;
}

// Argument 0: the 31-entry update body; 1: the 6 MB request body.
BENCHMARK(ReadQrv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadPugi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteQrv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(WritePugi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
