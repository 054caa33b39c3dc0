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
    m_strEventId = xml.GetAttrib("eventid");
    m_strName = xml.GetAttrib("name");
    m_strUserOffset = xml.GetAttrib("user-offset");
    m_strDomainOffset = xml.GetAttrib("domain-offset");
    m_strIpOffset = xml.GetAttrib("ip-offset");
    return 0;
}

}  // namespace kestrin
