/*
 * Finds the install folder from an environment override or /proc/self/exe, and places the system
 * folder under it unless that folder is overridden too. Also joins path pieces and creates chains
 * of folders, reporting failures through the last error.
 */
#include "common/platform/Paths.h"

#include "common/platform/LastError.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin {

int GetInstallDir(std::string& out)
{
    // A non-empty override wins without any check that the folder exists.
    if (const char* env = std::getenv("KESTRIN_INSTALL_DIR"); env && *env) {
        out = env;
        if (out.back() != '/')
            out.push_back('/');
        return 0;
    }
    char buf[4096];
    // readlink adds no NUL; the length n bounds the copy.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // Returns -2 without setting the last error.
    if (slash == std::string::npos)
        return -2;
    out = path.substr(0, slash + 1);
    return 0;
}

std::string GetSystemDir()
{
    std::string dir;
    if (const char* env = std::getenv("KESTRIN_SYSTEM_DIR"); env && *env) {
        dir = env;
    } else {
        // With no install folder the result is "./system/", relative to the current directory.
        if (GetInstallDir(dir) != 0)
            dir = "./";
        dir += "system";
    }
    if (dir.back() != '/')
        dir.push_back('/');
    return dir;
}

std::string PathJoin(std::string_view dir, std::string_view name)
{
    std::string out(dir);
    // PathJoin("a", "/b") gives "a/b", and PathJoin("", "/b") gives "b".
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    if (!out.empty() && out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

int MakeDirs(const std::string& path, unsigned mode)
{
    if (path.empty())
        return -1;
    std::string cur;
    size_t pos = 0;
    // Each prefix ending before a "/" is created in turn. For "/a/b" they are "/a", then "/a/b";
    // the search starts at 1, so the root itself is never a prefix.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        // EEXIST is accepted even for a non-folder; the stat below then reports
        // ERROR_PATH_NOT_FOUND.
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return -1;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return 0;
}

}  // namespace kestrin
