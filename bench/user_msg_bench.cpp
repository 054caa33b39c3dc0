// Framed messages over loopback TLS: frames per second and bytes per second for small frames
// (a 31-entry mapping update) and large frames (an 8 MiB body), each against a plain
// SSL_write/SSL_read loop moving the same bytes over the same kind of connection (the limit
// the transport itself sets). The ratio of the two is the codec's cost.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_user_msg.h"
#include "tests/peers/TlsPair.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

using kestrin::test::PeerRead;
using kestrin::test::PeerWrite;
using kestrin::test::TlsPair;

namespace {

constexpr size_t kLargeBody = 8u << 20;

// The body of a full mapping update: 31 added user mappings.
qrv_objdb* MakeUpdateBody(qrv_alloc_stats* stats)
{
    qrv_objdb* db = qrv_objdb_construct(stats, "ip_users", 0, QRV_USER_MSG_DB_BUCKETS);
    qrv_obj* list = qrv_obj_add_tag(qrv_objdb_get_root_obj(db), "add_list");
    for (int i = 0; i < 31; ++i) {
        qrv_obj* entry = qrv_obj_add_tag(list, "entry");
        qrv_obj_add_tag_value(entry, "ip", ("10.20.30." + std::to_string(i + 1)).c_str());
        qrv_obj_add_tag_value(entry, "user", ("corp\\user" + std::to_string(i)).c_str());
        qrv_obj_add_tag_value(entry, "timestamp", "1700000000");
        qrv_obj_add_tag_value(entry, "timeout", "2700");
    }
    return db;
}

// Composes one frame the way the firewall link does: the update body printed from its tree,
// or the large raw body pointed at.
int Compose(qrv_user_msg* msg, qrv_objdb* body, std::vector<char>& raw)
{
    qrv_user_msg_reset(msg);
    qrv_user_msg_set_op(msg, QRV_USER_MSG_OP_REPLY);
    qrv_user_msg_set_cmd(msg, QRV_USER_MSG_CMD_USER_IP);
    qrv_user_msg_set_status(msg, 1);
    if (body) {
        if (int rc = qrv_user_msg_bodydb_to_body(msg, body))
            return rc;
    } else {
        qrv_user_msg_set_is_xml(msg, 0);
        msg->body = raw.data();
        msg->body_len = static_cast<uint32_t>(raw.size());
    }
    return qrv_user_msg_msgdb_to_msg(msg);
}

size_t FrameSize(const qrv_user_msg* msg) { return QRV_USER_MSG_HDR_SIZE + msg->msg_len + msg->body_len; }

void Report(benchmark::State& state, size_t frameBytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["frame_bytes"] = static_cast<double>(frameBytes);
}

// Codec: a writer thread composes and writes every frame; the benchmark thread reads and
// parses them.
void RunCodec(benchmark::State& state, bool large)
{
    g_debugLevel = KA_LOG_LEVEL_ERROR;
    TlsPair pair;
    qrv_alloc_stats stats{};
    qrv_objdb* body = large ? nullptr : MakeUpdateBody(&stats);
    std::vector<char> raw(large ? kLargeBody : 0, 'x');
    qrv_user_msg* out = qrv_user_msg_construct(&stats);
    qrv_user_msg* in = qrv_user_msg_construct(&stats);
    Compose(out, body, raw);
    const size_t frameBytes = FrameSize(out);

    const int64_t frames = static_cast<int64_t>(state.max_iterations);
    std::thread writer([&] {
        for (int64_t i = 0; i < frames; ++i)
            if (Compose(out, body, raw) != 0 || qrv_user_msg_write(pair.server(), out) != 0)
                return;
    });
    for (auto _ : state) {
        if (qrv_user_msg_read(pair.client(), in) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        qrv_user_msg_reset(in);
    }
    writer.join();
    Report(state, frameBytes);
    out->body = nullptr;  // the raw body belongs to the benchmark
    qrv_user_msg_destruct(out);
    qrv_user_msg_destruct(in);
    if (body)
        qrv_objdb_destruct(body);
}

// Transport limit: the same frame bytes with one SSL_write per frame and SSL_read until the
// frame is in.
void RunPlain(benchmark::State& state, bool large)
{
    TlsPair pair;
    qrv_alloc_stats stats{};
    qrv_objdb* body = large ? nullptr : MakeUpdateBody(&stats);
    std::vector<char> raw(large ? kLargeBody : 0, 'x');
    qrv_user_msg* out = qrv_user_msg_construct(&stats);
    Compose(out, body, raw);
    std::vector<char> frame(FrameSize(out));
    qrv_user_msg_hdr hdr = out->hdr;
    qrv_user_msg_hdr_encode(&hdr, reinterpret_cast<uint8_t*>(frame.data()));
    std::copy(out->msg, out->msg + out->msg_len, frame.begin() + QRV_USER_MSG_HDR_SIZE);
    std::copy(out->body, out->body + out->body_len, frame.begin() + QRV_USER_MSG_HDR_SIZE + out->msg_len);
    std::vector<char> in(frame.size());

    const int64_t frames = static_cast<int64_t>(state.max_iterations);
    std::thread writer([&] {
        for (int64_t i = 0; i < frames; ++i)
            if (PeerWrite(pair.server(), frame.data(), frame.size()) != frame.size())
                return;
    });
    for (auto _ : state) {
        if (PeerRead(pair.client(), in.data(), in.size()) != in.size()) {
            state.SkipWithError("read failed");
            break;
        }
    }
    writer.join();
    Report(state, frame.size());
    out->body = nullptr;
    qrv_user_msg_destruct(out);
    if (body)
        qrv_objdb_destruct(body);
}

void BM_CodecSmallUpdate(benchmark::State& state) { RunCodec(state, false); }
void BM_PlainSmallUpdate(benchmark::State& state) { RunPlain(state, false); }
void BM_CodecLargeBody(benchmark::State& state) { RunCodec(state, true); }
void BM_PlainLargeBody(benchmark::State& state) { RunPlain(state, true); }

}  // namespace

BENCHMARK(BM_CodecSmallUpdate)->UseRealTime();
BENCHMARK(BM_PlainSmallUpdate)->UseRealTime();
BENCHMARK(BM_CodecLargeBody)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLargeBody)->UseRealTime()->Unit(benchmark::kMillisecond);
