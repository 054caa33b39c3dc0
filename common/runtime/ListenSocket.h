#pragma once
// Listening sockets of the agent's network components (firewall link, XML API, syslog).

// Socket kinds of CreateListenSocket.
enum KaSocketKind : int {
    KA_SOCKET_UDP = 1,
    KA_SOCKET_TCP = 2,
};

// Opens a non-blocking listening socket on every local address of the family (AF_INET or
// AF_INET6; an IPv6 socket is IPv6-only so both families can share a port) for the port text.
// TCP sockets listen with a backlog of 10; UDP sockets take the receive-buffer size when it is
// not 0. The socket's readiness event is its own descriptor: *event receives the same value as
// *sock, and the caller polls it. The caller owns the socket and closes it once.
// Returns 0; -1 on failure; the address lookup's error code when the lookup fails.
int CreateListenSocket(int family, const char* port, int* sock, int* event, int kind,
                       int recvBufSize);
