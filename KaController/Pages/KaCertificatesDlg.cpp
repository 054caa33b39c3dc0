#include "KaController/Pages/KaCertificatesDlg.h"

CKaCertificatesDlg::CKaCertificatesDlg(QWidget* parent) : CKaPage(tr("Server Certificate"), parent)
{
    RefreshSummary();
}

void CKaCertificatesDlg::SetCert(std::unique_ptr<kestrin::CConfigServerCert> cert)
{
    m_cert = std::move(cert);
    RefreshSummary();
}

std::vector<std::string> CKaCertificatesDlg::Summary() const
{
    if (!m_cert)
        return {"No server certificate is uploaded."};
    return {"Certificate: " + m_cert->m_strName, "Subject: " + m_cert->m_strSubjectCn,
            "Issuer: " + m_cert->m_strIssuer, "Expires: " + m_cert->m_strExpiry};
}
