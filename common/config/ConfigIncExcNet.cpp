/*
 * Writes one include/exclude network entry as a "net-entry" element and reads it back.
 */
#include "common/config/ConfigIncExcNet.h"

#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

namespace kestrin {

// Any exception from allocation or construction is turned into a null return.
CConfigIncExcNet* CConfigIncExcNet::CreateInstance()
{
    try {
        return new CConfigIncExcNet();
    } catch (...) {
        return nullptr;
    }
}

int CConfigIncExcNet::ToXml(std::string& out) const
{
    XmlOpenElem(out, "net-entry");
    XmlAddAttr(out, "name", m_strName);
    // Any non-zero flag is written as 1, which is the only value that FromXml reads back as
    // include.
    XmlAddAttrInt(out, "include", m_bInclude ? 1 : 0);
    XmlAddAttr(out, "address", m_strAddress);
    XmlCloseElem(out);
    return 0;
}

int CConfigIncExcNet::FromXml(const CMarkup& xml)
{
    m_bInclude = XmlFlagEquals1(xml, "include");
    m_strName = xml.GetAttrib("name");
    m_strAddress = xml.GetAttrib("address");
    return 0;
}

}  // namespace kestrin
