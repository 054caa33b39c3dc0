/*
 * Resolves a passive address for the family and port, creates a socket from the first lookup
 * result, sets its options, binds it, makes it non-blocking and, for TCP, starts listening.
 * SocketGuard and AddrInfoGuard free the descriptor and the lookup list on every early return, so
 * each failure path only has to return. Only the success path releases the descriptor to the
 * caller. SocketError records errno as the last error and returns that code for the log line.
 */
#include "common/runtime/ListenSocket.h"

#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Closes the socket unless released: every failure path after socket() ends here.
struct SocketGuard {
    // Owned descriptor. A value of -1 means there is nothing to close, and Release sets -1 so the
    // destructor skips the descriptor handed out.
    int fd;
    ~SocketGuard()
    {
        if (fd >= 0)
            close(fd);
    }
    int Release()
    {
        int out = fd;
        fd = -1;
        return out;
    }
};

// Frees the lookup list when the function leaves, on success or failure; null means getaddrinfo
// produced nothing to free.
struct AddrInfoGuard {
    addrinfo* info = nullptr;
    ~AddrInfoGuard()
    {
        if (info != nullptr)
            freeaddrinfo(info);
    }
};

// Stores errno as the platform's last error and returns that code, so the logged number matches
// what later readers of the last error see.
int SocketError() { return static_cast<int>(kestrin::SetLastErrorFromErrno()); }

}  // namespace

int CreateListenSocket(int family, const char* port, int* sock, int* event, int kind,
                       int recvBufSize)
{
    if (family != AF_INET && family != AF_INET6)
        return -1;
    // Any kind other than KA_SOCKET_UDP is treated as TCP.
    const bool udp = (kind == KA_SOCKET_UDP);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = 0;
    AddrInfoGuard result;
    // With a null host and AI_PASSIVE the lookup yields wildcard addresses for binding. A nonzero
    // rc is the lookup's own error code and is returned as is, not -1.
    int rc = getaddrinfo(nullptr, port, &hints, &result.info);
    if (rc != 0) {
        char message[1024];
        snprintf(message, sizeof(message), "%s", gai_strerror(rc));
        KA_LOG_ERROR("getaddrinfo error: %s!!!!\r\n", message);
        return rc;
    }

    // Only the first result is used; any further entries in the list are ignored.
    const addrinfo* ai = result.info;
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
    SocketGuard s{socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
    if (s.fd < 0) {
        // A machine without IPv6 is normal: the callers decide whether that matters.
        if (family == AF_INET6)
            KA_LOG_INFO("Socket creation error: %d\r\n", SocketError());
        else
            KA_LOG_ERROR("Socket creation error: %d\r\n", SocketError());
        return -1;
    }

    int on = 1;
    // IPv6-only means this socket does not claim the port for IPv4, so an IPv4 socket from a
    // separate call can bind the same port.
    if (family == AF_INET6 &&
        setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        KA_LOG_ERROR("Socket ctrl error: %d!!!!\r\n", SocketError());
        return -1;
    }
    // Lets a restarted service listen again while old connections linger in TIME_WAIT; on
    // Linux it does not let a second listener share the port.
    if (!udp && setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        KA_LOG_ERROR("Socket ctrl error: %d!!!!\r\n", SocketError());
        return -1;
    }

    if (bind(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        int err = SocketError();
        // The code from SocketError is compared in the platform's error numbering, so a port
        // already taken gets its own message naming the port.
        if (err == kestrin::WSAEADDRINUSE)
            KA_LOG_ERROR("Socket bind error: listening port %s is already being used!\r\n",
                         port);
        else
            KA_LOG_ERROR("Socket bind error: %d!!!!\r\n", err);
        return -1;
    }

    // The current flags are read and OR'ed, not overwritten, so the other file status flags stay
    // as they were.
    int flags = fcntl(s.fd, F_GETFL, 0);
    if (flags < 0 || fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        KA_LOG_ERROR("Socket ctrl error: %d!!!!\r\n", SocketError());
        return -1;
    }

    if (udp) {
        // A refused buffer size is only logged and the socket is still returned. The granted size
        // is read back and logged because it can differ from the size asked for.
        if (recvBufSize != 0 &&
            setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &recvBufSize, sizeof(recvBufSize)) != 0) {
            KA_LOG_INFO("Unable to change the defualt buffer size to 0x%x, error: %d\r\n",
                        static_cast<unsigned>(recvBufSize), SocketError());
        }
        int size = 0;
        socklen_t len = sizeof(size);
        if (getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
            KA_LOG_INFO("UDP Socket Buffer Size is now %d bytes\r\n", size);
        else
            KA_LOG_ERROR("Failed to get UDP buffer size, error (%d)\r\n", SocketError());
    } else if (listen(s.fd, 10) != 0) {
        KA_LOG_ERROR("Socket listen error: %d!!!!\r\n", SocketError());
        return -1;
    }

    *sock = s.Release();
    *event = *sock;
    // *event holds the same descriptor as *sock; the guard no longer owns it.
    return 0;
}
