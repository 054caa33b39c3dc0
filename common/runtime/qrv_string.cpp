/*
 * Formatting, copying, comparing, escaping and checking of C strings and string views. The three
 * XML escapers share one entity table, XmlEntity, so they replace the same four characters. The
 * UTF-8 routines are built at two strengths. qrv_utf8_seq_len reads only a lead byte's high bits
 * and backs the structural copy, check and lower-casing. qrv_utf8_decode also refuses overlong
 * forms, surrogates and values above U+10FFFF, and backs every XML text and name check. Copies and
 * frees go through the accounted allocator, which is passed the same strlen + 1 byte count when a
 * string is made and when it is freed.
 */
#include "common/runtime/qrv_string.h"

#include "common/runtime/KaLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int qrv_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A null buffer is passed as size 0 so vsnprintf only measures; its return is the full length
    // the text would have, not what fit.
    int n = vsnprintf(buf, buf ? size : 0, fmt, ap);
    va_end(ap);
    if (!buf || n < 0)
        return n;
    // Example: size 4 and text "hello" give n = 5 >= 4, so -1, with "hel" and its NUL in buf.
    if (static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

char* qrv_strdup(qrv_alloc_stats* stats, const char* text)
{
    if (!text)
        return nullptr;
    // The size includes the NUL, which is the same strlen + 1 that qrv_str_free recomputes when it
    // gives the block back.
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(qrv_malloc(stats, size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

void qrv_str_free(qrv_alloc_stats* stats, char* text)
{
    if (text)
        qrv_free(stats, text, strlen(text) + 1);
}

void qrv_str_free_secret(qrv_alloc_stats* stats, char* text)
{
    if (text) {
        const size_t len = strlen(text);
        // Only the characters are wiped, since the terminator is already zero; explicit_bzero is
        // not dropped by the optimizer as a dead store before the free.
        explicit_bzero(text, len);
        qrv_free(stats, text, len + 1);
    }
}

int qrv_name_copy(qrv_alloc_stats* stats, char** field, const char* name, size_t max_size)
{
    char* copy = nullptr;
    if (name) {
        // Example: with max_size 8, "abcdefgh" needs 9 bytes and is refused; "abcdefg" fits
        // exactly.
        if (strlen(name) + 1 > max_size) {
            KA_LOG_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\r\n", name,
                         static_cast<int>(max_size));
            return -1;
        }
        copy = qrv_strdup(stats, name);
        if (!copy)
            return -1;
    }
    // The old text is freed only after the new copy exists, so a failed copy leaves the field
    // untouched; a null name just clears it.
    qrv_str_free(stats, *field);
    *field = copy;
    return 0;
}

int qrv_strcmp_safe(const char* a, const char* b)
{
    bool aEmpty = !a || !*a;
    bool bEmpty = !b || !*b;
    // Example: ("", "a") gives aEmpty true and bEmpty false, so 1; (null, "") gives 0.
    if (aEmpty || bEmpty)
        return aEmpty == bEmpty ? 0 : (aEmpty ? 1 : -1);
    int c = strcmp(a, b);  // strcmp compares as unsigned char
    // Collapses strcmp's result, which may have any magnitude, to exactly -1, 0 or 1.
    return (c > 0) - (c < 0);
}

const char* qrv_strnstr(const char* text, const char* pattern, size_t n)
{
    size_t plen = strlen(pattern);
    if (plen == 0)
        return text;
    // i + plen <= n keeps a whole match inside the first n bytes, and text[i] stops at the NUL.
    // Example: "abcd", "cd", n 3 tries i = 0 and 1 only and returns null.
    for (size_t i = 0; i + plen <= n && text[i]; i++) {
        if (text[i] == pattern[0] && strncmp(text + i, pattern, plen) == 0)
            return text + i;
    }
    return nullptr;
}

// The entity for a character that XML text and attribute values need escaped, or null.
static const char* XmlEntity(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    default:
        return nullptr;
    }
}

char* qrv_xml_escape(const char* src, char* dst, size_t size)
{
    if (size == 0)
        return dst;
    size_t out = 0;
    for (const char* p = src ? src : ""; *p; p++) {
        const char* entity = XmlEntity(*p);
        size_t len = entity ? strlen(entity) : 1;
        // The + 1 keeps room for the NUL. Example: size 5 and "a<" copy 'a', then "&lt;" needs 1 +
        // 4 + 1 = 6 > 5, giving "a".
        if (out + len + 1 > size)
            break;
        if (entity)
            memcpy(dst + out, entity, len);
        else
            dst[out] = *p;
        out += len;
    }
    dst[out] = '\0';
    return dst;
}

void qrv_xml_escape_append(std::string& out, std::string_view src, size_t limit)
{
    size_t written = 0;
    for (char c : src) {
        const char* entity = XmlEntity(c);
        const size_t len = entity ? strlen(entity) : 1;
        // No byte is reserved for a terminator here, since std::string holds its own.
        if (written + len > limit)
            break;
        if (entity)
            out.append(entity, len);
        else
            out.push_back(c);
        written += len;
    }
}

std::string qrv_xml_escape_str(std::string_view src)
{
    std::string out;
    // The unescaped size is a lower bound on the output; SIZE_MAX as the limit means no limit
    // stops the copy.
    out.reserve(src.size());
    qrv_xml_escape_append(out, src, SIZE_MAX);
    return out;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int qrv_hex_to_bin16(const char* hex, uint8_t out[16])
{
    for (int i = 0; i < 16; i++) {
        // A NUL is no hex digit, so a short string fails at its end instead of being read past.
        int hi = HexValue(hex[2 * i]);
        if (hi < 0)
            return -1;
        int lo = HexValue(hex[2 * i + 1]);
        if (lo < 0)
            return -1;
        // Example: "a5" gives hi 10 and lo 5, so 0xA5.
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

void qrv_bin16_to_hex(const uint8_t in[16], char out[33])
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[32] = '\0';
}

int qrv_utf8_seq_len(uint8_t lead)
{
    static const struct {
        uint8_t mask, value;
    } kRows[] = {{0x80, 0x00}, {0xE0, 0xC0}, {0xF0, 0xE0}, {0xF8, 0xF0}, {0xFC, 0xF8}, {0xFE, 0xFC}};
    for (int i = 0; i < 6; i++) {
        if ((lead & kRows[i].mask) == kRows[i].value)
            return i + 1;
    }
    return 0;
}

static bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

size_t qrv_utf8_strncpy(char* dst, const char* src, size_t size)
{
    if (size == 0)
        return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    size_t in = 0, out = 0;
    while (s[in]) {
        int len = qrv_utf8_seq_len(s[in]);
        if (len == 0) {
            in++;  // starts no sequence: skipped
            continue;
        }
        // A NUL inside the length the lead byte asks for means the text ends mid-sequence, and
        // that tail is not copied.
        if (memchr(s + in, '\0', static_cast<size_t>(len)))
            break;  // sequence cut short by the end of the text
        // The + 1 keeps room for the NUL, so dst always gets terminated.
        if (out + static_cast<size_t>(len) + 1 > size)
            break;
        memcpy(dst + out, s + in, static_cast<size_t>(len));
        out += static_cast<size_t>(len);
        in += static_cast<size_t>(len);
    }
    dst[out] = '\0';
    return out;
}

int qrv_utf8_validate(const char* text)
{
    if (!text)
        return 1;
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    while (*s) {
        // Checks structure only: the overlong C0 80 passes here, though qrv_utf8_decode refuses
        // it.
        int len = qrv_utf8_seq_len(*s);
        if (len == 0)
            return 0;
        for (int i = 1; i < len; i++) {
            if (!IsContinuation(s[i]))  // also catches the NUL that ends a cut sequence
                return 0;
        }
        s += len;
    }
    return 1;
}

size_t qrv_utf8_decode(const uint8_t* s, size_t n, uint32_t* cp)
{
    if (n == 0)
        return 0;
    const uint8_t b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    uint32_t c;
    size_t len;
    uint32_t least;  // the smallest code point that needs this many bytes
    if ((b & 0xE0) == 0xC0) {
        c = b & 0x1Fu;
        len = 2;
        least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        c = b & 0x0Fu;
        len = 3;
        least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        c = b & 0x07u;
        len = 4;
        least = 0x10000;
    } else {
        return 0;  // a continuation byte, or a lead byte of the 5- and 6-byte forms
    }
    // Checked before any continuation byte is read, so nothing past n is touched.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if (!IsContinuation(s[i]))
            return 0;
        // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (s[i] & 0x3Fu);
    }
    // Example: C0 80 decodes to 0, below 0x80, so it is refused as overlong.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;  // overlong, beyond Unicode, or an encoded surrogate
    *cp = c;
    return len;
}

size_t qrv_utf8_invalid_at(std::string_view text)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t len = qrv_utf8_decode(s + i, text.size() - i, &cp);
        if (len == 0)
            return i;
        i += len;
    }
    return text.size();
}

// The length of the character at s (n > 0 bytes left) when it is one XML 1.0 allows, written in
// its shortest UTF-8 form; 0 otherwise. With name set, '|', CR and LF are refused too.
static size_t XmlCharLen(const uint8_t* s, size_t n, int name)
{
    const uint8_t b = s[0];
    if (b < 0x80) {
        if (b >= 0x20)
            return name && b == '|' ? 0 : 1;
        if (b == '\t')
            return 1;
        return !name && (b == '\n' || b == '\r') ? 1 : 0;
    }
    uint32_t cp = 0;
    const size_t len = qrv_utf8_decode(s, n, &cp);
    // U+FFFE and U+FFFF are well-formed UTF-8 but are characters XML excludes.
    if (len == 0 || cp == 0xFFFE || cp == 0xFFFF)
        return 0;
    return len;
}

size_t qrv_xml_text_invalid_at(std::string_view text, int name)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Printable ASCII is by far the most common: pass over it without decoding.
        if (s[i] >= 0x20 && s[i] < 0x80 && !(name && s[i] == '|')) {
            i++;
            continue;
        }
        size_t len = XmlCharLen(s + i, n - i, name);
        if (len == 0)
            return i;
        i += len;
    }
    return n;
}

