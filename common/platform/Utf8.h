#pragma once
// Appending one Unicode code point as UTF-8, for the readers that turn UTF-16 text or numeric
// character references into the services' 8-bit text.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin {

// Appends cp (at most 0x10FFFF; the caller checks) in its UTF-8 form.
void AppendUtf8(std::string& out, uint32_t cp);

// Cuts text to at most maxBytes bytes, never inside a UTF-8 sequence: a sequence that does not
// fit whole is left out.
void CutUtf8(std::string& text, size_t maxBytes);

}  // namespace kestrin
