#include "KaService/Service/Components.h"

#include "KaService/DevLink/DevLink.h"
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "KaService/Monitors/EDirectory/KaEdir.h"
#include "KaService/Service/KaService.h"
#include "KaService/Monitors/Syslog/KaSyslog.h"
#include "KaService/XmlApi/OpenLdap.h"
#include "KaService/Service/ServiceShell.h"
#include "KaService/Monitors/Syslog/SyslogServiceHost.h"
#include "KaService/VMSources/VMSources.h"

#include <new>

namespace {

// The VM sources poll their servers in jobs on the service's pool, which exists from the
// service object's Init on.
CVMSourcesIf* CreateVMSources()
{
    CVMSources* sources = CVMSources::CreateInstance();
    if (sources != nullptr && g_pKaService != nullptr)
        sources->SetPool(g_pKaService->m_pSvcPool);
    return sources;
}

uint32_t ServerQueueCount() { return g_pDevLink != nullptr ? g_pDevLink->GetServerQueueCount() : 0; }
uint32_t KerberosPreferred() { return g_kerberosPreferred.load(); }

// The monitor's readers hold back while the firewall link's server queue is nearly full and
// choose the server text by "KerberosPreferred".
CKaADIf* CreateAD()
{
    g_kaADReaderHooks.serverQueueCount = ServerQueueCount;
    g_kaADReaderHooks.kerberosPreferred = KerberosPreferred;
    return CKaAD::CreateInstance();
}

// The listener reports to the service's mapping table and firewall link and queues its jobs
// on the service's two pools, which exist from the service object's Init on.
CKaSyslogIf* CreateSyslog()
{
    CKaSyslog* syslog = CKaSyslog::CreateInstance();
    CKaService* svc = g_pKaService;
    if (syslog != nullptr && svc != nullptr)
        syslog->SetHost(KaSyslogServiceHost(), svc->m_pSvcPool, svc->m_pBigStackPool);
    return syslog;
}

// The XML API server takes the service's statistics before Init, which makes its store with
// them and loads the cache files.
COpenLdapIf* CreateOpenLdap()
{
    COpenLdap* server = COpenLdap::CreateInstance();
    if (server != nullptr && g_pKaService != nullptr)
        server->m_alloc = g_pKaService->m_allocStats;
    return server;
}

}  // namespace

const KaComponentFactories g_kaComponentFactories = {
    CreateKaEdir,         // eDirectory monitor
    CreateAD,             // Active Directory monitor
    CreateOpenLdap,       // XML API server
    CreateSyslog,         // syslog listener
    CreateVMSources,      // VM sources
};

void KaDestroySyslog(CKaSyslogIf* syslog)
{
    // Only the factory above makes listeners.
    CKaSyslog::Destroy(static_cast<CKaSyslog*>(syslog));
}


