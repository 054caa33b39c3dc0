#pragma once
// Local named pipes in message mode, over Unix stream sockets.
//
// A pipe "\\.\pipe\<name>" (or just "<name>") is the socket <system>/pipes/<name>; the folder
// is created 0700 and must belong to the running user, so only that user (and root) can reach
// the pipes at all. Each message travels as a 4-byte big-endian length followed by its bytes,
// which keeps message boundaries and lets a reader peek at the next message's size.
//
// Both ends check who is at the other end (SO_PEERCRED): a server takes clients only of root or
// of its own user, and a client writes only to a server run by root or by its own user.
//
// The server has one instance and is a Waitable: while it listens, a wait returns it when a
// client has connected (or was refused); it stays signalled until Disconnect. Errors are the
// Windows numbers through the last error: 2 no such pipe, 5 peer of another user, 109 the
// client has gone, 231 the pipe already exists and is served, 233 no client connected,
// 234 message larger than the buffer, 258 time-out, 997 connect still pending.
//
// One object is used by one thread at a time.
#include "common/platform/Sync.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin {

constexpr uint32_t kPipeFrameHeader = 4;  // the length in front of every message

// The socket path of a pipe name ("\\.\pipe\" in front is taken off); empty when the name is
// empty, holds "/" or the path would not fit a socket address.
std::string PipePath(std::string_view name);

class NamedPipeServer final : public Waitable {
public:
    // Creates the pipe; null with the last error set.
    static std::unique_ptr<NamedPipeServer> Create(std::string_view name);
    // A server end over a socket that is already connected (tests, fuzzing); takes ownership.
    static std::unique_ptr<NamedPipeServer> Adopt(int connectedFd);
    // Closes the connection and the listening socket and removes the socket file.
    ~NamedPipeServer() override;
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    // Starts waiting for the next client (drops any connection first). True: pending, the
    // object signals when a client arrives. False with the last error on failure.
    bool Listen();
    // The outcome of the pending connect, without waiting: true when a client is connected;
    // false with 997 (still pending), 5 (client of another user, refused; call Listen again),
    // 995 (not listening) or another error.
    bool ConnectResult();
    // Drops the connection (or the refused client) and stops listening.
    void Disconnect();
    bool IsConnected() const { return m_conn >= 0 && m_state == State::Connected; }
    // The uid of the connected client.
    uint32_t PeerUid() const { return m_peerUid; }

    // Looks at the next message without taking it and without waiting: copies up to n of its
    // bytes, sets peeked (0 while its length has not arrived) and total (its whole length).
    // False with 109 when the client has gone before the bytes asked for could arrive, or
    // with another error.
    bool Peek(void* buf, uint32_t n, uint32_t* peeked, uint32_t* total);
    // Takes the next whole message into buf, waiting up to timeoutMs for it. False with 234
    // (nothing taken) when it is larger than size; 258 on time-out and 109 when the client
    // goes mid-message, in both cases after dropping the connection, since the message
    // boundary is lost.
    bool Read(void* buf, uint32_t size, uint32_t* got, uint32_t timeoutMs);

    int PollFd() const override;
    bool TryAcquire() override;

private:
    enum class State { Idle, Listening, Connected, Refused };
    NamedPipeServer() = default;
    bool AcceptOne();
    void DropConnection();

    std::string m_path;
    uint64_t m_inode = 0;  // of the socket file we bound, so we remove only our own
    int m_listen = -1;
    int m_conn = -1;
    State m_state = State::Idle;
    uint32_t m_peerUid = 0;
    uint32_t m_refuseError = 0;       // why the last client was refused
    std::unique_ptr<Event> m_signal;  // set while Connected or Refused
};

class NamedPipeClient {
public:
    // Connects to a served pipe (the CreateFile of a pipe); null with the last error set.
    // Writes give up after sendTimeoutMs.
    static std::unique_ptr<NamedPipeClient> Open(std::string_view name,
                                                 uint32_t sendTimeoutMs = 5000);
    ~NamedPipeClient();
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // Writes one message; written receives the message bytes written (all or, on failure,
    // fewer). False with the last error on failure.
    bool Write(const void* data, uint32_t len, uint32_t* written);

private:
    explicit NamedPipeClient(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace kestrin
