/*
 * Rejects any family other than IPv4 or IPv6, writes a warning-type event-log entry, then passes
 * the port text and both out-parameters to the shared listen-socket helper as a TCP socket.
 */
#include "DvService/Service/DvSockets.h"

#include "DvService/Service/DvEventLog.h"
#include "DvService/Service/DvGlobals.h"
#include "common/runtime/ListenSocket.h"

#include <sys/socket.h>

int ServiceSetupListeningSocket(int family, const char* port, int* sock, int* event)
{
    if (family != AF_INET && family != AF_INET6)
        return -1;
    WriteEventLog("DvServiceThread: ServiceSetupListeningSocket", kestrin::EVENTLOG_WARNING_TYPE, kDvServiceName);
    return CreateListenSocket(family, port, sock, event, KA_SOCKET_TCP, 0);
}