int qrv_xml_text_valid(std::string_view text)
{
    return qrv_xml_text_invalid_at(text, 0) == text.size() ? 1 : 0;
}

std::string qrv_xml_text_fault(std::string_view text)
{
    const size_t bad = qrv_xml_text_invalid_at(text, 0);
    if (bad == text.size())
        return {};
    uint32_t cp = 0;
    // A byte that decodes is well-formed UTF-8 and so must be an excluded character. Example:
    // "ab\x01" gives "its byte 3 is a character XML does not allow".
    const bool utf8 = qrv_utf8_decode(reinterpret_cast<const uint8_t*>(text.data()) + bad, text.size() - bad, &cp) != 0;
    return "its byte " + std::to_string(bad + 1) + (utf8 ? " is a character XML does not allow" : " is not UTF-8");
}

int qrv_xml_name_valid(std::string_view text)
{
    return qrv_xml_text_invalid_at(text, 1) == text.size() ? 1 : 0;
}

void qrv_xml_escape_replace_append(std::string& out, std::string_view src)
{
    const auto* s = reinterpret_cast<const uint8_t*>(src.data());
    const size_t n = src.size();
    for (size_t i = 0; i < n;) {
        size_t len = XmlCharLen(s + i, n - i, 0);
        // A refused byte is replaced and skipped alone. Example: a cut E2 82 gives two U+FFFD, one
        // for each byte.
        if (len == 0) {
            out.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
            i++;
        } else if (len == 1) {
            const char* entity = XmlEntity(src[i]);
            if (entity != nullptr)
                out.append(entity);
            else
                out.push_back(src[i]);
            i++;
        } else {
            out.append(src.data() + i, len);
            i += len;
        }
    }
}

