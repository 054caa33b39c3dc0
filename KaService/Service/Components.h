#pragma once
// How the service object makes its optional components, and the group mapping's entry points
// that it calls.
//
// Each factory is null while its component is not part of the build; the service then runs as
// if that component were not configured. A component's own code fills in its factory here.
#include "KaService/Service/Neighbours.h"

struct qrv_gm_data;

struct KaComponentFactories {
    CKaEdirIf* (*createEdir)();
    CKaADIf* (*createAD)();
    COpenLdapIf* (*createOpenLdap)();
    CKaSyslogIf* (*createSyslog)();
    // Always called; null only when allocation fails.
    CVMSourcesIf* (*createVMSources)();
};

extern const KaComponentFactories g_kaComponentFactories;

// Cleans up and frees a listener made by createSyslog. Its jobs run on the service's pools,
// so this comes before the service object (and its pools) goes; a listener whose jobs still
// run after the bounded wait is left allocated rather than freed under them.
void KaDestroySyslog(CKaSyslogIf* syslog);

// Writes one group query's group data below the install folder (ending in "/").
int qrv_gm_data_dump_all(qrv_gm_data* data, const char* installDir);
// Tells every group query to stop and waits (bounded) until the group-query table is empty.
void KaGroupQueryStopAll();
