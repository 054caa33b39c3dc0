/*
 * Converts bytes to and from Base64 text with the standard alphabet and '=' fill. The string and
 * vector forms size a buffer for the raw routines and then trim it to what those routines wrote.
 */
#include "common/runtime/qrv_base64.h"

#include <cstdint>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, or -1.
int DecodeChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

template <typename Bytes>
bool DecodeInto(std::string_view text, Bytes& out)
{
    // length / 4 * 3 is the most a valid text can decode to; the result is then cut to the count
    // written, and a failure (-1) leaves out empty.
    out.assign(text.size() / 4 * 3, 0);
    const int n = qrv_base64_decode(out.data(), text.data(), text.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
}

}  // namespace

int qrv_base64_encode(char* out, const void* data, size_t length)
{
    const uint8_t* in = static_cast<const uint8_t*>(data);
    char* p = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One or two leftover bytes give two or three characters, filled to four with '='; for
    // example, the single byte 0x4D gives "TQ==".
    if (size_t rest = length - i; rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= uint32_t{in[i + 1]} << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return static_cast<int>(p - out);
}

int qrv_base64_decode(void* out, const char* text, size_t length)
{
    if (length == 0)
        return 0;
    if (length % 4 != 0)
        return -1;
    uint8_t* o = static_cast<uint8_t*>(out);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length; i += 4) {
        bool last = i + 4 == length;
        int pad = 0;
        // Fill is looked for only in the last group of four, so an '=' anywhere else reaches
        // DecodeChar and fails the decode.
        if (last && t[i + 3] == '=')
            pad = t[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = DecodeChar(t[i + k]);
            if (v[k] < 0)
                return -1;
        }
        uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                     uint32_t(v[3]);
        *o++ = static_cast<uint8_t>(w >> 16);
        // Each '=' drops one output byte: a group with two '=' yields one byte, a group with one
        // yields two.
        if (pad < 2)
            *o++ = static_cast<uint8_t>(w >> 8);
        if (pad < 1)
            *o++ = static_cast<uint8_t>(w);
    }
    return static_cast<int>(o - static_cast<uint8_t*>(out));
}

std::string qrv_base64_encode_string(const void* data, size_t length)
{
    // Room for every group of four plus the NUL that qrv_base64_encode writes; the resize then
    // leaves the NUL out of the string.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(qrv_base64_encode(text.data(), data, length)));
    return text;
}

bool qrv_base64_decode_string(std::string_view text, std::string& out)
{
    return DecodeInto(text, out);
}

bool qrv_base64_decode_string(std::string_view text, std::vector<uint8_t>& out)
{
    return DecodeInto(text, out);
}
