#pragma once
// The NTLM message reading lives in the runtime library, which the agent's WinRM probes share.
#include "common/runtime/NtlmMessage.h"
