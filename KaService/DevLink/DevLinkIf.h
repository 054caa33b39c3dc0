#pragma once
// The firewall link as the service shell drives it: a component (Init, Start, Stop, Cleanup)
// that also takes the log's batches.
//
// The link stores itself in g_pLogLink when it is created and clears it before it is deleted.
#include "common/runtime/KaBase.h"
#include "common/runtime/KaLogLink.h"

class CDevLinkIf : public CKaBase, public CKaLogLink {
public:
    ~CDevLinkIf() override = default;
};

// The firewall link; null until the service shell creates it.
extern CDevLinkIf* g_pDevLink;

// Creates the firewall link (not yet initialised), or null when allocation fails.
CDevLinkIf* CreateDevLink();
