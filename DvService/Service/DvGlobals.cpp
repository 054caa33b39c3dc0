/*
 * Each pointer starts null until DvServiceStartup creates its object, and returns there after
 * deletion.
 */
#include "DvService/Service/DvGlobals.h"

kestrin::Event* g_evStop = nullptr;
kestrin::Semaphore* g_smMDMGwStop = nullptr;
kestrin::Semaphore* g_smMDMEventStop = nullptr;
CDvService* g_pDvService = nullptr;
CDvConfig* g_pCfg = nullptr;
CKaBase* g_pDvGwLink = nullptr;
CKaBase* g_pDvEventLink = nullptr;
CKaBase* g_pDvAirwatch = nullptr;
