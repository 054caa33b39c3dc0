#include "KaService/Components.h"

#include "KaService/KaAD.h"

#include <new>

namespace {

// The VM sources without any source support: enabled by the configuration at most, never
// holding a source, so nothing is polled and the XML API is not created for them.
CVMSourcesIf* CreateVMSourcesBase() { return new (std::nothrow) CVMSourcesIf(); }

CKaADIf* CreateAD() { return CKaAD::CreateInstance(); }

}  // namespace

const KaComponentFactories g_kaComponentFactories = {
    nullptr,              // eDirectory monitor
    CreateAD,             // Active Directory monitor
    nullptr,              // XML API server
    nullptr,              // syslog listener
    CreateVMSourcesBase,  // VM sources
};

// Without the group mapping no query is ever added, so there is nothing to dump or stop.
int qrv_gm_data_dump_all(qrv_gm_data*, const char*) { return 0; }
void KaGroupQueryStopAll() {}
