/*
 * Reads and writes the MDM setup section: the vendor, the API account, the event-notification
 * account and the list of permitted addresses. ToXml protects and stores both passwords first,
 * then writes the elements in order; a password's attribute is left out when its protected text is
 * empty. FromXml fills missing intervals and ports from their defaults, noting each one in
 * m_takenDefaults, and returns how many passwords ReadProtectedPassword changed.
 */
#include "common/config/ConfigMdmSetup.h"

#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kPermittedIps = "evtpermittedips";
constexpr const char* kPermittedIp = "permittedip";
constexpr const char* kCertFingerprint = "certificate-fingerprint";

}  // namespace

int CConfigMdmSetup::ToXml(std::string& out) {
    // Both passwords are protected before any element is written; the item name is empty.
    const std::string apiProtected =
        ProtectAndStorePassword(m_strApiPassword, CRED_AREA_MDM_API, "");
    const std::string evtProtected =
        ProtectAndStorePassword(m_strEvtPassword, CRED_AREA_MDM_EVT, "");

    XmlOpenElem(out, "mdm");
    XmlAddAttr(out, "vendor", m_strVendor);
    XmlAddAttr(out, "hipinterval", m_strHipInterval);
    XmlCloseElem(out);

    XmlOpenElem(out, "api");
    XmlAddAttr(out, "username", m_strApiUserName);
    XmlAddAttr(out, "serveraddress", m_strServerAddress);
    XmlAddAttr(out, "tenantcode", m_strTenantCode);
    // The fingerprint attribute is written only when it has a value.
    if (!m_strCertFingerprint.empty()) XmlAddAttr(out, kCertFingerprint, m_strCertFingerprint);
    if (!apiProtected.empty()) XmlAddAttr(out, "password", apiProtected);
    XmlCloseElem(out);

    // An empty event port is replaced with the default in memory as well, so the object matches
    // what is written.
    if (m_strEvtPort.empty()) m_strEvtPort = kMdmDefaultEventPort;
    XmlOpenElem(out, "eventnotification");
    XmlAddAttr(out, "username", m_strEvtUserName);
    XmlAddAttr(out, "port", m_strEvtPort);
    if (!evtProtected.empty()) XmlAddAttr(out, "password", evtProtected);
    XmlCloseElem(out);

    // The list's start and end tags carry no line end of their own, as stored files have it.
    if (!m_permittedIps.empty()) {
        // An empty list writes no element at all.
        out += '<';
        out += kPermittedIps;
        out += '>';
        for (const std::string& ip : m_permittedIps) {
            XmlOpenElem(out, kPermittedIp);
            XmlAddAttr(out, "ip", ip);
            XmlCloseElem(out);
        }
        out += "</";
        out += kPermittedIps;
        out += '>';
    }
    return 0;
}

int CConfigMdmSetup::FromXml(CMarkup& xml, int movePasswords) {
    int moved = 0;
    // Cleared so the list reflects only this load.
    m_takenDefaults.clear();
    // A missing or empty interval or port reads as its default, as the console shows and saves it.
    XmlReadChild(xml, "mdm", [&](const CMarkup* e) {
        // The vendor is taken only from an existing element, but the interval gets its default
        // even when the element is missing.
        if (e != nullptr) m_strVendor = e->GetAttrib("vendor");
        m_strHipInterval = ReadNumberText(XmlAttr(e, "hipinterval"), kMdmDefaultHipInterval, "mdm hipinterval",
                                          &m_takenDefaults);
    });
    XmlReadChild(xml, "api", [&](CMarkup* e) {
        // Without an api element, every API field keeps its current value.
        if (e == nullptr) return;
        m_strApiUserName = e->GetAttrib("username");
        m_strServerAddress = e->GetAttrib("serveraddress");
        m_strTenantCode = e->GetAttrib("tenantcode");
        m_strCertFingerprint = e->GetAttrib(kCertFingerprint);
        moved += ReadProtectedPassword(*e, "password", CRED_AREA_MDM_API, "", movePasswords, m_strApiPassword);
    });
    XmlReadChild(xml, "eventnotification", [&](CMarkup* e) {
        // The port is read before the null check, so a missing element still yields the default
        // event port.
        m_strEvtPort = ReadNumberText(XmlAttr(e, "port"), kMdmDefaultEventPort, "eventnotification port",
                                      &m_takenDefaults);
        if (e == nullptr) return;
        m_strEvtUserName = e->GetAttrib("username");
        moved += ReadProtectedPassword(*e, "password", CRED_AREA_MDM_EVT, "", movePasswords, m_strEvtPassword);
    });
    XmlReadChild(xml, kPermittedIps, [&](CMarkup* e) {
        while (e != nullptr && e->FindChildElem(kPermittedIp)) {
            // Once the list holds kMaxPermittedIps addresses, further entries are no longer added.
            if (m_permittedIps.size() >= kMaxPermittedIps) continue;
            // The entry is entered only to read its ip attribute, and the reader leaves it again
            // so the next FindChildElem continues among the list's children.
            e->IntoElem();
            m_permittedIps.push_back(e->GetAttrib("ip"));
            e->OutOfElem();
        }
    });
    // Unlike the general section, the count is returned whether or not movePasswords is set.
    return moved;
}

}  // namespace kestrin
