#include "KaController/Pages/KaSetupDlg.h"

#include "KaController/Pages/SectionList.h"

CKaSetupDlg::CKaSetupDlg(QWidget* parent) : CKaPage(tr("Setup"), parent)
{
    RefreshSummary();
}

void CKaSetupDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml) {
        if (kestrin::XmlEnterChild(*xml, "general-settings")) {
            m_general.FromXml(*xml, 0);
            kestrin::XmlLeaveElem(*xml);
        }
        ForEachSectionEntry(*xml, "acl-settings", [&](const std::string& tag) {
            if (tag != "acl-entry")
                return;
            std::unique_ptr<kestrin::CConfigACL> entry(kestrin::CConfigACL::CreateInstance());
            if (entry && entry->FromXml(*xml) == 0)
                m_aclList.push_back(std::move(entry));
        });
        ForEachSectionEntry(*xml, "syslog-profiles", [&](const std::string& tag) {
            const bool field = tag == "field-identifier";
            if (!field && tag != "regex-identifier")
                return;
            std::unique_ptr<kestrin::CConfigSyslogProfile> profile(
                kestrin::CConfigSyslogProfile::CreateInstance());
            if (profile && profile->FromXml(*xml, field ? 1 : 0) == 0)
                m_profileList.push_back(std::move(profile));
        });
    }
    RefreshSummary();
}

void CKaSetupDlg::WriteSettings(std::string& out)
{
    out += "<general-settings>\r\n";
    m_general.ToXml(out);
    out += "</general-settings>\r\n";
    WriteSectionList(out, "acl-settings", m_aclList);
    WriteSectionList(out, "syslog-profiles", m_profileList);
}

std::vector<std::string> CKaSetupDlg::Summary() const
{
    return {
        "Listening port: " + m_general.m_strListeningPort,
        "Service account: " + (m_general.m_strUserName.empty() ? std::string("(none)")
                                                                : m_general.m_strUserName),
        "Access-control entries: " + std::to_string(m_aclList.size()),
        "Syslog parse profiles: " + std::to_string(m_profileList.size()),
    };
}
