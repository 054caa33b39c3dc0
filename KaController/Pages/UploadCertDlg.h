#pragma once
// The "Upload Certificates" dialog of the Server Certificate page, and the checks behind it: a
// PEM file with the server certificate (and its chain) and the encrypted private key is chosen,
// its certificate is checked for server use and validity, and OK accepts it only when the key
// is encrypted, opens with the typed password and belongs to the certificate. The accepted file
// text goes whole into the "servercert" section, which the services present on their links.
#include "KaController/Pages/PageWidgets.h"

#include <cstddef>
#include <string>

class QLineEdit;
typedef struct x509_st X509;

namespace kestrin {
class CConfigServerCert;
}

// The largest certificate file the console takes; a larger one is refused (never cut).
inline constexpr size_t kMaxCertFileSize = 1024 * 1024;

// The subject alternative names as the page shows them: "DNS: a.example, IP : 10.1.2.3" (kinds
// other than e-mail, DNS, URI and IP left out).
std::string FormatSubjectAltNames(X509* cert);

// The reading and checks of a chosen or typed file: fills the certificate's display texts and,
// on success, its cert text (the whole file); on any refusal empties the cert text and gives
// the message to show. Empty when nothing is to be shown.
std::string LoadServerCertFile(const std::string& path, kestrin::CConfigServerCert& cert);

// OK's checks of the private key with the typed password (already in the certificate's
// password): empty when accepted, else the message to show.
std::string CheckServerCertKey(const kestrin::CConfigServerCert& cert);

class CUploadCertDlg : public CKaDialog {
    Q_OBJECT
public:
    // Fills `cert` (kept by the caller) on OK.
    CUploadCertDlg(kestrin::CConfigServerCert& cert, QWidget* parent);

    void OnBnClickedBrowse();
    void OnOK() override;

    QLineEdit* PathEdit() const { return m_pPath; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }

private:
    kestrin::CConfigServerCert& m_cert;
    std::string m_strLoadedPath;  // the file the certificate was last read from
    QLineEdit* m_pPath = nullptr;
    QLineEdit* m_pPassword = nullptr;
};
