#pragma once
// CConfigCustomLogFmt: one custom Security-log format that the identity monitors add to their
// table of known event layouts (a "format-entry" element of "custom-securitylog-formats").
// The numbers stay texts here; the monitors convert them when they build their table.
#include <string>

namespace kestrin {

class CMarkup;

class CConfigCustomLogFmt {
public:
    CConfigCustomLogFmt() = default;
    virtual ~CConfigCustomLogFmt() = default;
    CConfigCustomLogFmt(const CConfigCustomLogFmt&) = delete;
    CConfigCustomLogFmt& operator=(const CConfigCustomLogFmt&) = delete;

    // Appends the "format-entry" line; returns 0.
    int ToXml(std::string& out) const;
    // Reads the attributes of the entry element the reader is placed on; a missing attribute
    // empties its text. Returns 0.
    int FromXml(const CMarkup& xml);

    std::string m_strEventId;       // Security event identifier the format applies to
    std::string m_strName;
    std::string m_strUserOffset;    // index of the event field holding the user name
    std::string m_strDomainOffset;  // ... the domain
    std::string m_strIpOffset;      // ... the client address
};

}  // namespace kestrin
