#pragma once
// Syslog senders for tests: plain loopback sockets, optionally bound to a chosen source
// address, that write messages to a listener and notice when it hangs up.
#include <string>

namespace kestrin::test {

// The port a socket is bound to (IPv4 or IPv6).
int BoundPort(int fd);

// A socket of the family and type (SOCK_STREAM, SOCK_DGRAM), bound to the source address when
// one is given, connected to the loopback address of the family on the port; -1 on failure.
int ConnectLoopback(int family, int type, int port, const char* source = nullptr);

// Writes every byte (stops early when the peer has gone).
void SendAll(int fd, const std::string& bytes);

// Whether the peer closed the connection within the wait (data received is dropped).
bool ClosedByPeer(int fd, int ms = 5000);

}  // namespace kestrin::test
