// Fuzz target for the NTLM message readers and the verifier: the input is an NTLM message as a
// firewall relays it. It is read as a challenge (target information), as an authenticate
// (name fields), and fed through a session as both the negotiate and the authenticate.
#include "KaService/DevLink/NtlmAuth.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/KaLog.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::vector<uint8_t> msg(data, data + size);  // exact size, so overreads are caught
    size_t seen = 0;
    NtlmForEachTargetInfo(msg.data(), msg.size(), [&](uint16_t, const uint8_t* v, size_t n) {
        if (v < msg.data() || v + n > msg.data() + msg.size())
            abort();
        seen += NtlmLowBytes(v, n).size();
    });
    NtlmAuthNames names = NtlmReadAuthNames(msg.data(), msg.size());
    if (names.user.size() > 255 || names.domain.size() > 255 || names.workstation.size() > 255)
        abort();
    (void)NtlmSignatureText(msg.data(), msg.size());

    static CNtlmV2Package package("CORP", "AGENT", "corp.example", "agent.corp.example");
    static bool once = (package.AddUser("CORP", "alice", "Secret1"), true);
    (void)once;
    std::vector<uint8_t> out(package.MaxTokenSize());
    size_t outLen = 0;
    auto server = package.AcquireInbound();
    server->Step(msg.data(), msg.size(), out.data(), out.size(), &outLen);
    // A fixed negotiate first, so that the input also reaches the authenticate path.
    auto second = package.AcquireInbound();
    const uint8_t negotiate[16] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0, 0, 0, 0};
    second->Step(negotiate, sizeof negotiate, out.data(), out.size(), &outLen);
    uint32_t rc = second->Step(msg.data(), msg.size(), out.data(), out.size(), &outLen);
    if (rc == SEC_E_OK)
        abort();  // no input can know the random challenge's answer without the password
    return static_cast<int>(seen & 0);
}
