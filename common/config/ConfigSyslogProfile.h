#pragma once
// One syslog parse profile (an entry of "syslog-profiles"): a REGEX profile written as
// "regex-identifier" or a FIELD profile written as "field-identifier".
//
// This section has its own escaping: every written value goes through XmlEscape, whose "&"
// step runs last and so escapes the entities it has just made once more. The XML reader
// decodes one level and FromXml applies XmlUnescape for the second. Stored files rely on this
// double form, so it is kept as it is; one consequence is that a value holding an entity text
// such as "&lt;" comes back as the character it names after a save and a load.
#include <string>

#include "common/config/ConfigXml.h"

namespace kestrin {

class CMarkup;

// Replaces, in this order, '"' by "&quot;", '\'' by "&apos;", '<' by "&lt;", '>' by "&gt;" and
// last '&' by "&amp;".
std::string XmlEscape(const std::string& text);
// Replaces, in this order, "&quot;", "&apos;", "&lt;", "&gt;" and last "&amp;" by their
// characters.
std::string XmlUnescape(const std::string& text);

class CConfigSyslogProfile {
public:
    CConfigSyslogProfile() = default;
    // Copyable: the agent's run-time profile record takes a copy of the profile it links.
    CConfigSyslogProfile(const CConfigSyslogProfile&) = default;
    CConfigSyslogProfile& operator=(const CConfigSyslogProfile&) = default;
    virtual ~CConfigSyslogProfile() = default;

    // A new REGEX profile with every text empty; null when it cannot be made.
    static CConfigSyslogProfile* CreateInstance();

    // Appends the profile's element line; returns 0.
    int ToXml(std::string& out) const;
    // Reads the attributes of the element the reader stands in (entered); bField is 1 for a
    // "field-identifier" element, 0 for "regex-identifier". A FIELD profile's address-per-log
    // left out or empty reads as 1, noted in m_takenDefaults. Returns 0.
    int FromXml(CMarkup& xml, int bField);

    std::string m_strName;
    std::string m_strDescription;
    int m_bFieldProfile = 0;  // 0 REGEX, 1 FIELD
    std::string m_strEvent;   // event-regex or event-string
    std::string m_strAddressDelimiter;
    std::string m_strAddressPrefix;
    std::string m_strAddressRegex;
    std::string m_strUserNameDelimiter;
    std::string m_strUserNamePrefix;
    std::string m_strUserNameRegex;
    std::string m_strAddressPerLog;
    // The settings the last FromXml took as their defaults: the attribute and the default taken.
    TakenDefaults m_takenDefaults;
};

}  // namespace kestrin
