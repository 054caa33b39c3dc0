#pragma once
// Small file helpers over POSIX descriptors. Failures return -1 and set the last error with
// the Windows error number (2 not found, 5 access denied, ...).
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens a file for reading and appending, creating it when missing (mode 0644: others may
// read). Every write lands at the end. Returns the descriptor or -1.
int OpenAlways(const std::string& path);

// Writes all bytes (retrying short writes); 0 or -1.
int WriteAll(int fd, const void* data, size_t len);

// The size of an open file; 0 or -1.
int GetFileSize(int fd, uint64_t& size);

// Deletes a file; 0 or -1 (ERROR_FILE_NOT_FOUND when it does not exist).
int DeleteFile(const std::string& path);

// Renames a file, replacing the target when it exists; 0 or -1.
int MoveFile(const std::string& from, const std::string& to);

// Reads a whole file into `out`; 0 or -1.
int ReadWholeFile(const std::string& path, std::string& out);

// Replaces a file's content atomically: writes a temporary file beside it with the given mode,
// flushes it and renames it over the target, so a reader sees the old or the new content,
// never a mix. 0 or -1 (the target is then unchanged).
// With flush clear the data is not forced to the disk first: the replace stays whole for
// readers, but a power loss soon after may leave the old or an empty file (for files that are
// rebuilt anyway, written by the thousand).
int ReplaceFile(const std::string& path, const void* data, size_t len, unsigned mode = 0644, bool flush = true);

}  // namespace kestrin
