#pragma once
// The domain that judges the NTLM logins of the MDM clients' tests (the AirWatch client's listing
// and the console's connection test), run as a Samba domain controller (SambaDc.h) behind a
// fake AirWatch server with Windows authentication (FakeAirWatch::AcceptNtlm with
// SambaNtlmAcceptor): a NetBIOS name beyond ASCII, an account with a password beyond ASCII, one
// whose name is, and one with both; the accounts as the clients are configured with them, each
// with its verdict; and the server's offers.
#include "tests/peers/SambaDc.h"

#include <string>
#include <vector>

namespace kestrin::test {

inline SambaDcOptions MdmNtlmDomain()
{
    SambaDcOptions o;
    o.realm = "KOELN.EXAMPLE";
    o.domain = "KÖLN";
    o.users = {{"mdmascii", "Plain-Pass1!", false},
               {"mdmpass", "Pässwort-1", false},
               {"jörg", "Plain-Pass1!", false},
               {"günther", "Pässwort-1", false}};
    return o;
}

struct MdmNtlmCase {
    const char* what;
    const char* account;
    const char* password;
    bool logsOn;
};

inline constexpr MdmNtlmCase kMdmNtlmCases[] = {
    {"ASCII alone", "mdmascii", "Plain-Pass1!", true},
    {"the domain", "KÖLN\\mdmascii", "Plain-Pass1!", true},
    {"the domain in lower case", "köln\\mdmascii", "Plain-Pass1!", true},
    {"the password", "KÖLN\\mdmpass", "Pässwort-1", true},
    {"the user", "jörg", "Plain-Pass1!", true},
    {"all three", "KÖLN\\günther", "Pässwort-1", true},
    {"a wrong password", "KÖLN\\günther", "Pässwort-2", false},
};

// What the server's 401 offers: NTLM alone, or IIS's default for Windows authentication, where
// a client without Kerberos sends NTLM's tokens under Negotiate.
struct MdmNtlmOffer {
    const char* what;
    std::vector<std::string> schemes;
};

inline const MdmNtlmOffer kMdmNtlmOffers[] = {
    {"NTLM offered", {"NTLM"}},
    {"Negotiate and NTLM offered", {"Negotiate", "NTLM"}},
};

}  // namespace kestrin::test
