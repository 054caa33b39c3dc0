#pragma once
// Process-wide objects of the agent that the service shell creates and several components use.
#include "common/platform/Sync.h"

#include <atomic>
#include <cstdint>

// The global stop event (manual reset), set when the service is asked to stop; null before the
// shell creates it.
extern kestrin::Event* g_evStop;
// Released once by every ending firewall-connection thread (count 0 to 512); null before the
// shell creates it.
extern kestrin::Semaphore* g_smDeviceStop;
// "TlsVersionAuto" of the Config key, read once at start (0 when missing).
extern std::atomic<uint32_t> g_tlsVersionAuto;
