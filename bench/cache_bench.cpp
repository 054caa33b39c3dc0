// qrv_cache against std::unordered_map on the mapping table's shape: 524288 entries of 16-byte
// address keys, bucket count a quarter of the maximum.
#include "common/runtime/qrv_cache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kEntries = 524288;

using Key = std::array<uint8_t, 16>;

struct KeyHash {
    size_t operator()(const Key& k) const
    {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
};
using StdMap = std::unordered_map<Key, void*, KeyHash>;

// 2 * kEntries IPv4-mapped addresses ::ffff:10.x.y.z, the mapping table's usual keys, in random
// order; the first kEntries fill a table, the rest are the new keys of evicting inserts.
const std::vector<Key>& AllKeys()
{
    static std::vector<Key> keys;
    if (keys.empty()) {
        for (uint32_t i = 0; i < 2 * kEntries; i++) {
            Key k{};
            k[10] = k[11] = 0xFF;
            uint32_t ip = 0x0A000000u + i;
            k[12] = static_cast<uint8_t>(ip >> 24);
            k[13] = static_cast<uint8_t>(ip >> 16);
            k[14] = static_cast<uint8_t>(ip >> 8);
            k[15] = static_cast<uint8_t>(ip);
            keys.push_back(k);
        }
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    }
    return keys;
}

// The first kEntries keys.
std::vector<Key> Keys()
{
    return std::vector<Key>(AllKeys().begin(), AllKeys().begin() + kEntries);
}

qrv_cache* MakeCache()
{
    return qrv_cache_construct(nullptr, kEntries, kEntries / 4);
}

void BM_CacheInsert(benchmark::State& state)
{
    const auto keys = Keys();
    for (auto _ : state) {
        qrv_cache* c = MakeCache();
        for (const Key& k : keys) {
            void* v = const_cast<uint8_t*>(k.data());
            qrv_cache_insert(c, k.data(), &v);
        }
        state.PauseTiming();
        qrv_cache_destruct(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_StdMapInsert(benchmark::State& state)
{
    const auto keys = Keys();
    for (auto _ : state) {
        auto* m = new StdMap;
        for (const Key& k : keys)
            (*m)[k] = const_cast<uint8_t*>(k.data());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// state.range(0): 1 moves each entry found to the newest end of the age list (the agent's
// lookups do), 0 only finds it, as std::unordered_map's find does.
void BM_CacheLookup(benchmark::State& state)
{
    const auto keys = Keys();
    qrv_cache* c = MakeCache();
    for (const Key& k : keys) {
        void* v = const_cast<uint8_t*>(k.data());
        qrv_cache_insert(c, k.data(), &v);
    }
    std::vector<Key> order(keys);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        void** v;
        benchmark::DoNotOptimize(qrv_cache_find(c, order[i].data(), &v, static_cast<int>(state.range(0))));
        if (++i == order.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    qrv_cache_destruct(c);
}

void BM_StdMapLookup(benchmark::State& state)
{
    const auto keys = Keys();
    StdMap m;
    for (const Key& k : keys)
        m[k] = const_cast<uint8_t*>(k.data());
    std::vector<Key> order(keys);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(order[i]));
        if (++i == order.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Lookups of both in turn, 16,384 at a time, in one process: the ratio of each kind of qrv_cache
// lookup to std::unordered_map's find, from times taken side by side, so that what the machine
// does meanwhile weighs on both alike. Each run of lookups takes keys of its own, none of which
// the runs just before it looked up.
void BM_LookupRatio(benchmark::State& state)
{
    const auto keys = Keys();
    qrv_cache* c = MakeCache();
    StdMap m;
    for (const Key& k : keys) {
        void* v = const_cast<uint8_t*>(k.data());
        qrv_cache_insert(c, k.data(), &v);
        m[k] = v;
    }
    std::vector<Key> order(keys);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    using Clock = std::chrono::steady_clock;
    constexpr size_t kRun = 16384;
    size_t i = 0;
    auto next = [&] {
        const Key* run = &order[i];
        if ((i += kRun) + kRun > order.size())
            i = 0;
        return run;
    };
    // The three kinds take turns at going first, so that none always follows the same other.
    double total[3] = {};  // qrv_cache with touch, std::unordered_map, qrv_cache without
    int first = 0;
    for (auto _ : state) {
        for (int n = 0; n < 3; n++) {
            const int kind = (first + n) % 3;
            const Key* run = next();
            const auto t0 = Clock::now();
            for (size_t j = 0; j < kRun; j++) {
                if (kind == 1) {
                    benchmark::DoNotOptimize(m.find(run[j]));
                } else {
                    void** v;
                    benchmark::DoNotOptimize(qrv_cache_find(c, run[j].data(), &v, kind == 0));
                }
            }
            total[kind] += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        first = (first + 1) % 3;
    }
    state.counters["touch_vs_std"] = total[0] / total[1];
    state.counters["find_vs_std"] = total[2] / total[1];
    qrv_cache_destruct(c);
}

// A full cache: every insert of a new key evicts the oldest entry.
void BM_CacheEvictingInsert(benchmark::State& state)
{
    const auto& keys = AllKeys();
    qrv_cache* c = MakeCache();
    for (uint32_t i = 0; i < kEntries; i++) {
        void* v = const_cast<uint8_t*>(keys[i].data());
        qrv_cache_insert(c, keys[i].data(), &v);
    }
    size_t i = kEntries;
    for (auto _ : state) {
        void* v = const_cast<uint8_t*>(keys[i].data());
        qrv_cache_insert(c, keys[i].data(), &v);
        if (++i == keys.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    qrv_cache_destruct(c);
}

// The same work on std::unordered_map: insert the new key, erase the oldest one (insertion order
// kept in a ring of keys, as a minimal LRU without touch).
void BM_StdMapEvictingInsert(benchmark::State& state)
{
    const auto& keys = AllKeys();
    StdMap m;
    for (uint32_t i = 0; i < kEntries; i++)
        m[keys[i]] = const_cast<uint8_t*>(keys[i].data());
    size_t oldest = 0, next = kEntries;
    for (auto _ : state) {
        m.erase(keys[oldest]);
        m[keys[next]] = const_cast<uint8_t*>(keys[next].data());
        if (++oldest == keys.size())
            oldest = 0;
        if (++next == keys.size())
            next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CacheInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheLookup)->ArgName("touch")->Arg(1)->Arg(0);
BENCHMARK(BM_StdMapLookup);
BENCHMARK(BM_LookupRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheEvictingInsert);
BENCHMARK(BM_StdMapEvictingInsert);
