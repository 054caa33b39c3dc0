// Fuzz target for the Bloom-filter deserialiser: the input is a pushed filter payload. Whatever
// it reads must serialise again into a form that reads back to the same pair.
#include "KaService/Credentials/BloomFilter.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BloomFilter bf;
    int got = bf.Deserialize(data, size);
    if (got < 0)
        return 0;
    if (static_cast<size_t>(got) > size)
        abort();
    std::vector<uint8_t> out(bf.SerializedSize(BloomFilter::kBoth));
    if (bf.Serialize(out.data(), out.size(), BloomFilter::kBoth) != out.size())
        abort();
    BloomFilter back;
    if (back.Deserialize(out.data(), out.size()) != static_cast<int>(out.size()))
        abort();
    for (int v : {0, 1}) {
        if (back.PatternCount(v) != bf.PatternCount(v) ||
            std::memcmp(back.Md5Digest(v), bf.Md5Digest(v), 16) != 0)
            abort();
    }
    size_t len = 0;
    if (!bf.ToBase64(&len, BloomFilter::kBoth) || len != (out.size() + 2) / 3 * 4)
        abort();
    return 0;
}
