#pragma once
// The NetBIOS (flat) name of a domain, asked of one of its domain controllers.
#include <cstdint>
#include <string>

namespace kestrin {

// The domain's NetBIOS name in lower case, or an empty text when no controller answers. Makes up
// to five attempts and sleeps one second after each failed one, so an unknown domain costs
// about five seconds.
std::string GetNetbiosDomainName(const std::string& domain);

// Replaces the sleep between attempts (tests); null restores the real one.
using NetbiosSleepFn = void (*)(uint32_t ms);
void SetNetbiosLookupSleep(NetbiosSleepFn sleep);

}  // namespace kestrin
