#pragma once
// Appending one Unicode code point as UTF-8, and UTF-16 text as UTF-8, for the readers that turn
// UTF-16 text or numeric character references into the services' 8-bit text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin {

// Appends cp (at most 0x10FFFF; the caller checks) in its UTF-8 form.
void AppendUtf8(std::string& out, uint32_t cp);

// UTF-16 little-endian (size bytes; a trailing odd byte is dropped) as UTF-8. A surrogate pair
// gives its one character beyond the basic plane; an unpaired surrogate becomes U+FFFD, so no
// input yields invalid UTF-8. NUL units are kept: callers that stop at one cut the input first.
std::string Utf16LeToUtf8(const uint8_t* data, size_t size);

// Cuts text to at most maxBytes bytes, never inside a UTF-8 sequence: a sequence that does not
// fit whole is left out.
void CutUtf8(std::string& text, size_t maxBytes);

// A name (a credential's target, a source's name) as a log line shows it: at most maxBytes bytes,
// cut where CutUtf8 cuts and then ending in "..." (within maxBytes), so that the line around it
// reaches the log whole whatever the name's length.
constexpr size_t kLogNameBytes = 96;
std::string LogName(std::string_view name, size_t maxBytes = kLogNameBytes);

}  // namespace kestrin
