// Fuzz target for the UTF-16 conversion behind NTLM (passwords from the user file and the
// probes' account, names): the input is the text. Accepted text comes back unchanged when its
// UTF-16 form is read back, surrogate pairs included; refused text leaves nothing behind.
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmV2.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string wide;
    if (!NtlmUtf16le(text, wide)) {
        if (!wide.empty())
            abort();
        return 0;
    }
    if (wide.size() % 2 != 0 || wide.size() < size / 2 || wide.size() > size * 2)
        abort();
    // Read the UTF-16LE form back: every high surrogate is followed by a low one, and no low
    // one stands alone.
    std::string back;
    const auto* w = reinterpret_cast<const uint8_t*>(wide.data());
    const size_t units = wide.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = w[2 * i] | (static_cast<uint32_t>(w[2 * i + 1]) << 8);
        if (u >= 0xDC00 && u <= 0xDFFF)
            abort();
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units)
                abort();
            const uint32_t low = w[2 * i + 2] | (static_cast<uint32_t>(w[2 * i + 3]) << 8);
            if (low < 0xDC00 || low > 0xDFFF)
                abort();
            kestrin::AppendUtf8(back, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        kestrin::AppendUtf8(back, u);
    }
    if (back != text)
        abort();
    // The decoder the relay reads names with gives the same text.
    if (kestrin::Utf16LeToUtf8(w, wide.size()) != text)
        abort();
    return 0;
}
