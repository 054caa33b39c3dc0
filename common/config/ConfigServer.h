#pragma once
// One monitored server (an entry of "server-settings"): an Active Directory domain controller,
// an Exchange server, an eDirectory server or a syslog sender, with the syslog parse profiles
// that apply to it as pairs of profile name and use ("Login" or "Logout").
#include <string>
#include <vector>

#include "common/config/ConfigTypeNames.h"

namespace kestrin {

class CMarkup;

class CConfigServer {
public:
    // A server reads at most this many parse profiles; further children are skipped.
    static constexpr size_t kMaxParseProfiles = 20;

    CConfigServer() = default;
    CConfigServer(const CConfigServer&) = delete;
    // Takes every field of `other` (an editor applies its working copy with it).
    void CopyFrom(const CConfigServer& other) { *this = other; }
    virtual ~CConfigServer() = default;

    // A server of type 0 with empty texts and no profiles; null when it cannot be made.
    static CConfigServer* CreateInstance();

    // Appends the "server-entry" element with one "syslog-parse-profile" child per profile;
    // returns 0.
    int ToXml(std::string& out) const;
    // Reads the entry element the reader stands in (entered) and its profile children,
    // appending to the profile lists; returns 0.
    int FromXml(CMarkup& xml);

    int m_nType = SERVER_TYPE_UNKNOWN;
    std::string m_strName;
    std::string m_strAddress;
    // Set only for a server that the agent discovered with an IPv6 address; it decides how the
    // console joins address and port for display. Never read from or written to the file.
    int m_bIpv6 = 0;
    std::string m_strPort;
    std::string m_strDefaultDomain;
    // Entry i of both lists describes one parse profile; they always have the same length.
    std::vector<std::string> m_profileNames;
    std::vector<std::string> m_profileTypes;
private:
    CConfigServer& operator=(const CConfigServer&) = default;
};

}  // namespace kestrin
