#pragma once
// CConfigACL: one entry of the allow list of peers that may connect to the agent
// (an "acl-entry" element of "acl-settings").
#include <cstdint>
#include <string>

namespace kestrin {

class CMarkup;

class CConfigACL {
public:
    CConfigACL() = default;
    virtual ~CConfigACL() = default;
    CConfigACL(const CConfigACL&) = delete;
    // Takes every field of `other` (an editor applies its working copy with it).
    void CopyFrom(const CConfigACL& other) { *this = other; }

    // A new entry with the defaults, or null when it cannot be made.
    static CConfigACL* CreateInstance();

    // Appends the "acl-entry" line; returns 0.
    int ToXml(std::string& out) const;
    // Reads the attributes of the entry element the reader is placed on; returns 0. A missing
    // attribute empties its text, a missing "allow" denies.
    int FromXml(const CMarkup& xml);

    std::string m_strName;
    int m_bAllow = 1;
    std::string m_strFrom;  // first address of the range, as typed
    std::string m_strTo;    // last address of the range
    // The range in numeric form (IPv4 in the first 4 bytes), filled by the agent when it checks
    // peers; reading and writing the entry leave them alone.
    uint8_t m_fromAddr[16] = {};
    int m_bFromIpv6 = 0;
    uint8_t m_toAddr[16] = {};
    int m_bToIpv6 = 0;
private:
    CConfigACL& operator=(const CConfigACL&) = default;
};

}  // namespace kestrin
