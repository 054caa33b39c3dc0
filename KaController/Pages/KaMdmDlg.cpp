#include "KaController/Pages/KaMdmDlg.h"

#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

namespace {
constexpr char kMdmSection[] = "mdm-agent-config";
}

CKaMdmDlg::CKaMdmDlg(QWidget* parent) : CKaPage(tr("MDM Integration"), parent)
{
    RefreshSummary();
}

void CKaMdmDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml && kestrin::XmlEnterChild(*xml, kMdmSection)) {
        m_integrator.FromXml(*xml);
        kestrin::XmlLeaveElem(*xml);
    }
    RefreshSummary();
}

std::vector<std::string> CKaMdmDlg::Summary() const
{
    return {"MDM service listening port: " + m_integrator.m_strListeningPort};
}

CKaMdmSetupDlg::CKaMdmSetupDlg(QWidget* parent) : CKaPage(tr("MDM Setup"), parent)
{
    RefreshSummary();
}

bool CKaMdmSetupDlg::ReadSettings(kestrin::CMarkup& xml)
{
    if (!kestrin::XmlEnterChild(xml, kMdmSection))
        return false;
    m_setup.FromXml(xml, 0);
    kestrin::XmlLeaveElem(xml);
    RefreshSummary();
    return true;
}

std::vector<std::string> CKaMdmSetupDlg::Summary() const
{
    if (m_setup.m_strVendor.empty())
        return {"MDM integration is not configured."};
    return {"MDM vendor: " + m_setup.m_strVendor, "API server: " + m_setup.m_strServerAddress};
}
