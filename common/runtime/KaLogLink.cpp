#include "common/runtime/KaLogLink.h"

std::atomic<CKaLogLink*> g_pLogLink{nullptr};

// The batch functions are in MsgLogs.cpp.
