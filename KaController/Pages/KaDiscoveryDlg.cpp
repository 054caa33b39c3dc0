#include "KaController/Pages/KaDiscoveryDlg.h"

#include "KaController/Pages/SectionList.h"
#include "common/config/ConfigCreate.h"

CKaDiscoveryDlg::CKaDiscoveryDlg(QWidget* parent) : CKaPage(tr("Discovery"), parent)
{
    RefreshSummary();
}

void CKaDiscoveryDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml) {
        ForEachSectionEntry(*xml, "server-settings", [&](const std::string& tag) {
            if (tag != "server-entry")
                return;
            std::unique_ptr<kestrin::CConfigServer> server(kestrin::CConfigServer::CreateInstance());
            if (server && server->FromXml(*xml) == 0)
                m_serverList.push_back(std::move(server));
        });
        ForEachSectionEntry(*xml, "include-exclude-settings", [&](const std::string& tag) {
            if (tag != "net-entry")
                return;
            std::unique_ptr<kestrin::CConfigIncExcNet> net(
                kestrin::CConfigIncExcNet::CreateInstance());
            if (net && net->FromXml(*xml) == 0)
                m_incExcList.push_back(std::move(net));
        });
        ForEachSectionEntry(*xml, "custom-securitylog-formats", [&](const std::string& tag) {
            if (tag != "format-entry")
                return;
            std::unique_ptr<kestrin::CConfigCustomLogFmt> fmt(
                kestrin::NewConfigObject<kestrin::CConfigCustomLogFmt>());
            if (fmt && fmt->FromXml(*xml) == 0)
                m_customFmtList.push_back(std::move(fmt));
        });
    }
    RefreshSummary();
}

void CKaDiscoveryDlg::WriteSettings(std::string& out) const
{
    WriteSectionList(out, "server-settings", m_serverList);
    WriteSectionList(out, "include-exclude-settings", m_incExcList);
    WriteSectionList(out, "custom-securitylog-formats", m_customFmtList);
}

std::vector<std::string> CKaDiscoveryDlg::Summary() const
{
    return {
        "Monitored servers: " + std::to_string(m_serverList.size()),
        "Include/exclude networks: " + std::to_string(m_incExcList.size()),
        "Custom security-log formats: " + std::to_string(m_customFmtList.size()),
    };
}
