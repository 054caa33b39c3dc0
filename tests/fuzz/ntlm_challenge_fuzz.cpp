// Fuzz target for the NTLM initiator of the WinRM probes: the input is a challenge message as a
// client machine's WinRM service sends it (Base64 in its WWW-Authenticate header). The answer is
// empty or an authenticate message whose fields all lie inside it.
#include "common/platform/WinRmProbe.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/NtlmV2.h"
#include "common/runtime/qrv_base64.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const std::string text = qrv_base64_encode_string(data, size);
    auto ntlm = NtlmNewInitiator("CORP\\svc-probe", "Probe-Pass1");
    (void)ntlm->NegotiateToken();
    const std::string answer = ntlm->AuthenticateToken(text);
    if (answer.empty())
        return 0;
    std::vector<uint8_t> msg;
    if (!qrv_base64_decode_string(answer, msg))
        abort();
    if (!NtlmCheckType(msg.data(), msg.size(), NTLM_AUTHENTICATE))
        abort();
    for (size_t desc : {NTLM_AUTH_LM_RESPONSE, NTLM_AUTH_NT_RESPONSE, NTLM_AUTH_DOMAIN, NTLM_AUTH_USER,
                        NTLM_AUTH_WORKSTATION, NTLM_AUTH_SESSION_KEY}) {
        const uint8_t* p = nullptr;
        size_t len = 0;
        if (!NtlmGetField(msg.data(), msg.size(), desc, &p, &len))
            abort();
    }
    return 0;
}
