/*
 * Reads a whole file into an accounted block, replaces a file by writing a sibling named with the
 * process id and renaming it over the path, reads a modification time through fstat, and removes a
 * directory tree with std::filesystem, reporting errors by return value.
 */
#include "common/runtime/qrv_file.h"

#include "common/platform/Files.h"
#include "common/runtime/KaLog.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

int qrv_file_read(qrv_alloc_stats* stats, const char* path, char** data, size_t* size)
{
    // O_CLOEXEC keeps the descriptor out of any program this process starts.
    kestrin::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return -2;
    uint64_t size64;
    if (kestrin::GetFileSize(fd.Get(), size64) != 0) {
        KA_LOG_ERROR("fstat('%s') failed\r\n", path);
        return -1;
    }
    size_t fileSize = static_cast<size_t>(size64);
    // One byte beyond the file holds the NUL; an empty file gives a one-byte block and *size 1.
    char* block = static_cast<char*>(qrv_malloc(stats, fileSize + 1));
    if (!block) {
        *data = nullptr;
        return -1;
    }
    size_t got = 0;
    // read may return less than asked, so it loops; EINTR retries, while 0 or an error ends the
    // loop and the count check below fails the call.
    while (got < fileSize) {
        ssize_t n = read(fd.Get(), block + got, fileSize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got != fileSize) {
        qrv_free(stats, block, fileSize + 1);
        *data = nullptr;
        return -1;
    }
    block[fileSize] = '\0';
    *data = block;
    *size = fileSize + 1;
    return 0;
}

int qrv_file_write_atomic(const char* path, const void* data, size_t len)
{
    char tmp[1024];
    // A name that does not fit the 1024 bytes fails rather than writing to a truncated name.
    int n = snprintf(tmp, sizeof(tmp), "%s_%d", path, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp)) {
        KA_LOG_ERROR("Failed to create file '%s'\r\n", tmp);
        return -1;
    }
    FILE* f = fopen(tmp, "w");
    if (!f) {
        KA_LOG_ERROR("Failed to create file '%s'\r\n", tmp);
        return -1;
    }
    size_t written = fwrite(data, 1, len, f);
    if (written < len) {
        KA_LOG_ERROR("fwrite(%u) failed\r\n", static_cast<unsigned>(written));
        fclose(f);
        kestrin::DeleteFile(tmp);
        return -1;
    }
    // Buffered data reaches the file on close; a failure there is a failed write too.
    if (fclose(f) != 0) {
        KA_LOG_ERROR("fclose('%s') failed\r\n", tmp);
        kestrin::DeleteFile(tmp);
        return -1;
    }
    if (kestrin::MoveFile(tmp, path) != 0) {
        KA_LOG_ERROR("rename '%s' to '%s' failed\r\n", tmp, path);
        kestrin::DeleteFile(tmp);
        return -1;
    }
    return 0;
}

uint32_t qrv_file_mtime(const char* path)
{
    kestrin::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return 0;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        KA_LOG_ERROR("fstat('%s') failed\r\n", path);
        return 0;
    }
    return static_cast<uint32_t>(st.st_mtime);
}

int64_t qrv_file_age(uint32_t mtime, uint32_t now)
{
    // Widened before subtracting, so a stamp ahead of now gives a negative age: mtime 1000 at now
    // 999 gives -1, reported as 0; at now 997, -3 is returned.
    const int64_t age = static_cast<int64_t>(now) - mtime;
    return (age < 0 && age >= -2) ? 0 : age;
}

int qrv_dir_remove_tree(const char* path)
{
    std::error_code ec;
    // This overload reports through ec instead of throwing; a missing path removes nothing and
    // sets no error.
    std::filesystem::remove_all(path, ec);
    if (ec) {
        KA_LOG_ERROR("remove_all('%s') failed: %s\r\n", path, ec.message().c_str());
        return -1;
    }
    return 0;
}
