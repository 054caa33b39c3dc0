/*
 * Writes and reads the "servercert" element. The pass phrase is kept in the credential store's SSL
 * area under an empty item name, and the element carries only the text that
 * ProtectAndStorePassword returns.
 */
#include "common/config/ConfigServerCert.h"

#include "common/config/ConfigCreate.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kElement = "servercert";

}  // namespace

CConfigServerCert* CConfigServerCert::CreateInstance() {
    return NewConfigObject<CConfigServerCert>();
}

int CConfigServerCert::ToXml(std::string& out) const {
    // The store is written or cleared before anything is appended. The result is empty for an
    // empty pass phrase or a failed protection.
    const std::string protectedForm = ProtectAndStorePassword(m_strPassword, CRED_AREA_SSL, "");
    XmlOpenElem(out, kElement);
    XmlAddAttr(out, "name", m_strName);
    XmlAddAttr(out, "subjectcn", m_strSubjectCn);
    XmlAddAttr(out, "subjaltname", m_strSubjAltName);
    XmlAddAttr(out, "expiry", m_strExpiry);
    XmlAddAttr(out, "issuer", m_strIssuer);
    XmlAddAttr(out, "cert", m_strCert);
    // Leaving the attribute out is how an empty or unprotectable pass phrase is written.
    if (!protectedForm.empty()) XmlAddAttr(out, "password", protectedForm);
    // The element has no children, so the open tag and close tag make the two lines.
    out += ">\r\n</";
    out += kElement;
    out += ">\r\n";
    return 0;
}

int CConfigServerCert::FromXml(CMarkup& xml, int movePasswords) {
    m_strName = xml.GetAttrib("name");
    m_strSubjectCn = xml.GetAttrib("subjectcn");
    m_strSubjAltName = xml.GetAttrib("subjaltname");
    m_strExpiry = xml.GetAttrib("expiry");
    m_strIssuer = xml.GetAttrib("issuer");
    m_strCert = xml.GetAttrib("cert");
    // The plain pass phrase lands in m_strPassword, taken from the store when it holds one. The
    // result is the 0 or 1 from ReadProtectedPassword.
    return ReadProtectedPassword(xml, "password", CRED_AREA_SSL, "", movePasswords, m_strPassword);
}

}  // namespace kestrin
