#pragma once
// The registry values the agent and the device-management service read, with the value an
// installation gives each one. `KaService -i`, `DvService -i` and the demo scripts
// (scripts/run-agent.sh, scripts/run-dvservice.sh) all write this one list, so a value a program
// reads is never missing from an install and no read of it logs an Error.
//
// The scripts read the entries below with sed: keep each on one line, in the form
//   {"<key>", "<value>", <number>, <programs>},
#include <cstdint>
#include <string>

namespace kestrin {

// Which programs read a value.
enum : uint32_t {
    REG_READ_BY_AGENT = 1,  // KaService
    REG_READ_BY_DV = 2,     // DvService
};

struct RegistryDefault {
    const char* key;    // subkey of "SOFTWARE\Quorvane Networks\Kestrin Agent"
    const char* value;  // a REG_DWORD value
    uint32_t number;    // its default
    uint32_t readBy;    // REG_READ_BY_* bits
};

// The agent's key; the Log key and Config key are its subkeys.
inline constexpr char KA_AGENT_KEY_PATH[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent";

// clang-format off
inline constexpr RegistryDefault kRegistryDefaults[] = {
    {"Log", "DebugLevel", 4, REG_READ_BY_AGENT | REG_READ_BY_DV},
    {"Log", "SendInterval", 100, REG_READ_BY_AGENT},
    {"Log", "DumpData", 0, REG_READ_BY_AGENT | REG_READ_BY_DV},
    {"Config", "TlsVersionAuto", 0, REG_READ_BY_AGENT},
    {"Config", "KerberosPreferred", 0, REG_READ_BY_AGENT},
    {"Config", "LegacyEventLog", 0, REG_READ_BY_AGENT},
};
// clang-format on

// Creates the keys of the values `readBy` names and writes each of those values that the
// registry does not hold yet at its default; values already there are kept. Returns 0, or the
// first registry error (the other values are still written); `failed` names the key or value
// that failed.
uint32_t WriteRegistryDefaults(uint32_t readBy, std::string* failed = nullptr);

}  // namespace kestrin
