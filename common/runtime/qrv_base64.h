#pragma once
// Base64 text (RFC 4648, standard alphabet, "=" fill).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Writes the Base64 text of data[0..length) and a NUL to out, which holds at least
// 4 * ceil(length / 3) + 1 bytes. Returns the number of characters written (without the NUL).
int qrv_base64_encode(char* out, const void* data, size_t length);

// Decodes text[0..length) into out, which holds at least length / 4 * 3 bytes; writes no NUL.
// Returns the number of bytes written, 0 for an empty text, or -1 when the length is not a
// multiple of 4, a character lies outside the alphabet, or "=" stands anywhere but in the
// last one or two places (bytes may have been written before the fault was seen).
int qrv_base64_decode(void* out, const char* text, size_t length);

// The same as text: the Base64 form of data[0..length), with "=" fill.
std::string qrv_base64_encode_string(const void* data, size_t length);

// Decodes text into out under the rules of qrv_base64_decode. Returns false (out emptied) when
// the text is not Base64; an empty text gives true and no bytes.
bool qrv_base64_decode_string(std::string_view text, std::string& out);
bool qrv_base64_decode_string(std::string_view text, std::vector<uint8_t>& out);
