/*
 * Converts code points and UTF-16LE text to UTF-8, and shortens UTF-8 text to a byte limit without
 * splitting a sequence; LogName uses that cut and adds a visible "...".
 */
#include "common/platform/Utf8.h"

namespace kestrin {

void AppendUtf8(std::string& out, uint32_t cp)
{
    // Encodes by range: one byte below 0x80, two below 0x800, three below 0x10000, else four.
    // U+00E9 gives 0xC3 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t size)
{
    std::string out;
    out.reserve(size);
    const size_t units = size / 2;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
        // A high surrogate followed by a low one combines and both units are consumed: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t low = data[2 * i + 2] | (static_cast<uint32_t>(data[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

void CutUtf8(std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return;
    // maxBytes indexes the first byte dropped, and a continuation byte there drops its whole
    // sequence: "aé" (61 C3 A9) cut to 2 keeps "a".
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the sequence the cut falls into.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

std::string LogName(std::string_view name, size_t maxBytes)
{
    std::string out(name);
    if (out.size() > maxBytes) {
        constexpr std::string_view kMark = "...";
        // Room is kept for the mark: 100 ASCII bytes at 96 give 93 + "..." = 96. A cut that steps
        // back may leave the result under maxBytes, and a maxBytes below 3 gets a shortened mark.
        CutUtf8(out, maxBytes > kMark.size() ? maxBytes - kMark.size() : 0);
        out += kMark.substr(0, maxBytes - out.size());
    }
    return out;
}

}  // namespace kestrin
