/*
 * Makes, writes and reads one allow-list entry: CreateInstance returns null rather than throwing
 * when construction fails, and ToXml and FromXml write and read the same four attributes of an
 * "acl-entry" element.
 */
#include "common/config/ConfigACL.h"

#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

#include <new>

namespace kestrin {

CConfigACL* CConfigACL::CreateInstance()
{
    try {
        return new CConfigACL();
    } catch (...) {
        return nullptr;
    }
}

int CConfigACL::ToXml(std::string& out) const
{
    XmlOpenElem(out, "acl-entry");
    XmlAddAttr(out, "name", m_strName);
    // Any nonzero m_bAllow is written as 1, so only 0 and 1 ever reach the file.
    XmlAddAttrInt(out, "allow", m_bAllow ? 1 : 0);
    XmlAddAttr(out, "from", m_strFrom);
    XmlAddAttr(out, "to", m_strTo);
    XmlCloseElem(out);
    return 0;
}

int CConfigACL::FromXml(const CMarkup& xml)
{
    m_bAllow = XmlFlagEquals1(xml, "allow");
    m_strName = xml.GetAttrib("name");
    m_strFrom = xml.GetAttrib("from");
    m_strTo = xml.GetAttrib("to");
    return 0;
}

}  // namespace kestrin
