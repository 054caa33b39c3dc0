/*
 * Keeps keys as folders and values as "@"-prefixed files under the system folder. Names are
 * lower-cased and percent-encoded, so they match without ASCII case and cannot leave their folder.
 * A value file starts with a type-name line, which QueryValue parses and SetValue writes. One-shot
 * change notification runs through a process-wide Notifier, whose single thread polls one inotify
 * descriptor per arm plus an eventfd that wakes it when arms are added or cancelled. NotifyChange
 * adds an arm and the RegKey destructor cancels its own.
 */
#include "common/platform/Registry.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrin {

namespace {

const char kTypeDword[] = "REG_DWORD";
const char kTypeSz[] = "REG_SZ";
const char kTypeBinary[] = "REG_BINARY";

// Only ASCII letters change, so the bytes of UTF-8 names pass as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void PercentEncode(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    // '/' becomes "%2F".
    out += hex[c >> 4];
    out += hex[c & 15];
}

// One key name as a folder name: lower case; "/", "%" and NUL encoded, and a leading "." or
// "@" too, so that no folder looks like a value file or a temporary file.
std::string EncodeKeyName(const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = Lower(name[i]);
        // "%" is encoded too, so no encoding collides with a literal name: "A%2fb" becomes
        // "a%252fb", while "a/b" becomes "a%2Fb". A leading "." turns ".." into "%2E.", an
        // ordinary folder rather than the parent.
        if (c == '/' || c == '%' || c == '\0' || (i == 0 && (c == '.' || c == '@')))
            PercentEncode(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// A value name as a file name: "@" + lower case name with "/", "%", "." and NUL encoded. No
// value file holds a ".", so every name with one is a temporary file of a write in progress.
std::string EncodeValueName(const std::string& name)
{
    std::string out = "@";
    for (char ch : name) {
        char c = Lower(ch);
        // "Ver.1" becomes "@ver%2E1"; the notifier depends on value files holding no ".".
        if (c == '/' || c == '%' || c == '.' || c == '\0')
            PercentEncode(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

std::string RegistryRoot() { return GetSystemDir() + "registry"; }

// The folder of a key path ("A\B\C"); empty components are skipped. False for a path without
// any component.
bool KeyFolder(const std::string& path, std::string& folder)
{
    folder = RegistryRoot();
    bool any = false;
    size_t pos = 0;
    // "Software\\\\Foo\\" gives <root>/software/foo, while "\\" alone gives false. Advancing to
    // end + 1 past the last separator ends the loop.
    while (pos <= path.size()) {
        size_t end = path.find('\\', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos) {
            folder += '/';
            folder += EncodeKeyName(path.substr(pos, end - pos));
            any = true;
        }
        pos = end + 1;
    }
    return any;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t ErrnoToError(int err)
{
    uint32_t e = WinErrorFromErrno(err);
    // A mapping of 0 becomes 1, so a failure never reads as success.
    return e == 0 ? 1 : e;
}

// ---- change notification ----

// One armed notification: its own inotify instance, so that its watches end with it.
struct Arm {
    // The arm's own inotify descriptor; closing it removes all of its watches.
    int fd;
    // Compared by address in Cancel; never dereferenced by the thread.
    const RegKey* owner;
    // Set at most once, under m_lock, when a matching change arrives.
    Event* event;
    uint32_t filter;
};

// Watches the armed keys on one thread for the whole process. The lock guards the list and
// every use of an arm's event, so a key that cancels its arms is sure the thread no longer
// touches them once Cancel returns.
class Notifier {
public:
    static Notifier& Instance()
    {
        static Notifier notifier;
        return notifier;
    }

    uint32_t Add(const RegKey& key, bool subtree, uint32_t filter, Event& event)
    {
        // Non-blocking, so Run can read until the queue is empty without stalling.
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return ErrnoToError(errno);
        // IN_ONLYDIR makes the watch fail unless the path is a folder. IN_CLOSE_WRITE sees writes
        // in place, and IN_MOVED_TO sees a replacement renamed in.
        const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (inotify_add_watch(fd, key.Folder().c_str(), mask) < 0) {
            uint32_t err = ErrnoToError(errno);
            close(fd);
            return err;
        }
        // Only folders that exist now get watches. A walk error ends the walk without failing the
        // arm.
        if (subtree) {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(key.Folder(), ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory(ec))
                    inotify_add_watch(fd, it->path().c_str(), mask);  // a vanished folder is skipped
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        // The thread and the eventfd are created on the first arm, under the lock; if either
        // fails, everything made so far is closed.
        if (!m_thread) {
            m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (m_wake < 0) {
                uint32_t err = ErrnoToError(errno);
                close(fd);
                return err;
            }
            m_thread = Thread::Start([this] { Run(); });
            if (!m_thread) {
                uint32_t err = GetLastError();
                close(m_wake);
                m_wake = -1;
                close(fd);
                return err;
            }
        }
        m_arms.push_back(Arm{fd, &key, &event, filter});
        // Makes Run rebuild its poll set so the new descriptor is watched.
        Wake();
        return 0;
    }

    void Cancel(const RegKey* owner)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool changed = false;
        for (size_t i = 0; i < m_arms.size();) {
            if (m_arms[i].owner == owner) {
                close(m_arms[i].fd);
                m_arms.erase(m_arms.begin() + static_cast<long>(i));
                changed = true;
            } else {
                ++i;
            }
        }
        // Lets Run drop the closed descriptors from its poll set.
        if (changed)
            Wake();
    }

    ~Notifier()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // No thread means no arms and no eventfd to close.
            if (!m_thread)
                return;
            m_stop = true;
            Wake();
        }
        // Joined outside the lock, because Run takes m_lock to see m_stop.
        m_thread->Join(INFINITE);
        for (Arm& arm : m_arms)
            close(arm.fd);
        close(m_wake);
    }

private:
    Notifier() = default;

    void Wake()
    {
        // The write result is discarded; any nonzero count makes the eventfd readable and ends the
        // poll.
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }

    // Whether the events read from an arm's descriptor hold a change it waits for.
    static bool Matches(const char* buf, ssize_t len, uint32_t filter)
    {
        for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Records vary in length: a header plus len bytes of padded name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW))
                return true;  // the key itself went away, or changes were lost
            if (ev->len == 0)
                continue;
            const char* name = ev->name;
            // A folder event counts only as a subkey name change; folder writes never match
            // LAST_SET.
            if (ev->mask & IN_ISDIR) {
                if ((filter & REG_NOTIFY_CHANGE_NAME) &&
                    (ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
                    return true;
                continue;
            }
            if (name[0] != '@' || strchr(name, '.') != nullptr)
                continue;  // not a value file (a temporary file of a write in progress)
            // Covers a value written in place, renamed in, deleted or renamed away.
            if ((filter & REG_NOTIFY_CHANGE_LAST_SET) &&
                (ev->mask & (IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM)))
                return true;
        }
        return false;
    }

    void Run()
    {
        // The poll set is built under the lock, but poll runs without it, so Add and Cancel are
        // not blocked while the thread waits.
        std::vector<pollfd> fds;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_stop)
                    return;
                fds.clear();
                fds.push_back(pollfd{m_wake, POLLIN, 0});
                for (const Arm& arm : m_arms)
                    fds.push_back(pollfd{arm.fd, POLLIN, 0});
            }
            // EINTR simply starts another round.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                Sleep(100);  // should not happen; do not spin
            std::lock_guard<std::mutex> lock(m_lock);
            uint64_t count;
            (void)!read(m_wake, &count, sizeof(count));
            // Arms may have been cancelled meanwhile: act only on arms that are still listed,
            // reading each (non-blocking) descriptor whose number was reported ready.
            for (size_t i = 0; i < m_arms.size();) {
                bool ready = false;
                // Index 0 is the eventfd, so the search starts at 1.
                for (size_t k = 1; k < fds.size(); ++k) {
                    if (fds[k].fd == m_arms[i].fd && fds[k].revents != 0)
                        ready = true;
                }
                bool fired = false;
                if (ready) {
                    ssize_t n;
                    // Reads until the queue is empty, even after a match, so no stale events
                    // remain for a later round.
                    while ((n = read(m_arms[i].fd, buf, sizeof(buf))) > 0) {
                        if (Matches(buf, n, m_arms[i].filter))
                            fired = true;
                    }
                }
                // One-shot: once the event is set, the arm is closed and removed, and the key must
                // be armed again.
                if (fired) {
                    m_arms[i].event->Set();
                    close(m_arms[i].fd);
                    m_arms.erase(m_arms.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
    }

    std::mutex m_lock;  // guards m_arms, m_stop and the arms' events; a leaf lock
    std::vector<Arm> m_arms;
    std::unique_ptr<Thread> m_thread;  // the watcher; joined when the process ends
    // The eventfd that wakes Run; -1 until the thread starts.
    int m_wake = -1;
    bool m_stop = false;
};

}  // namespace

uint32_t RegKey::Open(const std::string& path, std::unique_ptr<RegKey>& out)
{
    std::string folder;
    if (!KeyFolder(path, folder))
        return ERROR_INVALID_PARAMETER;
    if (!IsDirectory(folder))
        return ERROR_FILE_NOT_FOUND;
    // The constructor is private, so keys come only from Open and Create.
    out.reset(new RegKey(path, folder));
    return 0;
}

uint32_t RegKey::Create(const std::string& path, std::unique_ptr<RegKey>& out)
{
    std::string folder;
    if (!KeyFolder(path, folder))
        return ERROR_INVALID_PARAMETER;
    if (!IsDirectory(folder) && MakeDirs(folder, 0755) != 0)
        return GetLastError() ? GetLastError() : static_cast<uint32_t>(ERROR_ACCESS_DENIED);
    out.reset(new RegKey(path, folder));
    return 0;
}

// Arms are matched by this key's address, so every arm this key made is removed.
RegKey::~RegKey() { Notifier::Instance().Cancel(this); }

std::string RegKey::ValueFile(const std::string& name) const
{
    return m_folder + "/" + EncodeValueName(name);
}

uint32_t RegKey::QueryValue(const std::string& name, uint32_t& type, std::string& data) const
{
    std::string text;
    if (ReadWholeFile(ValueFile(name), text) != 0) {
        uint32_t err = GetLastError();
        // A path-not-found from the read is reported as 2, the same as a missing value.
        return err == ERROR_PATH_NOT_FOUND ? static_cast<uint32_t>(ERROR_FILE_NOT_FOUND) : err;
    }
    size_t nl = text.find('\n');
    if (nl == std::string::npos)
        return ERROR_INVALID_DATA;
    std::string typeName = text.substr(0, nl);
    // Everything after the first newline, including any further newlines, is data.
    data = text.substr(nl + 1);
    if (typeName == kTypeSz) {
        type = REG_SZ;
    } else if (typeName == kTypeBinary) {
        type = REG_BINARY;
    } else if (typeName == kTypeDword) {
        // Decimal digits and one line end; the data handed back are the 4 bytes of the value.
        if (data.empty() || data.back() != '\n' || data.size() > 11)
            return ERROR_INVALID_DATA;
        uint64_t v = 0;
        for (size_t i = 0; i + 1 < data.size(); ++i) {
            if (data[i] < '0' || data[i] > '9')
                return ERROR_INVALID_DATA;
            v = v * 10 + static_cast<uint64_t>(data[i] - '0');
        }
        // A lone "\n", with no digits, is refused.
        if (data.size() < 2 || v > 0xFFFFFFFFull)
            return ERROR_INVALID_DATA;
        uint32_t v32 = static_cast<uint32_t>(v);
        // The 4 bytes in host byte order, which QueryDword copies back.
        data.assign(reinterpret_cast<const char*>(&v32), sizeof(v32));
        type = REG_DWORD;
    } else {
        return ERROR_INVALID_DATA;
    }
    return 0;
}

uint32_t RegKey::QueryDword(const std::string& name, uint32_t& value) const
{
    uint32_t type;
    std::string data;
    uint32_t err = QueryValue(name, type, data);
    if (err != 0)
        return err;
    if (type != REG_DWORD)
        return ERROR_INVALID_DATA;
    memcpy(&value, data.data(), sizeof(value));
    return 0;
}

uint32_t RegKey::QueryString(const std::string& name, std::string& value) const
{
    uint32_t type;
    uint32_t err = QueryValue(name, type, value);
    if (err != 0)
        return err;
    return type == REG_SZ ? 0 : static_cast<uint32_t>(ERROR_INVALID_DATA);
}

uint32_t RegKey::SetValue(const std::string& name, uint32_t type, const void* data, size_t size)
{
    // Size 0 with null data stores an empty value.
    if (size > REG_MAX_VALUE_SIZE || (size != 0 && data == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::string text;
    switch (type) {
    case REG_DWORD: {
        if (size != sizeof(uint32_t))
            return ERROR_INVALID_PARAMETER;
        uint32_t v;
        memcpy(&v, data, sizeof(v));
        // 42 is written as "REG_DWORD\n42\n", the form QueryValue parses.
        text = std::string(kTypeDword) + "\n" + std::to_string(v) + "\n";
        break;
    }
    case REG_SZ:
    case REG_BINARY:
        text = std::string(type == REG_SZ ? kTypeSz : kTypeBinary) + "\n";
        // The raw bytes follow the type line with no terminator added.
        text.append(static_cast<const char*>(data), size);
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsDirectory(m_folder))
        return ERROR_FILE_NOT_FOUND;  // the key was deleted meanwhile
    // Written with mode 0644; a failure with no last error is reported as access denied.
    if (ReplaceFile(ValueFile(name), text.data(), text.size(), 0644) != 0)
        return GetLastError() ? GetLastError() : static_cast<uint32_t>(ERROR_ACCESS_DENIED);
    return 0;
}

uint32_t RegKey::SetDword(const std::string& name, uint32_t value)
{
    return SetValue(name, REG_DWORD, &value, sizeof(value));
}

uint32_t RegKey::SetString(const std::string& name, const std::string& value)
{
    return SetValue(name, REG_SZ, value.data(), value.size());
}

uint32_t RegKey::DeleteValue(const std::string& name)
{
    if (DeleteFile(ValueFile(name)) != 0) {
        uint32_t err = GetLastError();
        return err == ERROR_PATH_NOT_FOUND ? static_cast<uint32_t>(ERROR_FILE_NOT_FOUND) : err;
    }
    return 0;
}

uint32_t RegKey::NotifyChange(bool watchSubtree, uint32_t filter, Event& event)
{
    // At least one known bit must be set; any other bits are ignored.
    if ((filter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)) == 0)
        return ERROR_INVALID_PARAMETER;
    if (!IsDirectory(m_folder))
        return ERROR_FILE_NOT_FOUND;
    return Notifier::Instance().Add(*this, watchSubtree, filter, event);
}

uint32_t RegDeleteTree(const std::string& path)
{
    std::string folder;
    if (!KeyFolder(path, folder))
        return ERROR_INVALID_PARAMETER;
    if (!IsDirectory(folder))
        return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    // The error_code variant keeps remove_all from throwing; on POSIX its value is an errno.
    std::filesystem::remove_all(folder, ec);
    return ec ? ErrnoToError(ec.value()) : 0;
}

bool RegKeyExists(const std::string& path)
{
    std::string folder;
    // False for a path without components.
    return KeyFolder(path, folder) && IsDirectory(folder);
}

}  // namespace kestrin
