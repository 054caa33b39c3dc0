/*
 * Reads a whole file into a string, with one set of log lines for each kind of file, and writes
 * the configuration document back over its file. KaReadFileText opens, stats and reads in that
 * order. Each step that fails logs and returns at once, so on any result other than
 * KA_FILE_READ_OK the output is empty.
 */
#include "common/config/ConfigFile.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

int KaReadFileText(const std::string& path, const KaFileReadTexts& texts, std::string& out,
                   unsigned* mode)
{
    out.clear();
    kestrin::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        uint32_t err = kestrin::SetLastErrorFromErrno();
        // A missing file is logged only at Info and gets its own result, so a caller can tell "no
        // file yet" apart from a file it cannot open.
        if (err == kestrin::ERROR_FILE_NOT_FOUND) {
            KA_LOG_EVT_INFO(texts.notFound, path.c_str());
            return KA_FILE_READ_MISSING;
        }
        KA_LOG_EVT_ERROR(texts.openFailed, static_cast<int>(err), path.c_str());
        return KA_FILE_READ_FAILED;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        KA_LOG_EVT_ERROR(texts.readFailed, static_cast<int>(kestrin::SetLastErrorFromErrno()));
        return KA_FILE_READ_FAILED;
    }
    // Only the permission bits are kept; for example, a regular file with st_mode 0100640 gives
    // 0640.
    if (mode)
        *mode = st.st_mode & 0777;
    if (st.st_size == 0) {
        KA_LOG_EVT_INFO("%s", texts.empty);
        return KA_FILE_READ_NONE;
    }
    try {
        // The buffer is sized to the whole file up front, so the loop below fills it in place.
        out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        const void* buf = nullptr;
        // The pointer is null on purpose, so the check fires and logs the allocation failure under
        // the name "buf".
        KA_CHECK_EVT(buf);
        return KA_FILE_READ_FAILED;
    }
    size_t got = 0;
    // A single read may return fewer bytes than asked for, so the loop repeats until the buffer is
    // full. An interrupted read is retried, and 0 means the file ended early.
    while (got < out.size()) {
        ssize_t n = read(fd.Get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            KA_LOG_EVT_ERROR(texts.readFailed, static_cast<int>(kestrin::SetLastErrorFromErrno()));
            out.clear();
            return KA_FILE_READ_FAILED;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // A file that shrank between fstat and the reads fails here rather than returning a padded
    // buffer.
    if (got < out.size()) {
        KA_LOG_EVT_ERROR(texts.readFailed, static_cast<int>(kestrin::ERROR_HANDLE_EOF));
        out.clear();
        return KA_FILE_READ_FAILED;
    }
    // The text is cut at the first NUL; for example, a 10-byte file with a NUL at offset 4 yields
    // 4 characters.
    out.resize(strnlen(out.c_str(), out.size()));
    return KA_FILE_READ_OK;
}

namespace kestrin {

int ReadConfigFileText(const std::string& path, std::string& out, unsigned* mode)
{
    static constexpr KaFileReadTexts kConfigTexts = {
        "Cannot find config file %s\r\n",
        "Create config file failed with error %d! file %s\r\n",
        "Read config file failed with error %d!\r\n",
        "Config file size is 0.\r\n",
    };
    return KaReadFileText(path, kConfigTexts, out, mode);
}

int RewriteConfigFile(const std::string& path, const std::string& doc, unsigned mode)
{
    // ReplaceFile returns 0 on success; otherwise the error it left in GetLastError picks which
    // line is logged.
    if (ReplaceFile(path, doc.data(), doc.size(), mode) == 0)
        return 0;
    uint32_t err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        KA_LOG_EVT_INFO("Cannot find config file %s\r\n", path.c_str());
    else
        KA_LOG_EVT_ERROR("Remove password from config file failed with error %d! file %s\r\n",
                         static_cast<int>(err), path.c_str());
    return -1;
}

}  // namespace kestrin
