#pragma once
// The Server Certificate page: the uploaded server certificate of the "servercert" section.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigServerCert.h"

#include <memory>
#include <string>
#include <vector>

class CKaCertificatesDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaCertificatesDlg(QWidget* parent);

    // Takes the certificate read from the file (null: none).
    void SetCert(std::unique_ptr<kestrin::CConfigServerCert> cert);
    const kestrin::CConfigServerCert* Cert() const { return m_cert.get(); }

protected:
    std::vector<std::string> Summary() const override;

private:
    std::unique_ptr<kestrin::CConfigServerCert> m_cert;
};
