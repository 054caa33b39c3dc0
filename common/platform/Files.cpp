/*
 * Wraps POSIX file calls so that each failure returns -1 and leaves the thread's last error set
 * through SetLastErrorFromErrno, so callers read one error number whatever call failed. UniqueFd
 * owns a descriptor and closes it when reset or destroyed, so every early return in ReadWholeFile
 * and ReplaceFile closes its file. ReplaceFile writes a temporary file beside the target and
 * renames it over the target.
 */
#include "common/platform/Files.h"

#include "common/platform/LastError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Takes other's descriptor and closes the one held before; other is left at -1.
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd)
{
    // Only a held descriptor is closed, and -1 marks none, so resetting an empty object closes
    // nothing.
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

int OpenAlways(const std::string& path)
{
    // O_APPEND moves every write to the end of the file; the 0644 mode applies only when the file
    // is created here.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        SetLastErrorFromErrno();
    return fd;
}

int WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so the loop advances by what it took until len
    // reaches 0. An EINTR retries the same bytes, and a call with len 0 returns 0 without writing.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int GetFileSize(int fd, uint64_t& size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int DeleteFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return 0;
}

int MoveFile(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return 0;
}

int ReadWholeFile(const std::string& path, std::string& out)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastErrorFromErrno();
        return -1;
    }
    // out is cleared only after the open succeeds, so a failed open leaves the caller's string as
    // it was.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return -1;
        }
        // A read of 0 is the end of the file, and the bytes gathered so far are the result.
        if (n == 0)
            return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

int ReplaceFile(const std::string& path, const void* data, size_t len, unsigned mode, bool flush)
{
    std::string tmp = path + ".tmpXXXXXX";
    // mkostemp replaces the six trailing X with a unique name and creates the file in the target's
    // directory.
    UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastErrorFromErrno();
        return -1;
    }
    // Each step runs only while ok holds. The comma expressions record errno as the last error
    // before yielding false, and WriteAll records its own error.
    bool ok = fchmod(fd.Get(), mode) == 0 || (SetLastErrorFromErrno(), false);
    ok = ok && WriteAll(fd.Get(), data, len) == 0;  // sets the last error itself
    ok = ok && (!flush || fsync(fd.Get()) == 0 || (SetLastErrorFromErrno(), false));
    if (!ok) {
        // On any failure the temporary file is removed and the target is left untouched.
        unlink(tmp.c_str());
        return -1;
    }
    fd.Reset();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno();
        // The last error stays the one rename set, because unlink's result is not recorded.
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace kestrin
