// Process-wide objects of the agent; null until created at start.
#include "KaService/KaService.h"
#include "KaService/Neighbours.h"

CKaService* g_pKaService = nullptr;
CKaSyslogIf* g_pSyslog = nullptr;
CVMSourcesIf* g_VMSources = nullptr;
