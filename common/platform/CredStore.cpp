#include "common/platform/CredStore.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin {

namespace {

// File layout: a first line naming the format, then one line per credential with the target
// and the blob in hexadecimal, separated by one blank. Hexadecimal keeps any byte of a name or
// blob (line breaks, blanks) from changing the layout.
constexpr char kHeader[] = "kestrin-credentials 1";

std::string ToHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool FromHex(std::string_view hex, std::string& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

using CredMap = std::map<std::string, std::string>;

// Reads the store; a missing file is an empty store. Lines that do not parse are skipped, so
// one damaged line costs only that credential.
uint32_t LoadStore(const std::string& path, CredMap& creds)
{
    creds.clear();
    std::string text;
    if (ReadWholeFile(path, text) != 0)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        if (first) {
            first = false;
            if (line == kHeader)
                continue;
        }
        size_t blank = line.find(' ');
        std::string target, blob;
        if (blank == std::string_view::npos || !FromHex(line.substr(0, blank), target) ||
            !FromHex(line.substr(blank + 1), blob) || target.empty())
            continue;
        creds[target] = blob;
    }
    return 0;
}

uint32_t SaveStore(const std::string& path, const CredMap& creds)
{
    std::string text = kHeader;
    text.push_back('\n');
    for (const auto& [target, blob] : creds) {
        text += ToHex(target);
        text.push_back(' ');
        text += ToHex(blob);
        text.push_back('\n');
    }
    return ReplaceFile(path, text.data(), text.size(), 0600) == 0 ? 0 : GetLastError();
}

uint32_t Fail(uint32_t err)
{
    SetLastError(err);
    return err;
}

CFileCredStore g_fileStore;
std::atomic<ICredStore*> g_store{nullptr};

}  // namespace

size_t CredTargetLength(const std::string& utf8)
{
    size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80)
            continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;  // four-byte sequences need a surrogate pair
    }
    return units;
}

std::string CFileCredStore::Path() const
{
    return m_path.empty() ? GetSystemDir() + "credentials" : m_path;
}

template <typename F>
uint32_t CFileCredStore::Locked(F change)
{
    const std::string path = Path();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && MakeDirs(path.substr(0, slash), 0755) != 0)
        return GetLastError();

    // The lock file serialises changes between processes; the store file itself is replaced
    // by rename, so it cannot carry the lock.
    int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return SetLastErrorFromErrno();
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            uint32_t err = SetLastErrorFromErrno();
            ::close(lockFd);
            return err;
        }
    }
    CredMap creds;
    uint32_t err = LoadStore(path, creds);
    if (err == 0)
        err = change(creds);
    if (err == 0)
        err = SaveStore(path, creds);
    ::close(lockFd);  // releases the lock
    return err;
}

uint32_t CFileCredStore::Change(const std::string& target, const std::string* blob)
{
    if (target.empty() || CredTargetLength(target) > CRED_MAX_TARGET_CHARS)
        return Fail(ERROR_INVALID_PARAMETER);
    if (blob && blob->size() > CRED_MAX_BLOB_SIZE)
        return Fail(ERROR_INVALID_PARAMETER);
    return Locked([&](CredMap& creds) -> uint32_t {
        if (blob)
            creds[target] = *blob;
        else if (creds.erase(target) == 0)
            return Fail(ERROR_NOT_FOUND);
        return 0;
    });
}

uint32_t CFileCredStore::DeletePrefix(const std::string& prefix)
{
    return Locked([&](CredMap& creds) -> uint32_t {
        // The map is sorted, so the matching targets follow one another from the prefix on.
        auto first = creds.lower_bound(prefix);
        auto last = first;
        while (last != creds.end() && last->first.compare(0, prefix.size(), prefix) == 0)
            ++last;
        creds.erase(first, last);
        return 0;
    });
}

uint32_t ICredStore::DeletePrefix(const std::string&)
{
    return Fail(ERROR_NOT_SUPPORTED);
}

uint32_t CFileCredStore::Write(const std::string& target, const std::string& blob)
{
    return Change(target, &blob);
}

uint32_t CFileCredStore::Delete(const std::string& target)
{
    return Change(target, nullptr);
}

uint32_t CFileCredStore::Read(const std::string& target, std::string& blob)
{
    blob.clear();
    if (target.empty() || CredTargetLength(target) > CRED_MAX_TARGET_CHARS)
        return Fail(ERROR_INVALID_PARAMETER);
    CredMap creds;
    if (uint32_t err = LoadStore(Path(), creds); err != 0)
        return err;
    auto it = creds.find(target);
    if (it == creds.end())
        return Fail(ERROR_NOT_FOUND);
    blob = it->second;
    return 0;
}

ICredStore& GetCredStore()
{
    ICredStore* store = g_store.load();
    return store ? *store : g_fileStore;
}

void SetCredStore(ICredStore* store)
{
    g_store.store(store);
}

}  // namespace kestrin
