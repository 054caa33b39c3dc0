#include "KaController/Pages/KaVMMonitorDlg.h"

#include "KaController/Pages/SectionList.h"

CKaVMMonitorDlg::CKaVMMonitorDlg(QWidget* parent) : CKaPage(tr("VM Information Sources"), parent)
{
    RefreshSummary();
}

void CKaVMMonitorDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml) {
        ForEachSectionEntry(*xml, "vmmonitor-settings", [&](const std::string& tag) {
            if (tag != "vmsource-entry")
                return;
            std::unique_ptr<kestrin::CConfigVMSource> source(
                kestrin::CConfigVMSource::CreateInstance());
            if (source) {
                source->FromXml(*xml, 0);
                m_sourceList.push_back(std::move(source));
            }
        });
    }
    RefreshSummary();
}

void CKaVMMonitorDlg::WriteSettings(std::string& out) const
{
    std::vector<kestrin::CConfigVMSource*> sources;
    sources.reserve(m_sourceList.size());
    for (const auto& source : m_sourceList)
        sources.push_back(source.get());
    kestrin::CConfigVMSource::WriteList(out, sources);
}

std::vector<std::string> CKaVMMonitorDlg::Summary() const
{
    std::vector<std::string> lines{"Configured sources: " + std::to_string(m_sourceList.size())};
    for (const auto& source : m_sourceList)
        lines.push_back("  " + source->m_strName + " (" + source->m_strAddress + ")");
    return lines;
}
