/*
 * Asks the domain controller locator for a domain's flat name, retrying with a pause after each
 * failure, and lower-cases the result. The pause goes through an atomic function pointer so that
 * tests can replace it.
 */
#include "common/config/NetbiosDomain.h"

#include "common/platform/DcLocator.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <cctype>

namespace kestrin {

namespace {

constexpr int kAttempts = 5;
constexpr uint32_t kRetryDelayMs = 1000;

void RealSleep(uint32_t ms)
{
    Sleep(ms);
}

std::atomic<NetbiosSleepFn> g_sleep{RealSleep};

}  // namespace

void SetNetbiosLookupSleep(NetbiosSleepFn sleep)
{
    // Null maps back to RealSleep, so the pointer loaded before each pause is never null.
    g_sleep.store(sleep ? sleep : RealSleep);
}

std::string GetNetbiosDomainName(const std::string& domain)
{
    std::string result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DcInfo info;
        if (GetDcLocator().DsGetDcName(domain, DS_RETURN_FLAT_NAME, info) == 0) {
            result = info.domainName;
            break;
        }
        // Also sleeps after the last failed attempt, so five failures cost five pauses.
        g_sleep.load()(kRetryDelayMs);
    }
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace kestrin
