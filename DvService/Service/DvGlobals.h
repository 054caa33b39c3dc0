#pragma once
// Process-wide objects of the device-management service, created by DvServiceStartup in the
// order below and deleted by DvServiceDeleteGlobals; each is null outside that span.
#include "common/config/SharedNames.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>

class CDvService;
class CDvConfig;

// The service's stop event (manual reset), waited on by the main loop and the network components.
extern kestrin::Event* g_evStop;
// Released by each ending gateway connection thread and event connection thread (0 to 512).
extern kestrin::Semaphore* g_smMDMGwStop;
extern kestrin::Semaphore* g_smMDMEventStop;
extern CDvService* g_pDvService;
extern CDvConfig* g_pCfg;
// The network components and the AirWatch client; null while the build has no such component.
extern CKaBase* g_pDvGwLink;
extern CKaBase* g_pDvEventLink;
extern CKaBase* g_pDvAirwatch;

// The service's name with the service manager and its event source.
inline constexpr const char* kDvServiceName = kMdmServiceName;
inline constexpr char kDvServiceDisplayName[] = "MDM Integration Service";
// The build's product version, in the log and in the status text gateways ask for.
inline constexpr char kDvProductVersion[] = "11.1.1";
