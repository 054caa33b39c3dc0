#pragma once
// The service's polling thread: it waits on the syslog listener's sockets (one second at most,
// or until a listener job ends and its socket wants polling again) and ticks the VM sources'
// scheduler on every pass.
#include "KaService/Service/Neighbours.h"

#include <cstdint>

// Fills the set for one poll (the listener's idle listening sockets and idle TCP connections,
// at most 64) and runs the VM scheduler tick when VM sources are configured. wakeFd (optional)
// receives the listener's wake-up descriptor while it has a listening socket, else -1.
void SetServiceFds(KaSocketSet& set, int& maxFd, int* wakeFd = nullptr);

// Thread procedure; param is the CKaService. Ends at once when the stop event g_evStop is set,
// and within about a second of m_bStop. Returns 0.
uint32_t KaServiceThread(void* param);
