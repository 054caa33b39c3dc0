/*
 * Fills OsInfo from uname and from an os-release file read into a key/value map. prettyName is
 * built from PRETTY_NAME, or else from NAME plus VERSION.
 */
#include "common/platform/OsInfo.h"

#include "common/platform/LastError.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>

namespace kestrin {

namespace {

// One os-release value: quotes removed and backslash escapes resolved.
std::string Unquote(std::string v)
{
    // Only matching outer quotes are removed: "\"My OS\"" becomes My OS, while "\"x'" stays as it
    // is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A backslash is dropped and the next character kept, so a\"b becomes a"b; a lone trailing
        // backslash is kept.
        if (v[i] == '\\' && i + 1 < v.size())
            ++i;
        out.push_back(v[i]);
    }
    return out;
}

bool ReadOsRelease(const char* path, std::map<std::string, std::string>& values)
{
    std::ifstream in(path);
    // False only when the file cannot be opened; an empty file counts as found with no values.
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // A key that occurs again replaces the earlier value.
        values[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    }
    return true;
}

}  // namespace

int ReadOsInfo(OsInfo& info, const char* osReleasePath)
{
    struct utsname u;
    if (uname(&u) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    info.sysname = u.sysname;
    info.release = u.release;
    info.machine = u.machine;
    // Cleared so that a reused OsInfo keeps no stale name when no file is found.
    info.prettyName.clear();

    std::map<std::string, std::string> values;
    // Given a path, only that file is read. Otherwise /usr/lib/os-release is tried only when
    // /etc/os-release cannot be opened.
    bool found = osReleasePath ? ReadOsRelease(osReleasePath, values)
                               : (ReadOsRelease("/etc/os-release", values) ||
                                  ReadOsRelease("/usr/lib/os-release", values));
    if (found) {
        if (auto it = values.find("PRETTY_NAME"); it != values.end() && !it->second.empty()) {
            info.prettyName = it->second;
        } else if (auto n = values.find("NAME"); n != values.end()) {
            info.prettyName = n->second;
            // With NAME=Foo and VERSION=2 the result is "Foo 2"; an empty VERSION leaves just
            // "Foo".
            if (auto ver = values.find("VERSION"); ver != values.end() && !ver->second.empty())
                info.prettyName += " " + ver->second;
        }
    }
    return 0;
}

}  // namespace kestrin
