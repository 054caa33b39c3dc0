// Process-wide objects of the agent; null until created at start.
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "KaService/Service/ServiceGlobals.h"

// Components read these pointers directly, so each must be checked for null before use, as the two
// forwarders below do.
CKaService* g_pKaService = nullptr;
CKaSyslogIf* g_pSyslog = nullptr;
CVMSourcesIf* g_VMSources = nullptr;
CKaADIf* g_pAD = nullptr;
CKaEdirIf* g_pEdir = nullptr;
COpenLdapIf* g_pOpenLdap = nullptr;

// While g_pAD is null the probe is dropped, so callers need no check of their own.
void KaADProbeIp(const char* address)
{
    if (g_pAD != nullptr)
        g_pAD->ProbeIp(address);
}

// The eDirectory removal is skipped in the same way while g_pEdir is null.
void KaEdirRemoveUser(const char* address, const char* name)
{
    if (g_pEdir != nullptr)
        g_pEdir->RemoveUser(address, name);
}

kestrin::Event* g_evStop = nullptr;
kestrin::Semaphore* g_smDeviceStop = nullptr;
std::atomic<uint32_t> g_tlsVersionAuto{0};
