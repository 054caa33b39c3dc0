#pragma once
// Appending one Unicode code point as UTF-8, for the readers that turn UTF-16 text or numeric
// character references into the services' 8-bit text.
#include <cstdint>
#include <string>

namespace kestrin {

// Appends cp (at most 0x10FFFF; the caller checks) in its UTF-8 form.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace kestrin
