#pragma once
// The Server Certificate page: the server certificate of the "servercert" section, which both
// services present on their TLS links instead of "ca-cert.pem" when it is set. Add uploads a
// new one (CUploadCertDlg), Delete removes it; the next Save or Commit writes the change.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigServerCert.h"

#include <memory>

class QTreeWidget;

class CKaCertificatesDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaCertificatesDlg(QWidget* parent);

    // Takes the certificate read from the file (null: none).
    void SetCert(std::unique_ptr<kestrin::CConfigServerCert> cert);
    const kestrin::CConfigServerCert* Cert() const { return m_cert.get(); }

    void OnBnClickedAdd();
    void OnBnClickedDelete();

    // The five rows: "Certificate Name", "Subject CN", "Subject-Alt-Name", "Expiry", "Issuer".
    QTreeWidget* List() const { return m_pList; }

private:
    void ShowCert();

    std::unique_ptr<kestrin::CConfigServerCert> m_cert;
    QTreeWidget* m_pList = nullptr;
};
