// Listening sockets: both families on one port, a port in use, UDP buffers, bad arguments.
#include "common/runtime/ListenSocket.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Returns the local port the kernel gave fd, or -1 if getsockname fails. Any family other than
// AF_INET is read as IPv6, so a socket bound with port "0" gives back its ephemeral port here.
int BoundPort(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Probes IPv6 by binding a TCP socket to ::1 with port 0. If the socket or the bind fails, it
// returns false and the IPv6 half of the first test is skipped.
bool Ipv6Available()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Makes a blocking connect to a loopback address. A listening socket completes the handshake from
// its backlog, so success needs no accept on the listener.
bool ConnectsTo(int family, const char* loopback, int port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, loopback, &a->sin_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, loopback, &a->sin6_addr);
        len = sizeof(*a);
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

TEST(ListenSocket, TcpOnOnePortOverIpv4AndIpv6)
{
    KaTestDir dir;
    int s4 = -1, e4 = -1;
    // Port "0" asks for an ephemeral port, which BoundPort reads back so the IPv6 socket can ask
    // for the same number.
    ASSERT_EQ(CreateListenSocket(AF_INET, "0", &s4, &e4, KA_SOCKET_TCP, 0), 0);
    EXPECT_EQ(e4, s4);
    // The listener must come back in non-blocking mode.
    EXPECT_NE(fcntl(s4, F_GETFL) & O_NONBLOCK, 0);
    int port = BoundPort(s4);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(ConnectsTo(AF_INET, "127.0.0.1", port));

    if (Ipv6Available()) {
        int s6 = -1, e6 = -1;
        // The IPv6 bind on the IPv4 socket's port can succeed because the IPv6 socket is
        // IPV6_V6ONLY, checked just below; otherwise it would contend with s4 for the IPv4 side of
        // the port.
        ASSERT_EQ(CreateListenSocket(AF_INET6, std::to_string(port).c_str(), &s6, &e6,
                                     KA_SOCKET_TCP, 0),
                  0);
        int v6only = 0;
        socklen_t len = sizeof(v6only);
        ASSERT_EQ(getsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
        EXPECT_EQ(v6only, 1);
        EXPECT_TRUE(ConnectsTo(AF_INET6, "::1", port));
        close(s6);
    }
    close(s4);
}

TEST(ListenSocket, PortInUseIsLoggedWithThePort)
{
    KaTestDir dir;
    int s1 = -1, e1 = -1;
    ASSERT_EQ(CreateListenSocket(AF_INET, "0", &s1, &e1, KA_SOCKET_TCP, 0), 0);
    std::string port = std::to_string(BoundPort(s1));
    // The -7 sentinels show whether the failing call wrote to its outputs.
    int s2 = -7, e2 = -7;
    EXPECT_EQ(CreateListenSocket(AF_INET, port.c_str(), &s2, &e2, KA_SOCKET_TCP, 0), -1);
    EXPECT_EQ(s2, -7);  // nothing stored on failure
    EXPECT_NE(dir.Log().find("Socket bind error: listening port " + port +
                             " is already being used!\r\n"),
              std::string::npos);
    close(s1);
}

TEST(ListenSocket, UdpTakesReceiveBufferAndLogsItsSize)
{
    KaTestDir dir;
    int s = -1, e = -1;
    // For UDP the last argument is taken as the receive buffer size; the test checks the socket
    // type and that the resulting size is logged.
    ASSERT_EQ(CreateListenSocket(AF_INET, "0", &s, &e, KA_SOCKET_UDP, 0x80000), 0);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_NE(dir.Log().find("UDP Socket Buffer Size is now "), std::string::npos);
    close(s);
}

TEST(ListenSocket, BadArguments)
{
    KaTestDir dir;
    int s = -1, e = -1;
    EXPECT_EQ(CreateListenSocket(AF_UNIX, "0", &s, &e, KA_SOCKET_TCP, 0), -1);
    EXPECT_EQ(dir.Log(), "");  // an unknown family returns at once without a log line
    // A non-numeric port reaches getaddrinfo as a service name and fails there. Only a nonzero
    // result is checked, not -1, and the output descriptor stays untouched.
    int rc = CreateListenSocket(AF_INET, "no-such-service-name", &s, &e, KA_SOCKET_TCP, 0);
    EXPECT_NE(rc, 0);
    EXPECT_NE(dir.Log().find("getaddrinfo error: "), std::string::npos);
    EXPECT_EQ(s, -1);
}

}  // namespace
