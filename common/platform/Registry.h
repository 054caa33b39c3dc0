#pragma once
// A machine-wide registry of keys and typed values, kept under <system folder>/registry/ and
// shared by every program of one install folder.
//
// Layout: a key is a folder (its path with "\" as "/"); each value is one file "@<name>" in
// its key's folder, replaced whole through a temporary file and a rename, so a reader sees the
// old or the new value, never a mix. Key and value names are matched without regard to ASCII
// case, as on Windows. A value file holds its type name on the first line and then the data:
// REG_DWORD as decimal text, REG_SZ and REG_BINARY as raw bytes.
//
// Results are Windows error numbers (0 success, 2 not found, 13 invalid data, 87 invalid
// parameter, ...); the last error is not touched.
//
// Change notification is one-shot and asynchronous, as with RegNotifyChangeKeyValue: once
// armed, the first matching change after the call (by any process, this one included) sets the
// given event, and the key must be armed again to see further changes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrin {

class Event;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;      // a subkey added or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;  // a value set or deleted

// Largest value the registry stores (a larger write is refused with 87).
constexpr size_t REG_MAX_VALUE_SIZE = 1024 * 1024;

// An open key. Any thread may read and write values through it; closing it (destruction)
// cancels its armed notifications, so their events are never touched afterwards.
class RegKey {
public:
    // Opens an existing key: 0, 2 (ERROR_FILE_NOT_FOUND) or 87 (an invalid path).
    static uint32_t Open(const std::string& path, std::unique_ptr<RegKey>& out);
    // Opens a key, creating it and the keys above it when missing: 0 or an error.
    static uint32_t Create(const std::string& path, std::unique_ptr<RegKey>& out);
    ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // The value's type and data: 0, 2 (no such value) or 13 (a damaged value file).
    uint32_t QueryValue(const std::string& name, uint32_t& type, std::string& data) const;
    // A REG_DWORD value: 0, 2, or 13 when the value exists with another type.
    uint32_t QueryDword(const std::string& name, uint32_t& value) const;
    // A REG_SZ value (without a terminating NUL): 0, 2, or 13 when it has another type.
    uint32_t QueryString(const std::string& name, std::string& value) const;

    uint32_t SetValue(const std::string& name, uint32_t type, const void* data, size_t size);
    uint32_t SetDword(const std::string& name, uint32_t value);
    uint32_t SetString(const std::string& name, const std::string& value);
    // 0, or 2 when the value does not exist.
    uint32_t DeleteValue(const std::string& name);

    // Arms a one-shot notification: the next change matching `filter` (REG_NOTIFY_CHANGE_*) in
    // this key, or also below it with `watchSubtree`, or the key's deletion, sets `event`. The
    // event must outlive the key or the notification. 0 or an error.
    uint32_t NotifyChange(bool watchSubtree, uint32_t filter, Event& event);

    const std::string& Path() const { return m_path; }  // the key's path as given
    const std::string& Folder() const { return m_folder; }

private:
    RegKey(std::string path, std::string folder)
        : m_path(std::move(path)), m_folder(std::move(folder)) {}
    std::string ValueFile(const std::string& name) const;

    std::string m_path;
    std::string m_folder;  // ends without "/"
};

// Deletes a key with every subkey and value: 0, 2 when it does not exist, or an error.
uint32_t RegDeleteTree(const std::string& path);

// Whether the key exists.
bool RegKeyExists(const std::string& path);

}  // namespace kestrin
