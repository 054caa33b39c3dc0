#include "common/runtime/KaLogLink.h"

std::atomic<CKaLogLink*> g_pLogLink{nullptr};

// Stand-ins until batches are built: accept every text and make no batch.
int KaLogBatchAppend(KaLogBatchType, const char*, uint32_t) { return 0; }
void KaLogBatchEndDrain(KaLogBatchType, bool) {}
void KaLogBatchDiscard() {}
