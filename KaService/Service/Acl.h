#pragma once
// The allow list of peers that may connect to the agent's listening ports.
#include "common/config/ConfigACL.h"

#include <sys/socket.h>

// Converts the entry's from and to texts into its numeric bounds. 0 both converted and of the
// same family; 1 from is not an address; 2 to is not an address; 3 the families differ.
int ConvertAclRange(kestrin::CConfigACL* entry);

// 1 when the peer may connect, else 0. An empty allow list admits every peer; otherwise the
// first entry (in file order) whose range holds the peer decides, and a peer that no entry
// holds is refused.
int CheckAcl(const sockaddr* peer);
