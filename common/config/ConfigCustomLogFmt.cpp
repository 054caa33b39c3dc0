/*
 * Turns one custom Security-log format entry into a "format-entry" element and back. The numeric
 * fields are kept as text, with the surrounding blanks trimmed on read, while the name is kept
 * exactly as written.
 */
#include "common/config/ConfigCustomLogFmt.h"

#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

namespace kestrin {

int CConfigCustomLogFmt::ToXml(std::string& out) const
{
    XmlOpenElem(out, "format-entry");
    XmlAddAttr(out, "eventid", m_strEventId);
    XmlAddAttr(out, "name", m_strName);
    XmlAddAttr(out, "user-offset", m_strUserOffset);
    XmlAddAttr(out, "domain-offset", m_strDomainOffset);
    XmlAddAttr(out, "ip-offset", m_strIpOffset);
    XmlCloseElem(out);
    return 0;
}

int CConfigCustomLogFmt::FromXml(const CMarkup& xml)
{
    // The numbers have no default: each is its text without the blanks around it.
    auto number = [&xml](const char* attr) { return ReadNumberText(xml.GetAttrib(attr), "", "", nullptr); };
    m_strEventId = number("eventid");
    // The name is not a number, so it skips the trimming and stays exactly as the attribute holds
    // it; a missing attribute gives an empty name.
    m_strName = xml.GetAttrib("name");
    m_strUserOffset = number("user-offset");
    m_strDomainOffset = number("domain-offset");
    m_strIpOffset = number("ip-offset");
    return 0;
}

}  // namespace kestrin
