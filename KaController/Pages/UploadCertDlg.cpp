/*
 * Reads a chosen PEM file into the server certificate settings and checks it in two stages.
 * LoadServerCertFile runs on Browse or on OK. It reads the whole file under the size cap and
 * parses its first certificate. It fills the display texts and empties the certificate text on any
 * refusal. CheckServerCertKey runs only at OK, once the typed password is stored. It checks that
 * the private key in the same text is encrypted, opens with that password and matches the
 * certificate. The dialog's shared state is the caller's certificate and m_strLoadedPath, which
 * stops OK from re-reading a path that Browse already read.
 */
#include "KaController/Pages/UploadCertDlg.h"

#include "KaController/ConsoleUi.h"
#include "common/config/ConfigServerCert.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Prefixed to each refusal of the certificate or key. kUnencryptedKey is returned without it, both
// for an empty password and for a key that opens without one.
constexpr char kRefusedPrefix[] = "The upload of certificate failed. ";
constexpr char kUnencryptedKey[] =
    "The uploaded PEM file contains unencrypted private key. Please upload a PEM file which "
    "contains an encrypted private key.";

// Deleters for unique_ptr, so each OpenSSL object is freed on every early return below.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// X509_NAME_oneline writes into the fixed 1024-byte buffer, so a longer name comes back cut.
std::string OneLine(const X509_NAME* name)
{
    char buf[1024];
    X509_NAME_oneline(name, buf, sizeof(buf));
    return buf;
}

// Prints into a memory BIO and gives an empty string if the BIO cannot be made or printing fails.
// At most 255 characters are kept.
std::string PrintTime(const ASN1_TIME* t)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1)
        return std::string();
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(std::min(len, 255L)));
}

// The three usage and validity checks: empty when all pass.
std::string CheckUsageAndValidity(X509* cert)
{
    // Each usage check applies only when the certificate carries that extension, so a certificate
    // without Key Usage or Extended Key Usage passes it.
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER))
        return std::string(kRefusedPrefix) +
               "Certificate has incorrect Extended Key Usage(needs Server Authentication).";
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
        return std::string(kRefusedPrefix) + "Certificate has incorrect Key Usage(needs Digital Signature).";
    int days = 0, seconds = 0;
    // A null start time means "now". Days and seconds share the sign of the difference, so an end
    // two hours past gives days 0 and seconds -7200, which is refused as expired.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) != 1)
        return std::string(kRefusedPrefix) + "Invalid time in certificate.";
    if (days < 0 || seconds < 0)
        return std::string(kRefusedPrefix) + "Certificate has expired!";
    return std::string();
}

// The password callback of the key read: the typed password, cut to the library's buffer, no
// terminating zero. Without a password the read of an encrypted key fails.
int PemPasswordCallback(char* buf, int size, int, void* arg)
{
    // Returning 0 makes the library's read of an encrypted key fail, which is how the
    // password-less probe in CheckServerCertKey tells an encrypted key apart. A 40-character
    // password with a 1024-byte buffer copies 40 bytes.
    const auto* password = static_cast<const std::string*>(arg);
    if (!password || password->empty() || size <= 0)
        return 0;
    const int n = static_cast<int>(std::min(password->size(), static_cast<size_t>(size)));
    std::memcpy(buf, password->data(), static_cast<size_t>(n));
    return n;
}

// Reads the first private key in the text. The error queue is cleared so that a failed read leaves
// nothing queued for later OpenSSL calls.
KeyPtr ReadKey(const std::string& text, const std::string* password)
{
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PemPasswordCallback,
                                             const_cast<std::string*>(password))
                   : nullptr);
    ERR_clear_error();
    return key;
}

}  // namespace

