#pragma once
// The machine-wide credential store shared by the three programs: target name -> secret blob.
//
// The file-backed store keeps every credential of the machine in one file, <system>/credentials
// (0600). Target names are keys inside that file, never file names. A change takes an exclusive
// flock on "<file>.lock", rereads the file and replaces it by temp file and rename, so programs
// that write at the same time do not lose each other's credentials and a reader never sees a
// half-written file.
//
// Limits as the Windows Credential Manager has them: a target of at most 1023 characters (counted
// as UTF-16 units) and a blob of at most 2560 bytes. Larger ones are refused, never truncated.
//
// Results are 0 or a Windows error number (also set as the last error): ERROR_NOT_FOUND for a
// missing credential, ERROR_INVALID_PARAMETER for a target or blob outside the limits.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin {

constexpr size_t CRED_MAX_TARGET_CHARS = 1023;
constexpr size_t CRED_MAX_BLOB_SIZE = 2560;

class ICredStore {
public:
    virtual ~ICredStore() = default;
    // Stores the blob under the target, replacing an existing one.
    virtual uint32_t Write(const std::string& target, const std::string& blob) = 0;
    // Sets blob to the stored bytes (empty and ERROR_NOT_FOUND when there are none).
    virtual uint32_t Read(const std::string& target, std::string& blob) = 0;
    virtual uint32_t Delete(const std::string& target) = 0;
    // Deletes every credential whose target begins with the prefix (none there is success).
    // Stores that cannot list their targets refuse with ERROR_NOT_SUPPORTED.
    virtual uint32_t DeletePrefix(const std::string& prefix);
};

class CFileCredStore : public ICredStore {
public:
    // An empty path means <system>/credentials, taken at each call.
    explicit CFileCredStore(std::string path = {}) : m_path(std::move(path)) {}

    uint32_t Write(const std::string& target, const std::string& blob) override;
    uint32_t Read(const std::string& target, std::string& blob) override;
    uint32_t Delete(const std::string& target) override;
    uint32_t DeletePrefix(const std::string& prefix) override;

private:
    std::string Path() const;
    // Runs `change` on the credentials read under the lock and saves them when it returns 0.
    template <typename F>
    uint32_t Locked(F change);
    uint32_t Change(const std::string& target, const std::string* blob);

    std::string m_path;
};

// The target's length in UTF-16 units, as the Windows limit counts it.
size_t CredTargetLength(const std::string& utf8);

// The store the programs use: the file-backed store unless a test installed another.
ICredStore& GetCredStore();
// Installs a store (not owned); null restores the file-backed one.
void SetCredStore(ICredStore* store);

}  // namespace kestrin
