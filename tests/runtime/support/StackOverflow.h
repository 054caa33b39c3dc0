#pragma once
// A stack overflow for the crash-report tests: recurses until the calling thread's stack is
// exhausted (long before the limit is reached, which only keeps the recursion from being seen as
// endless).
namespace kestrin::test {

inline volatile int g_overflowLimit = 1 << 30;

[[gnu::noinline]] inline int Overflow(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_overflowLimit)
        return pad[0];
    return Overflow(depth + 1) + pad[0];
}

}  // namespace kestrin::test
