/*
 * Maps type codes to the words of the file, in both directions, through fixed tables indexed by
 * code. It also tests flag text for "yes" in any case.
 */
#include "common/config/ConfigTypeNames.h"

#include <array>
#include <cctype>

namespace kestrin {

namespace {

constexpr const char* kUnknownTypeName = "unknown";

// Index = type code; entry 0 is the name written for unknown codes.
constexpr std::array<const char*, 5> kServerTypeNames = {
    kUnknownTypeName, "active-directory", "exchange", "edirectory", "syslog",
};

constexpr std::array<const char*, 3> kVMSourceTypeNames = {
    kUnknownTypeName, "VMware-ESXi", "VMware-vCenter",
};

// Scans from index 1 and compares exactly, so "syslog" gives 4 while "Syslog" and "unknown" give
// 0.
template <size_t N>
int CodeFromName(const std::array<const char*, N>& table, std::string_view name) {
    // Code 0 is never matched by name: "unknown" reads as 0 like any other unlisted word.
    for (size_t i = 1; i < N; ++i) {
        if (name == table[i]) return static_cast<int>(i);
    }
    return 0;
}

template <size_t N>
const char* NameFromCode(const std::array<const char*, N>& table, int code) {
    // Negative or too-large codes fall to entry 0; for example, server code 7 writes "unknown".
    if (code <= 0 || static_cast<size_t>(code) >= N) return table[0];
    return table[static_cast<size_t>(code)];
}

}  // namespace

int ServerTypeFromName(std::string_view name) { return CodeFromName(kServerTypeNames, name); }

const char* ServerTypeToName(int type) { return NameFromCode(kServerTypeNames, type); }

int VMSourceTypeFromName(std::string_view name) { return CodeFromName(kVMSourceTypeNames, name); }

const char* VMSourceTypeToName(int type) { return NameFromCode(kVMSourceTypeNames, type); }

bool IsTextYes(std::string_view text) {
    static constexpr std::string_view kYes = "yes";
    // The length check comes first, so "yess" and "ye" fail before any character is compared.
    if (text.size() != kYes.size()) return false;
    for (size_t i = 0; i < kYes.size(); ++i) {
        // The byte is converted to unsigned char first, because tolower needs a value in that
        // range; a high byte would otherwise be negative.
        if (std::tolower(static_cast<unsigned char>(text[i])) != kYes[i]) return false;
    }
    return true;
}

}  // namespace kestrin
