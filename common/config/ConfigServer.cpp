#include "common/config/ConfigServer.h"

#include <algorithm>

#include "common/config/ConfigCreate.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kServerEntry = "server-entry";
constexpr const char* kParseProfileElement = "syslog-parse-profile";
constexpr const char* kLoginType = "Login";

}  // namespace

CConfigServer* CConfigServer::CreateInstance() { return NewConfigObject<CConfigServer>(); }

int CConfigServer::ToXml(std::string& out) const {
    // The entry names one profile in its own attribute: the first login profile, else the
    // first profile, else none.
    std::string syslogProfile;
    if (!m_profileNames.empty()) {
        syslogProfile = m_profileNames.front();
        for (size_t i = 0; i < m_profileNames.size() && i < m_profileTypes.size(); ++i) {
            if (m_profileTypes[i] == kLoginType) {
                syslogProfile = m_profileNames[i];
                break;
            }
        }
    }

    XmlOpenElem(out, kServerEntry);
    XmlAddAttr(out, "name", m_strName);
    XmlAddAttr(out, "type", ServerTypeToName(m_nType));
    XmlAddAttr(out, "address", m_strAddress);
    XmlAddAttr(out, "port", m_strPort);
    XmlAddAttr(out, "syslog-profile", syslogProfile);
    XmlAddAttr(out, "default-domain", m_strDefaultDomain);
    out += ">\r\n";

    // Stored files carry one blank between "profile-type" and its equals sign; it is kept.
    const size_t count = std::min(m_profileNames.size(), m_profileTypes.size());
    for (size_t i = 0; i < count; ++i) {
        XmlOpenElem(out, kParseProfileElement);
        XmlAddAttr(out, "profile-name", m_profileNames[i]);
        XmlAddAttr(out, "profile-type ", m_profileTypes[i]);
        XmlCloseElem(out);
    }
    out += "</";
    out += kServerEntry;
    out += ">\r\n";
    return 0;
}

int CConfigServer::FromXml(CMarkup& xml) {
    m_strName = xml.GetAttrib("name");
    m_nType = ServerTypeFromName(xml.GetAttrib("type"));
    m_strAddress = xml.GetAttrib("address");
    m_strPort = ReadNumberText(xml.GetAttrib("port"), "", "", nullptr);  // empty: the kind's usual port
    const std::string syslogProfile = xml.GetAttrib("syslog-profile");
    m_strDefaultDomain = xml.GetAttrib("default-domain");

    while (xml.FindChildElem(kParseProfileElement)) {
        if (m_profileNames.size() >= kMaxParseProfiles) continue;
        xml.IntoElem();
        m_profileNames.push_back(xml.GetAttrib("profile-name"));
        m_profileTypes.push_back(xml.GetAttrib("profile-type"));
        xml.OutOfElem();
    }

    // A syslog entry that names its profile only in the attribute gets it as a login profile.
    if (m_nType == SERVER_TYPE_SYSLOG && m_profileNames.empty()) {
        m_profileNames.push_back(syslogProfile);
        m_profileTypes.push_back(kLoginType);
    }
    return 0;
}

}  // namespace kestrin
