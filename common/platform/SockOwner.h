#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) name the user of the peer's socket when both ends are on this machine.
#include <cstdint>

namespace kestrin {

// For an accepted TCP socket whose peer is on this machine: *uid receives the user id that owns
// the peer's socket. 0 on success; -1 when the peer's socket cannot be found or the kernel
// cannot be asked (last error set).
int GetLoopbackPeerUid(int sock, uint32_t* uid);

}  // namespace kestrin