void qrv_utf8_lowercase(char* text, size_t len)
{
    auto* s = reinterpret_cast<uint8_t*>(text);
    size_t i = 0;
    while (i < len && s[i]) {
        uint8_t b = s[i];
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z')
                s[i] = static_cast<uint8_t>(b + ('a' - 'A'));
            i++;
            continue;
        }
        int n = qrv_utf8_seq_len(b);
        if (n == 0) {
            i++;
            continue;
        }
        // The second byte must lie within len. A NUL there matches no case below, so it is left as
        // it is.
        if (n == 2 && len - i >= 2) {
            uint8_t c = s[i + 1];
            // C3 80-9E encode U+00C0-U+00DE; adding 0x20 gives U+00E0-U+00FE. 0x97 is U+00D7,
            // which stays. Example: É (C3 89) becomes é (C3 A9).
            if (b == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97) {
                s[i + 1] = static_cast<uint8_t>(c + 0x20);
            } else if (b == 0xC5) {
                switch (c) {
                case 0x92:  // Œ -> œ
                case 0xA0:  // Š -> š
                case 0xBD:  // Ž -> ž
                    // Each of these lower-case forms is the next code point, so only the second
                    // byte rises by one.
                    s[i + 1] = static_cast<uint8_t>(c + 1);
                    break;
                case 0xB8:  // Ÿ -> ÿ (U+00FF)
                    // U+0178 lower-cases to U+00FF under a different lead byte, still two bytes,
                    // so the length holds.
                    s[i] = 0xC3;
                    s[i + 1] = 0xBF;
                    break;
                default:
                    break;
                }
            }
        }
        // Step over the sequence, but never past the length or a NUL that cuts it short.
        size_t k = 1;
        while (k < static_cast<size_t>(n) && i + k < len && s[i + k])
            k++;
        i += k;
    }
}
