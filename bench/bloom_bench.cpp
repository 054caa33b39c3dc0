// Credential Bloom filters: building a pair from 100,000 credential keys, its MD5 digests and
// its Base64 form (what a firewall's bloomfilter request costs), at the default size and at a
// size that suits that many keys.
#include "KaService/Credentials/BloomFilter.h"
#include "common/runtime/qrv_md4.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kKeys = 100000;

const std::vector<std::vector<uint8_t>>& Keys()
{
    // Built once, on the first call, and shared by every benchmark; each key comes from a distinct
    // account name and the MD4 hash of a password text that differs for each i.
    static const std::vector<std::vector<uint8_t>> keys = [] {
        std::vector<std::vector<uint8_t>> out;
        out.reserve(kKeys);
        for (int i = 0; i < kKeys; ++i) {
            std::string name = "CORP\\User" + std::to_string(i);
            std::string password = "Pw-" + std::to_string(i * 7919);
            uint8_t hash[16];
            qrv_md4(password.data(), password.size(), hash);
            uint8_t key[kCredentialKeySize];
            // BuildCredentialKey returns the key's length, so only that many bytes of the buffer
            // are copied into the stored key.
            uint16_t len = BuildCredentialKey(name.c_str(), hash, key);
            out.emplace_back(key, key + len);
        }
        return out;
    }();
    return keys;
}

void Fill(BloomFilter& bf, uint32_t bits)
{
    // Reset starts both arrays empty at the requested bit count, so each build inserts all kKeys
    // keys into a clean filter.
    bf.Reset(bits, BloomFilter::kBoth);
    for (const auto& k : Keys())
        bf.Insert(k.data(), k.size());
}

void BM_Build100k(benchmark::State& state)
{
    BloomFilter bf;
    // Builds the shared key set before timing starts, so the first timed iteration does not
    // include generating 100,000 keys.
    Keys();
    for (auto _ : state) {
        Fill(bf, static_cast<uint32_t>(state.range(0)));
        // Keeps the built bits visibly in use, so the insert loop cannot be optimised away.
        benchmark::DoNotOptimize(bf.Array(1)->m_bits);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Build100k)->Arg(65536)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

void BM_Md5Digest(benchmark::State& state)
{
    BloomFilter bf;
    Fill(bf, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bf.Md5Digest(0));
        benchmark::DoNotOptimize(bf.Md5Digest(1));
    }
    // Each iteration computes two digests, and both are counted at array 0's byte count.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(bf.Array(0)->ByteCount()));
}
BENCHMARK(BM_Md5Digest)->Arg(65536)->Arg(1 << 21)->Unit(benchmark::kMicrosecond);

void BM_ToBase64(benchmark::State& state)
{
    BloomFilter bf;
    Fill(bf, static_cast<uint32_t>(state.range(0)));
    size_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bf.ToBase64(&len, BloomFilter::kVersion2));
    // Throughput is counted at the serialized size of version 1, not at the length of the Base64
    // text returned in len.
    state.SetBytesProcessed(state.iterations() * int64_t(bf.SerializedSize(1)));
}
BENCHMARK(BM_ToBase64)->Arg(65536)->Arg(1 << 21)->Unit(benchmark::kMicrosecond);

// Everything a push and a reply cost together: build, digest both versions, encode version 2.
void BM_BuildDigestEncode100k(benchmark::State& state)
{
    BloomFilter bf;
    // Same reason as in BM_Build100k: key generation stays outside the timed loop.
    Keys();
    size_t len = 0;
    for (auto _ : state) {
        Fill(bf, static_cast<uint32_t>(state.range(0)));
        benchmark::DoNotOptimize(bf.Md5Digest(0));
        benchmark::DoNotOptimize(bf.Md5Digest(1));
        benchmark::DoNotOptimize(bf.ToBase64(&len, BloomFilter::kVersion2));
    }
}
BENCHMARK(BM_BuildDigestEncode100k)->Arg(65536)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

}  // namespace
