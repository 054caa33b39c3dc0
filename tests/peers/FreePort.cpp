#include "tests/peers/FreePort.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::test {

namespace {

// A port below the kernel's range for outgoing connections, so that no connection another test
// opens can take it between this check and the program's bind; bound on every address (the agent
// listens on all of them) and returned with its socket, or -1 when none was found.
int BindBelowEphemeral(int& port)
{
    int low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    const int first = 10000;
    const int span = low - first > 1000 ? low - first : 1000;
    std::random_device rd;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = first + static_cast<int>(rd() % static_cast<unsigned>(span));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(candidate));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            port = candidate;
            return fd;
        }
        close(fd);
    }
    return -1;
}

}  // namespace

FreePort::FreePort(bool hold)
{
    fd = BindBelowEphemeral(port);
    if (fd < 0) {
        // Whatever the kernel gives, as a last resort.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    if (hold) {
        listen(fd, 1);
    } else {
        close(fd);
        fd = -1;
    }
}

FreePort::~FreePort()
{
    if (fd >= 0)
        close(fd);
}

}  // namespace kestrin::test
