#pragma once
// Takes a fuzz input apart: single bytes and byte strings whose lengths come from the input
// itself. Past the end every byte reads as 0 and every string as empty.
#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzReader {
    const uint8_t* p;
    size_t n;
    uint8_t Byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    std::string Bytes(size_t len)
    {
        len = len < n ? len : n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
    // A string of up to 255 bytes, and one of up to 65,535 bytes (a big-endian length first).
    std::string Short() { return Bytes(Byte()); }
    std::string Long()
    {
        size_t len = Byte();
        len = len << 8 | Byte();
        return Bytes(len);
    }
};
