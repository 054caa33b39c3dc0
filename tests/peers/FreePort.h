#pragma once
// Free TCP ports for servers that a test starts: the agent program, slapd.
namespace kestrin::test {

// A TCP port free now (bound, read back and released, or held listening with `hold`), taken
// below the kernel's range for outgoing connections: a port a program binds some time later
// must not come from that range, where any outgoing connection of a parallel test may take it as
// its local port in between.
struct FreePort {
    int fd = -1;
    int port = 0;
    explicit FreePort(bool hold = false);
    ~FreePort();
    FreePort(const FreePort&) = delete;
    FreePort& operator=(const FreePort&) = delete;
};

}  // namespace kestrin::test
