/*
 * Maps pipe names to Unix stream sockets in a private per-user folder and carries length-framed
 * messages over them. The server binds a non-blocking listening socket and accepts at most one
 * client each time it is polled, through TryAcquire or ConnectResult after Listen; it keeps the
 * result in an Idle, Listening, Connected or Refused state and sets its event on Connected or
 * Refused. Peek and Read work on frames of a 4-byte big-endian length followed by the bytes; Read
 * looks at the length before taking anything. The client connects, checks the server's uid and
 * sends each frame as a gathered header and body. Both ends report failures as Windows error
 * numbers through the last error.
 */
#include "common/platform/NamedPipe.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrin {

namespace {

constexpr std::string_view kWinPipePrefix = "\\\\.\\pipe\\";
// Peek copies at most this many bytes, so its scratch buffer never grows beyond header plus 64 KiB
// whatever n the caller asks for.
constexpr uint32_t kMaxPeek = 65536;

// Applied by both ends to the SO_PEERCRED uid: only root or this process's effective user passes.
bool AllowedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string PipeDir() { return PathJoin(GetSystemDir(), "pipes"); }

// Creates the pipe folder 0700, or checks that the existing one is a folder of ours and
// tightens it to 0700. 0, or -1 with the last error.
int EnsurePipeDir()
{
    const std::string dir = PipeDir();
    if (MakeDirs(dir, 0700) != 0)
        return -1;
    struct stat st {};
    // lstat rather than stat, so a symlink at the folder path is seen as a non-folder and refused
    // instead of followed.
    if (lstat(dir.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    // chmod runs only when the mode bits differ, so a folder already at 0700 is not touched.
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return 0;
}

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The size must be strictly below sun_path so that the terminating NUL copied below still
    // fits; an empty path from a rejected name also fails here.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SocketPeerUid(int fd, uid_t& uid)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

// True when the other end has closed its side.
bool PeerHungUp(int fd)
{
    // A zero timeout makes poll only report the current state; POLLRDHUP reports that the peer has
    // shut down its writing side even while data remains queued.
    pollfd p {fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

inline uint32_t LoadLength(const uint8_t* p)
{
    // Big-endian: bytes 00 00 01 2C give 300.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Milliseconds left until deadline (0 when passed).
int Remaining(uint64_t deadline)
{
    uint64_t now = GetTickCount64();
    // Clamped to INT_MAX so the value fits poll's int timeout; callers take 0 as the deadline
    // having passed.
    return now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
}

}  // namespace

std::string PipePath(std::string_view name)
{
    if (name.substr(0, kWinPipePrefix.size()) == kWinPipePrefix)
        name.remove_prefix(kWinPipePrefix.size());
    // Rejects names that would leave the pipe folder or be cut short at a NUL inside the socket
    // address.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return {};
    std::string path = PathJoin(PipeDir(), name);
    sockaddr_un addr;
    // The address is built only to check that the joined path fits a socket address.
    if (!FillAddress(path, addr))
        return {};
    return path;
}

// ---- server ----

std::unique_ptr<NamedPipeServer> NamedPipeServer::Create(std::string_view name)
{
    const std::string path = PipePath(name);
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (EnsurePipeDir() != 0)
        return nullptr;

    std::unique_ptr<NamedPipeServer> pipe(new NamedPipeServer);
    pipe->m_signal = Event::Create(true, false);
    if (!pipe->m_signal)
        return nullptr;

    // A socket file left by an ended server is removed; one that still answers is another
    // live instance of the pipe.
    struct stat st {};
    // A non-socket file, or a socket nobody accepts on, counts as stale and is unlinked so bind
    // can reuse the path.
    if (lstat(path.c_str(), &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && S_ISSOCK(st.st_mode) &&
                    connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            SetLastError(ERROR_PIPE_BUSY);
            return nullptr;
        }
        unlink(path.c_str());
    }

    // Non-blocking so AcceptOne returns at once when no client is queued instead of holding the
    // caller.
    pipe->m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (pipe->m_listen < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    if (bind(pipe->m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    pipe->m_path = path;
    // The inode is taken after chmod so the destructor can tell this socket file from one a later
    // server bound at the same path.
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 ||
        listen(pipe->m_listen, 4) != 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    pipe->m_inode = st.st_ino;
    return pipe;
}

std::unique_ptr<NamedPipeServer> NamedPipeServer::Adopt(int connectedFd)
{
    std::unique_ptr<NamedPipeServer> pipe(new NamedPipeServer);
    pipe->m_signal = Event::Create(true, true);
    // An adopted socket starts Connected with the event set; the peer uid stays 0 when SO_PEERCRED
    // fails.
    if (!pipe->m_signal || connectedFd < 0) {
        if (connectedFd >= 0)
            close(connectedFd);
        return nullptr;
    }
    pipe->m_conn = connectedFd;
    pipe->m_state = State::Connected;
    uid_t uid = 0;
    if (SocketPeerUid(connectedFd, uid))
        pipe->m_peerUid = uid;
    return pipe;
}

NamedPipeServer::~NamedPipeServer()
{
    DropConnection();
    if (m_listen >= 0)
        close(m_listen);
    struct stat st {};
    if (!m_path.empty() && lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_inode)
        unlink(m_path.c_str());
}

void NamedPipeServer::DropConnection()
{
    if (m_conn >= 0)
        close(m_conn);
    m_conn = -1;
}

bool NamedPipeServer::Listen()
{
    Disconnect();
    if (m_listen < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_state = State::Listening;
    return true;
}

void NamedPipeServer::Disconnect()
{
    DropConnection();
    m_state = State::Idle;
    m_signal->Reset();
}

bool NamedPipeServer::AcceptOne()
{
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Transient errors mean no client was taken yet, so the state stays Listening and the
        // caller keeps waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED)
            return false;
        // Any other accept error ends the wait as Refused with that error kept for ConnectResult.
        m_peerUid = static_cast<uint32_t>(-1);
        m_state = State::Refused;
        SetLastErrorFromErrno();
        m_refuseError = GetLastError();
        m_signal->Set();
        return true;
    }
    uid_t uid = 0;
    // A refused client is closed at once; its uid is still recorded, or 0 when SO_PEERCRED failed.
    if (!SocketPeerUid(fd, uid) || !AllowedPeer(uid)) {
        close(fd);
        m_peerUid = static_cast<uint32_t>(uid);
        m_state = State::Refused;
        m_refuseError = ERROR_ACCESS_DENIED;
    } else {
        m_conn = fd;
        m_peerUid = static_cast<uint32_t>(uid);
        m_state = State::Connected;
    }
    // Set for both outcomes so a waiting thread wakes; it stays set until Disconnect resets it.
    m_signal->Set();
    return true;
}

int NamedPipeServer::PollFd() const
{
    // While listening, waiters poll the listening socket itself, which turns readable when a
    // client is queued.
    return m_state == State::Listening ? m_listen : m_signal->PollFd();
}

bool NamedPipeServer::TryAcquire()
{
    if (m_state == State::Listening)
        return AcceptOne();
    return m_signal->IsSet();
}

bool NamedPipeServer::ConnectResult()
{
    // One non-blocking accept here lets a caller that never waited still see a newly arrived
    // client.
    if (m_state == State::Listening)
        AcceptOne();
    switch (m_state) {
    case State::Connected:
        SetLastError(ERROR_SUCCESS);
        return true;
    case State::Listening:
        SetLastError(ERROR_IO_PENDING);
        return false;
    case State::Refused:
        SetLastError(m_refuseError);
        return false;
    case State::Idle:
    default:
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
}

bool NamedPipeServer::Peek(void* buf, uint32_t n, uint32_t* peeked, uint32_t* total)
{
    *peeked = 0;
    *total = 0;
    if (!IsConnected()) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    n = std::min(n, kMaxPeek);
    std::vector<uint8_t> tmp(kPipeFrameHeader + n);
    // MSG_PEEK leaves the whole frame queued, so a later Read sees it from its header.
    ssize_t r = recv(m_conn, tmp.data(), tmp.size(), MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
    }
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            SetLastErrorFromErrno();
            return false;
        }
        r = 0;
    }
    const size_t got = static_cast<size_t>(r);
    // Without a full header the length is unknown: true with peeked and total both 0, unless the
    // client has gone.
    if (got < kPipeFrameHeader) {
        if (PeerHungUp(m_conn)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        return true;
    }
    const uint32_t length = LoadLength(tmp.data());
    // Example: n=10, length=4 and 6 bytes after the header: want 4, have 2; true with peeked 2, or
    // 109 if the client has hung up.
    const uint32_t want = std::min(n, length);
    const uint32_t have = static_cast<uint32_t>(std::min<size_t>(got - kPipeFrameHeader, want));
    if (have < want && PeerHungUp(m_conn)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
    }
    if (have)
        std::memcpy(buf, tmp.data() + kPipeFrameHeader, have);
    *peeked = have;
    *total = length;
    return true;
}

bool NamedPipeServer::Read(void* buf, uint32_t size, uint32_t* got, uint32_t timeoutMs)
{
    *got = 0;
    if (!IsConnected()) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    // timeoutMs of 0 gives a deadline already reached, so any wait fails at once.
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    auto fail = [this](uint32_t err) {
        // The rest of the message may still come: the stream has lost its boundaries.
        Disconnect();
        SetLastError(err);
        return false;
    };
    auto waitReadable = [this, deadline]() {
        pollfd p {m_conn, POLLIN, 0};
        int left = Remaining(deadline);
        return left > 0 && poll(&p, 1, left) > 0;
    };

    // The length, looked at first so that a message too large for the buffer stays queued.
    uint8_t head[kPipeFrameHeader];
    // Loops until all four length bytes are visible without consuming any of them.
    for (;;) {
        ssize_t r = recv(m_conn, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (r == static_cast<ssize_t>(sizeof head))
            break;
        if (r == 0)
            return fail(ERROR_BROKEN_PIPE);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fail(WinErrorFromErrno(errno));
        if (r > 0) {
            // Part of the length has come; the rest follows it at once from a live writer.
            if (PeerHungUp(m_conn))
                return fail(ERROR_BROKEN_PIPE);
            if (Remaining(deadline) == 0)
                return fail(WAIT_TIMEOUT_ERROR);
            // Poll would report the partial header as readable at once, so a 1 ms sleep paces the
            // retry.
            Sleep(1);
        } else if (!waitReadable()) {
            return fail(WAIT_TIMEOUT_ERROR);
        }
    }
    const uint32_t length = LoadLength(head);
    // Nothing has been consumed and the connection stays up, so the caller can retry with a larger
    // buffer.
    if (length > size) {
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    // Now takes the header for real; its four bytes were seen by the peek above.
    ssize_t r = recv(m_conn, head, sizeof head, MSG_DONTWAIT);
    if (r != static_cast<ssize_t>(sizeof head))
        return fail(ERROR_BROKEN_PIPE);

    auto* out = static_cast<uint8_t*>(buf);
    uint32_t have = 0;
    // Partial reads add up in place; between them the wait counts against the same deadline as the
    // header.
    while (have < length) {
        r = recv(m_conn, out + have, length - have, MSG_DONTWAIT);
        if (r > 0) {
            have += static_cast<uint32_t>(r);
            continue;
        }
        if (r == 0)
            return fail(ERROR_BROKEN_PIPE);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fail(WinErrorFromErrno(errno));
        if (!waitReadable())
            return fail(WAIT_TIMEOUT_ERROR);
    }
    *got = length;
    SetLastError(ERROR_SUCCESS);
    return true;
}

// ---- client ----

std::unique_ptr<NamedPipeClient> NamedPipeClient::Open(std::string_view name,
                                                       uint32_t sendTimeoutMs)
{
    sockaddr_un addr;
    if (!FillAddress(PipePath(name), addr)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    // The client object owns fd from here on, so every early return below closes it.
    std::unique_ptr<NamedPipeClient> client(new NamedPipeClient(fd));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // No socket file, or one that nobody serves: there is no such pipe.
        SetLastError(errno == ENOENT || errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND
                                                              : WinErrorFromErrno(errno));
        return nullptr;
    }
    uid_t uid = 0;
    // The server's uid is checked before any message is written to it.
    if (!SocketPeerUid(fd, uid) || !AllowedPeer(uid)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // With SO_SNDTIMEO a blocking sendmsg gives up with EAGAIN after this time, which Write
    // reports as ERROR_TIMEOUT.
    timeval tv {static_cast<time_t>(sendTimeoutMs / 1000),
                static_cast<suseconds_t>((sendTimeoutMs % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return client;
}

NamedPipeClient::~NamedPipeClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool NamedPipeClient::Write(const void* data, uint32_t len, uint32_t* written)
{
    *written = 0;
    // Length in big-endian order, matching LoadLength: len 300 gives 00 00 01 2C.
    uint8_t head[kPipeFrameHeader] = {static_cast<uint8_t>(len >> 24),
                                      static_cast<uint8_t>(len >> 16),
                                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    const size_t whole = sizeof head + len;
    size_t sent = 0;
    while (sent < whole) {
        iovec iov[2];
        int count = 0;
        // The first pass sends header and body in one gathered sendmsg; after a short send the
        // remaining header bytes go with the whole body again.
        if (sent < sizeof head) {
            iov[count++] = {head + sent, sizeof head - sent};
            if (len)
                iov[count++] = {const_cast<void*>(data), len};
        } else {
            // Once the header is out, the offset into the body is sent minus the header size.
            iov[count++] = {static_cast<uint8_t*>(const_cast<void*>(data)) + (sent - sizeof head),
                            whole - sent};
        }
        msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE signal.
        ssize_t r = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_TIMEOUT
                                                                 : WinErrorFromErrno(errno));
            break;
        }
        sent += static_cast<size_t>(r);
    }
    *written = sent > sizeof head ? static_cast<uint32_t>(sent - sizeof head) : 0;
    if (sent < whole)
        return false;
    SetLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace kestrin
