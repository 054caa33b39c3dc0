#pragma once
// The regular expressions of REGEX syslog parse profiles: the agent's listener runs them and the
// console checks them when a profile is saved, both through this one compile (PCRE, no options),
// so an expression the console accepts is one the agent can load.
#include <pcre.h>

#include <string>

namespace kestrin {

// The compiled expression (free it with pcre_free), or null with PCRE's reason and the offset
// in the text where compiling stopped.
pcre* CompileSyslogRegex(const std::string& text, const char** error, int* offset);

// Empty when the expression compiles; else "<reason> at offset <n>".
std::string SyslogRegexError(const std::string& text);

}  // namespace kestrin
