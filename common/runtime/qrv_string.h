#pragma once
// Text routines of the runtime library: formatted output into a fixed buffer, accounted copies,
// comparisons, XML escaping, 16-byte/hex conversion and the UTF-8 routines.
#include "common/runtime/qrv_alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Formats into buf (never more than size bytes with the NUL) and returns the characters written,
// or -1 when the text had to be cut (buf holds the cut text, NUL-terminated; with size 0 nothing
// is written). Without a buffer returns the length the text would have.
int qrv_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// An accounted copy of text (strlen + 1 bytes), or null for a null text or when memory runs out.
char* qrv_strdup(qrv_alloc_stats* stats, const char* text);
// Frees a text made by qrv_strdup / qrv_name_copy, accounting strlen + 1 bytes.
void qrv_str_free(qrv_alloc_stats* stats, char* text);
// The same for a secret (a password): its bytes are wiped before the memory is released.
void qrv_str_free_secret(qrv_alloc_stats* stats, char* text);

// Replaces the text in *field by a copy of name (null name: no text). A name that with its NUL
// is longer than max_size is refused (Error line), leaving the field as it was. 0 or -1 (also
// when memory runs out).
int qrv_name_copy(qrv_alloc_stats* stats, char** field, const char* name, size_t max_size);

// Compares texts of which either may be null: null and "" are equal; an empty one sorts after a
// non-empty one (1 for "" against "a"); otherwise unsigned bytewise, giving -1, 0 or 1.
int qrv_strcmp_safe(const char* a, const char* b);

// The first place in the first n characters of text (never past its NUL) where the whole
// pattern occurs, or null; an empty pattern gives text.
const char* qrv_strnstr(const char* text, const char* pattern, size_t n);

// Copies n bytes from src to dst (not overlapping) and returns dst + n. Up to 16 bytes are moved
// without a call into the C library, whose call costs more than the copy for the short names,
// keys and values of XML documents.
inline char* qrv_copy_short(char* dst, const char* src, size_t n)
{
    if (n > 16) {
        memcpy(dst, src, n);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i];
    }
    return dst + n;
}

// Whether the n bytes at a and b are the same; like qrv_copy_short, without a call for up to 16.
inline bool qrv_equal_short(const char* a, const char* b, size_t n)
{
    if (n > 16)
        return memcmp(a, b, n) == 0;
    uint64_t x, y, u, v;
    if (n >= 8) {
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        memcpy(&u, a + n - 8, 8);
        memcpy(&v, b + n - 8, 8);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    if (n >= 4) {
        uint32_t x4, y4, u4, v4;
        memcpy(&x4, a, 4);
        memcpy(&y4, b, 4);
        memcpy(&u4, a + n - 4, 4);
        memcpy(&v4, b + n - 4, 4);
        return ((x4 ^ y4) | (u4 ^ v4)) == 0;
    }
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// Copies src into dst with <, >, & and " replaced by &lt; &gt; &amp; &quot; (the apostrophe
// stays). A character or entity is written only when it fits with the NUL behind it; the copy
// stops at the first one that does not. dst is always NUL-terminated (when size > 0). A null src
// gives the empty text. Returns dst.
char* qrv_xml_escape(const char* src, char* dst, size_t size);
// The same replacements into a std::string, without a size limit, for callers that build
// strings.
std::string qrv_xml_escape_str(std::string_view src);
// Appends the escaped form of src to out, at most limit bytes: like qrv_xml_escape, it stops at
// the first character or entity that does not fit whole.
void qrv_xml_escape_append(std::string& out, std::string_view src, size_t limit);

// 32 hex digits to 16 bytes (first digit of a pair is the high half); '0'-'9', 'a'-'f' and
// 'A'-'F' are accepted. 0, or -1 on any other character (out then holds no defined value).
int qrv_hex_to_bin16(const char* hex, uint8_t out[16]);
// 16 bytes to 32 lower-case hex digits and a NUL (out holds 33 bytes).
void qrv_bin16_to_hex(const uint8_t in[16], char out[33]);

// UTF-8 routines. A lead byte's sequence length comes from its high bits: 0xxxxxxx 1,
// 110xxxxx 2, 1110xxxx 3, 11110xxx 4, 111110xx 5, 1111110x 6; continuation bytes (0x80-0xBF)
// and 0xFE/0xFF start no sequence (length 0). Only the structure is checked, not the code point:
// encoded surrogates and overlong forms count as whole sequences.
int qrv_utf8_seq_len(uint8_t lead);

// Copies whole sequences from src while the sequence and a NUL still fit in dst; stops at the
// end of src, at the first sequence that does not fit, or at a sequence cut short by the end of
// src. A byte that starts no sequence is skipped. NUL-terminates dst (when size > 0) and returns
// the bytes copied.
size_t qrv_utf8_strncpy(char* dst, const char* src, size_t size);

// 1 when text is empty or a series of whole sequences (each lead byte followed by the
// continuation bytes its length asks for); 0 otherwise. A null text counts as empty.
int qrv_utf8_validate(const char* text);

// One well-formed UTF-8 character at s (n bytes left): its shortest form, no encoded surrogate,
// nothing above U+10FFFF. Its length with the code point in *cp, or 0 when the bytes at s are
// no such character (or n is 0).
size_t qrv_utf8_decode(const uint8_t* s, size_t n, uint32_t* cp);
// The offset of the first byte of text that starts no such character, or text.size() when the
// whole text is well-formed UTF-8.
size_t qrv_utf8_invalid_at(std::string_view text);

// Text that may go into an XML document: well-formed UTF-8 (shortest forms only, no encoded
// surrogates, nothing above U+10FFFF) whose every character is one XML 1.0 allows: TAB, LF, CR,
// U+0020-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF. No escaping can carry any other character
// (not even a character reference), so a value holding one would make the whole document
// unreadable to every standard parser. 1 when text qualifies, else 0.
int qrv_xml_text_valid(std::string_view text);
// The same for a user or machine name, which the saved maps keep one a line between '|'
// separators: '|', CR and LF are refused as well.
int qrv_xml_name_valid(std::string_view text);
// The byte offset of the first byte that makes text fail qrv_xml_text_valid (or
// qrv_xml_name_valid with name set), or text.size() when it passes.
size_t qrv_xml_text_invalid_at(std::string_view text, int name);
// Why text fails qrv_xml_text_valid, for a log line that names the byte and never the text:
// "its byte N is not UTF-8" or "its byte N is a character XML does not allow", N counted from 1.
// Empty when the text passes. Every configured text sent inside XML is checked with it first.
std::string qrv_xml_text_fault(std::string_view text);
// Appends src escaped like qrv_xml_escape_append (no limit), with every byte or character
// that qrv_xml_text_valid refuses replaced by U+FFFD: for texts that must be written even when
// a peer sent something unwritable (the XML API's error entries name what they refuse).
void qrv_xml_escape_replace_append(std::string& out, std::string_view src);

// Lower-cases in place, walking at most len bytes and stopping at a NUL: ASCII 'A'-'Z', the
// two-byte capitals U+00C0-U+00DE except U+00D7, and Œ Š Ÿ Ž. The byte length never changes.
void qrv_utf8_lowercase(char* text, size_t len);
