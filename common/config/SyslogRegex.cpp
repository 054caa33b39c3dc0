/*
 * Compiles syslog profile expressions with PCRE and no options; SyslogRegexError compiles only as
 * a check and reports PCRE's reason with the stop offset.
 */
#include "common/config/SyslogRegex.h"

namespace kestrin {

pcre* CompileSyslogRegex(const std::string& text, const char** error, int* offset)
{
    return pcre_compile(text.c_str(), 0, error, offset, nullptr);
}

std::string SyslogRegexError(const std::string& text)
{
    const char* error = nullptr;
    int offset = 0;
    pcre* re = CompileSyslogRegex(text, &error, &offset);
    // The expression is compiled only to test it, so it is freed at once.
    if (re != nullptr) {
        pcre_free(re);
        return std::string();
    }
    return std::string(error != nullptr ? error : "invalid expression") + " at offset " +
           std::to_string(offset);
}

}  // namespace kestrin
