#include "common/config/ConfigMdmSetup.h"

#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kPermittedIps = "evtpermittedips";
constexpr const char* kPermittedIp = "permittedip";
constexpr const char* kCertFingerprint = "certificate-fingerprint";

// Enters the first child of the name, runs the reader on it and leaves it again.
template <class F>
void ReadChild(CMarkup& xml, const char* name, F&& read) {
    if (XmlEnterChild(xml, name)) {
        read();
        XmlLeaveElem(xml);
    }
}

}  // namespace

int CConfigMdmSetup::ToXml(std::string& out) {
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
    if (!m_strCertFingerprint.empty()) XmlAddAttr(out, kCertFingerprint, m_strCertFingerprint);
    if (!apiProtected.empty()) XmlAddAttr(out, "password", apiProtected);
    XmlCloseElem(out);

    if (m_strEvtPort.empty()) m_strEvtPort = kMdmDefaultEventPort;
    XmlOpenElem(out, "eventnotification");
    XmlAddAttr(out, "username", m_strEvtUserName);
    XmlAddAttr(out, "port", m_strEvtPort);
    if (!evtProtected.empty()) XmlAddAttr(out, "password", evtProtected);
    XmlCloseElem(out);

    // The list's start and end tags carry no line end of their own, as stored files have it.
    if (!m_permittedIps.empty()) {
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
    ReadChild(xml, "mdm", [&] {
        m_strVendor = xml.GetAttrib("vendor");
        // A missing or empty interval reads as its default, as the console shows and saves it.
        m_strHipInterval = xml.GetAttrib("hipinterval");
        if (m_strHipInterval.empty()) m_strHipInterval = kMdmDefaultHipInterval;
    });
    ReadChild(xml, "api", [&] {
        m_strApiUserName = xml.GetAttrib("username");
        m_strServerAddress = xml.GetAttrib("serveraddress");
        m_strTenantCode = xml.GetAttrib("tenantcode");
        m_strCertFingerprint = xml.GetAttrib(kCertFingerprint);
        moved += ReadProtectedPassword(xml, "password", CRED_AREA_MDM_API, "", movePasswords,
                                       m_strApiPassword);
    });
    ReadChild(xml, "eventnotification", [&] {
        m_strEvtUserName = xml.GetAttrib("username");
        m_strEvtPort = xml.GetAttrib("port");
        if (m_strEvtPort.empty()) m_strEvtPort = kMdmDefaultEventPort;
        moved += ReadProtectedPassword(xml, "password", CRED_AREA_MDM_EVT, "", movePasswords,
                                       m_strEvtPassword);
    });
    ReadChild(xml, kPermittedIps, [&] {
        while (xml.FindChildElem(kPermittedIp)) {
            if (m_permittedIps.size() >= kMaxPermittedIps) continue;
            xml.IntoElem();
            m_permittedIps.push_back(xml.GetAttrib("ip"));
            xml.OutOfElem();
        }
    });
    return moved;
}

}  // namespace kestrin
