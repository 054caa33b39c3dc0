#pragma once
// What the host says about itself: the kernel (uname) and the distribution (os-release).
#include <string>

namespace kestrin {

struct OsInfo {
    std::string prettyName;  // PRETTY_NAME of os-release, else NAME plus VERSION, else empty
    std::string sysname;     // uname: "Linux"
    std::string release;     // uname: kernel release
    std::string machine;     // uname: "x86_64", "aarch64", "i686", ...
};

// Fills info from uname(2) and the os-release file (the standard locations when osReleasePath
// is null). 0 on success; -1 when uname fails (last error set). A missing or unreadable
// os-release file only leaves prettyName empty.
int ReadOsInfo(OsInfo& info, const char* osReleasePath = nullptr);

}  // namespace kestrin