// Empty when the certificate has no subject alternative name extension. The decoded stack is owned
// here and freed after the loop.
std::string FormatSubjectAltNames(X509* cert)
{
    std::string out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        std::string piece;
        auto text = [](const ASN1_STRING* s) {
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
        };
        switch (name->type) {
        case GEN_EMAIL: piece = "EMAIL: " + text(name->d.rfc822Name); break;
        case GEN_DNS: piece = "DNS: " + text(name->d.dNSName); break;
        case GEN_URI: piece = "URI: " + text(name->d.uniformResourceIdentifier); break;
        // Only 4-, 16- and 20-byte addresses give a piece. Other lengths, or a failed inet_ntop,
        // leave the piece empty, so the entry is skipped.
        case GEN_IPADD: {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            const int len = ASN1_STRING_length(name->d.iPAddress);
            char buf[INET6_ADDRSTRLEN + 64];
            if (len == 4) {
                std::snprintf(buf, sizeof(buf), "IP : %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
                piece = buf;
            } else if (len == 16 && inet_ntop(AF_INET6, ip, buf, sizeof(buf))) {
                piece = std::string("IP :") + buf;
            } else if (len == 20 && inet_ntop(AF_INET6, ip, buf, sizeof(buf))) {
                // An address with its 4-byte mask: "address/prefix length".
                int prefix = 0;
                // The mask's set bits give the prefix length: mask bytes ff ff ff 00 count
                // 8+8+8+0, giving "/24".
                for (int b = 16; b < 20; ++b)
                    prefix += __builtin_popcount(ip[b]);
                piece = std::string("IP :") + buf + "/" + std::to_string(prefix);
            }
            break;
        }
        default: break;
        }
        // Skipping empty pieces keeps the output free of dangling ", " separators.
        if (piece.empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += piece;
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Clearing first means that even a failure to open the file leaves no certificate for OK to
// accept.
std::string LoadServerCertFile(const std::string& path, kestrin::CConfigServerCert& cert)
{
    // Every refusal leaves no certificate text, so OK never takes an earlier file's.
    cert.m_strCert.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return FormatText("Failed to open file with error %d.", errno);
    // The whole file, refused (not cut) beyond the cap: a chain with its key may be long.
    std::string text;
    char buf[8192];
    size_t n = 0;
    bool tooLarge = false;
    // Reads in 8192-byte chunks and stops as soon as the text passes the cap. A file of
    // kMaxCertFileSize + 1 bytes is refused as too large.
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
        if (text.size() > kMaxCertFileSize) {
            tooLarge = true;
            break;
        }
    }
    // errno is taken before fclose, which could overwrite it. An empty file gets through with
    // readError 0 and is reported as "error 0".
    const int readError = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (tooLarge)
        return FormatText("The certificate file is larger than %zu bytes.", kMaxCertFileSize);
    if (readError != 0 || text.empty() || text[0] == '\0')
        return FormatText("Failed to read file with error %d.", readError);
    if (text.find("BEGIN CERTIFICATE") == std::string::npos)
        return FormatText("Invalid certificate format. Err:%d\n", 0);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // Parses only the first certificate; the chain and the key stay in the text untouched.
    X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!x509)
        return FormatText("Invalid certificate. Err:%d\n", 0);
    // The whole file is kept, key included, because CheckServerCertKey later reads the key from
    // this same text.
    cert.m_strCert = text;
    cert.m_strSubjAltName = FormatSubjectAltNames(x509.get());
    const size_t slash = path.find_last_of('/');
    // The name shown is the part after the last '/', or the whole path when there is none.
    cert.m_strName = slash == std::string::npos ? path : path.substr(slash + 1);
    cert.m_strSubjectCn = OneLine(X509_get_subject_name(x509.get()));
    cert.m_strExpiry = PrintTime(X509_get0_notAfter(x509.get()));
    cert.m_strIssuer = OneLine(X509_get_issuer_name(x509.get()));
    // The display texts stay filled even when the checks refuse, and only the certificate text is
    // emptied.
    std::string refused = CheckUsageAndValidity(x509.get());
    if (!refused.empty())
        cert.m_strCert.clear();
    return refused;
}

std::string CheckServerCertKey(const kestrin::CConfigServerCert& cert)
{
    if (cert.m_strCert.empty())
        return std::string(kRefusedPrefix) + "Certificate is invalid.";
    if (cert.m_strPassword.empty())
        return kUnencryptedKey;
    // A key that reads without a password is not protected.
    if (ReadKey(cert.m_strCert, nullptr))
        return kUnencryptedKey;
    // Runs only after the password-less read failed, so a failure here means the password does not
    // open the key.
    KeyPtr key = ReadKey(cert.m_strCert, &cert.m_strPassword);
    if (!key)
        return std::string(kRefusedPrefix) +
               "Could not decrypt the private key of the certificate with the provided password.";
    // The key must be the certificate's own, or the services could not use the pair.
    BioPtr bio(BIO_new_mem_buf(cert.m_strCert.data(), static_cast<int>(cert.m_strCert.size())));
    // The certificate is parsed again from the stored text, since only the text is kept between
    // the two stages.
    X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const bool matches = x509 && X509_check_private_key(x509.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches)
        return std::string(kRefusedPrefix) + "The private key does not belong to the certificate.";
    return std::string();
}

CUploadCertDlg::CUploadCertDlg(kestrin::CConfigServerCert& cert, QWidget* parent)
    : CKaDialog(tr("Upload Certificates"), parent), m_cert(cert)
{
    auto* form = new QFormLayout;
    auto* row = new QHBoxLayout;
    m_pPath = new QLineEdit(this);
    m_pPath->setMinimumWidth(320);
    row->addWidget(m_pPath, 1);
    // Browse reads and checks the file at once, so problems with the certificate show before OK.
    connect(AddButton(row, tr("Browse")), &QPushButton::clicked, this, [this] { OnBnClickedBrowse(); });
    form->addRow(tr("Select Certificate"), row);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Private Key Password"), m_pPassword);
    Body()->addLayout(form);
}

void CUploadCertDlg::OnBnClickedBrowse()
{
    const std::string path = ConsoleUi().ChooseFile(
        this, "Server Certificate for Kestrin Agent",
        "Certificate File(*.pem *.crt *.cer);;All Files (*)", false);
    // An empty path means the file chooser was cancelled; the previous state stays.
    if (path.empty())
        return;
    m_pPath->setText(Qs(path));
    // Recorded even when the load is refused, so OK does not re-read the same file; the emptied
    // certificate text makes OK refuse instead.
    m_strLoadedPath = path;
    const std::string refused = LoadServerCertFile(path, m_cert);
    if (!refused.empty())
        ShowMessage(this, refused);
}

void CUploadCertDlg::OnOK()
{
    // A path typed (or changed) in the edit is read now, as Browse would have read it.
    const std::string typed = Ss(m_pPath->text());
    // A path equal to the last loaded one is not re-read, and Browse's result stands.
    if (!typed.empty() && typed != m_strLoadedPath) {
        m_strLoadedPath = typed;
        const std::string refused = LoadServerCertFile(typed, m_cert);
        if (!refused.empty()) {
            Refuse(refused);
            return;
        }
    }
    if (m_cert.m_strCert.empty()) {
        // With no certificate text, the first check of CheckServerCertKey gives its "Certificate
        // is invalid." message.
        Refuse(CheckServerCertKey(m_cert));
        return;
    }
    if (!PasswordAcceptable(m_pPassword)) {
        Refuse("Private Key Password cannot contain control characters");
        return;
    }
    // Stored before the check because CheckServerCertKey reads the password from the certificate.
    m_cert.m_strPassword = Ss(m_pPassword->text());
    const std::string refused = CheckServerCertKey(m_cert);
    if (!refused.empty()) {
        Refuse(refused);
        return;
    }
    // Reached only when both stages passed; the caller's certificate then holds the file text and
    // the password.
    accept();
}
