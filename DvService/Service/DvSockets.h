#pragma once
// The listening sockets of the gateway link and of the event listener.

// A non-blocking TCP listening socket (backlog 10) on every local address of the family
// (AF_INET or AF_INET6) for the port text; *event is the descriptor to poll for accepts.
// 0; -1 on failure (any other family included); the address lookup's error code.
int ServiceSetupListeningSocket(int family, const char* port, int* sock, int* event);
