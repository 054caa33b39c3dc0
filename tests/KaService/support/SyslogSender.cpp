/*
 * Provides thin POSIX socket helpers for syslog tests. ConnectLoopback opens a socket to the
 * loopback address of a family, optionally from a chosen source address. SendAll writes a whole
 * message across short sends. ClosedByPeer drains a connection until it ends or the wait runs out,
 * and BoundPort reads back the port a socket is bound to.
 */
#include "tests/KaService/support/SyslogSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin::test {

int BoundPort(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The family in the storage decides which address layout the port is read from.
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int ConnectLoopback(int family, int type, int port, const char* source)
{
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage src{};
    sockaddr_storage to{};
    socklen_t len;
    if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&src);
        auto* t = reinterpret_cast<sockaddr_in*>(&to);
        s->sin_family = t->sin_family = AF_INET;
        t->sin_port = htons(static_cast<uint16_t>(port));
        t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without a source the socket is never bound, and the system picks the source address at
        // connect time.
        if (source != nullptr)
            inet_pton(AF_INET, source, &s->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&src);
        auto* t = reinterpret_cast<sockaddr_in6*>(&to);
        s->sin6_family = t->sin6_family = AF_INET6;
        t->sin6_port = htons(static_cast<uint16_t>(port));
        t->sin6_addr = in6addr_loopback;
        if (source != nullptr)
            inet_pton(AF_INET6, source, &s->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    // A failed bind or connect closes the socket, so no descriptor is left open on failure.
    if ((source != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. A
        // short send loops on the remaining bytes.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

bool ClosedByPeer(int fd, int ms)
{
    // ms=2500 gives a receive timeout of 2 seconds and 500000 microseconds.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            continue;
        // Zero is an orderly close and ECONNRESET is a reset. A timeout or any other error counts
        // as the peer not having closed.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

}  // namespace kestrin::test
