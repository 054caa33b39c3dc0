// The Server Certificate page and its upload dialog: PEM files checked for server use, validity
// and an encrypted private key that belongs to the certificate; the subject alternative names
// as the page shows them; Add and Delete reaching the saved file.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaCertificatesDlg.h"
#include "KaController/Pages/UploadCertDlg.h"
#include "common/config/ConfigServerCert.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/peers/TestCerts.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using kestrin::test::CertSpec;
using kestrin::test::EncryptKeyPem;
using kestrin::test::ExtKeyUsage;
using kestrin::test::KeyUsage;
using kestrin::test::PemPair;
using kestrin::test::TestCerts;

namespace {

// Every encrypted key in these tests is protected with this password; rows that supply a different
// one expect a refusal.
constexpr char kPassword[] = "s3cret";
// kRefused is the prefix of the messages OK shows when it refuses a file; kUnencrypted is what it
// shows for an unencrypted key or an empty password.
const std::string kRefused = "The upload of certificate failed. ";
const std::string kUnencrypted =
    "The uploaded PEM file contains unencrypted private key. Please upload a PEM file which "
    "contains an encrypted private key.";

// Every certificate issued here carries CN kestrin.example, which the upload and page checks look
// for.
PemPair Issue(CertSpec spec)
{
    spec.commonName = "kestrin.example";
    return TestCerts::Shared().Issue(spec);
}

// The extended key usage is server authentication, the one the upload requires; the rows below
// weaken the spec one field at a time.
CertSpec ServerSpec()
{
    CertSpec spec;
    spec.extKeyUsage = ExtKeyUsage::Server;
    return spec;
}

// Converts a PEM certificate to its binary DER form, giving the upload a file in a format other
// than PEM.
std::string Der(const std::string& pem)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    BIO_free(in);
    return out;
}

// The caller owns the returned certificate and frees it with X509_free.
X509* ReadCert(const std::string& pem)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return cert;
}

}  // namespace

// Qt Test runs each private slot as a test; uploads runs once for every row that uploads_data
// adds.
class CertificatePageTest : public QObject {
    Q_OBJECT
private slots:
    void uploads_data();
    void uploads();
    void typedPathIsRead();
    void oversizedFileIsRefusedNotCut();
    void subjectAltNames();
    void addAndDeleteReachTheFile();
};

void CertificatePageTest::uploads_data()
{
    // The expected texts are exactly the messages the scripted UI records as shown, Browse's
    // message first and then OK's.
    QTest::addColumn<std::string>("file");
    QTest::addColumn<std::string>("password");
    QTest::addColumn<std::string>("browse");  // the message Browse shows ("" none)
    QTest::addColumn<std::string>("ok");      // the message OK shows ("" accepted)

    const TestCerts& shared = TestCerts::Shared();
    const PemPair server = Issue(ServerSpec());
    const std::string encrypted = EncryptKeyPem(server.key, kPassword);
    const std::string chain = server.cert + shared.ca.cert;
    const PemPair other = Issue(ServerSpec());
    // The validity window runs from 7200 to 3600 seconds before issue, so the certificate expired
    // an hour before the test.
    CertSpec expired = ServerSpec();
    expired.notBeforeSecs = -7200;
    expired.notAfterSecs = -3600;
    CertSpec clientOnly = ServerSpec();
    clientOnly.extKeyUsage = ExtKeyUsage::Client;
    CertSpec noSignature = ServerSpec();
    noSignature.keyUsage = KeyUsage::KeyEnciphermentOnly;
    // With no key usage at all, this row shows that a certificate carrying no usage restrictions
    // is accepted.
    CertSpec noUsages;
    noUsages.keyUsage = KeyUsage::None;
    const PemPair bare = Issue(noUsages);

    QTest::newRow("chain with encrypted key") << chain + encrypted << std::string(kPassword) << std::string()
                                              << std::string();
    QTest::newRow("no usage extensions") << bare.cert + EncryptKeyPem(bare.key, kPassword) << std::string(kPassword)
                                         << std::string() << std::string();
    QTest::newRow("wrong password")
        << chain + encrypted << std::string("nope") << std::string()
        << kRefused + "Could not decrypt the private key of the certificate with the provided password.";
    // An empty password is reported as if the key were not encrypted at all.
    QTest::newRow("no password") << chain + encrypted << std::string() << std::string() << kUnencrypted;
    QTest::newRow("password with a control character")
        << chain + EncryptKeyPem(server.key, "s3\tcret") << std::string("s3\tcret") << std::string()
        << std::string("Private Key Password cannot contain control characters");
    QTest::newRow("key not encrypted") << chain + server.key << std::string(kPassword) << std::string()
                                       << kUnencrypted;
    QTest::newRow("another certificate's key")
        << chain + EncryptKeyPem(other.key, kPassword) << std::string(kPassword) << std::string()
        << kRefused + "The private key does not belong to the certificate.";
    // With no key in the file the refusal is the decryption message, the same one a wrong password
    // gets.
    QTest::newRow("no key") << chain << std::string(kPassword) << std::string()
                            << kRefused + "Could not decrypt the private key of the certificate with the provided password.";
    // Browse already rejects a file that is not PEM, and OK then refuses it as invalid.
    QTest::newRow("DER") << Der(server.cert) << std::string(kPassword) << std::string("Invalid certificate format. Err:0\n")
                         << kRefused + "Certificate is invalid.";
    QTest::newRow("empty file") << std::string() << std::string(kPassword)
                                << std::string("Failed to read file with error 0.") << kRefused + "Certificate is invalid.";
    const PemPair old = Issue(expired);
    // Expiry is flagged at Browse, and OK refuses the file again as invalid.
    QTest::newRow("expired") << old.cert + EncryptKeyPem(old.key, kPassword) << std::string(kPassword)
                             << kRefused + "Certificate has expired!" << kRefused + "Certificate is invalid.";
    const PemPair client = Issue(clientOnly);
    QTest::newRow("client authentication only")
        << client.cert + EncryptKeyPem(client.key, kPassword) << std::string(kPassword)
        << kRefused + "Certificate has incorrect Extended Key Usage(needs Server Authentication)."
        << kRefused + "Certificate is invalid.";
    const PemPair cipherOnly = Issue(noSignature);
    QTest::newRow("no digital signature")
        << cipherOnly.cert + EncryptKeyPem(cipherOnly.key, kPassword) << std::string(kPassword)
        << kRefused + "Certificate has incorrect Key Usage(needs Digital Signature)."
        << kRefused + "Certificate is invalid.";
}

void CertificatePageTest::uploads()
{
    QFETCH(std::string, file);
    QFETCH(std::string, password);
    QFETCH(std::string, browse);
    QFETCH(std::string, ok);
    // Each row gets a fresh install folder and scripted UI, so no message or file carries over
    // from an earlier row.
    TestInstallDir dir;
    ScriptedUi ui;
    dir.Write("chosen.pem", file);
    // The scripted file chooser hands this path to Browse.
    ui.files.push_back(dir.File("chosen.pem"));

    kestrin::CConfigServerCert cert;
    CUploadCertDlg dlg(cert, nullptr);
    // Browse reads and checks the file; OK runs the full check with the typed password and closes
    // the dialog with the result.
    dlg.OnBnClickedBrowse();
    QCOMPARE(dlg.PathEdit()->text().toStdString(), dir.File("chosen.pem"));
    dlg.PasswordEdit()->setText(QString::fromStdString(password));
    dlg.OnOK();
    // A row with no message adds nothing, so a file that is accepted expects an empty list.
    std::vector<std::string> expected;
    for (const std::string& text : {browse, ok})
        if (!text.empty())
            expected.push_back(text);
    QCOMPARE(ShownTexts(ui), expected);
    QCOMPARE(dlg.result(), ok.empty() ? int(QDialog::Accepted) : int(QDialog::Rejected));
    if (ok.empty()) {
        // When the file is accepted the stored text is the file exactly as written, and the
        // subject, issuer and expiry fields are filled from the certificate.
        QCOMPARE(cert.m_strCert, file);  // the whole file, chain and key
        QCOMPARE(cert.m_strName, std::string("chosen.pem"));
        QCOMPARE(cert.m_strPassword, password);
        QVERIFY(cert.m_strSubjectCn.find("CN=kestrin.example") != std::string::npos);
        QVERIFY(cert.m_strIssuer.find("Kestrin Test CA") != std::string::npos);
        QVERIFY(cert.m_strExpiry.find("GMT") != std::string::npos);
    }
}

void CertificatePageTest::typedPathIsRead()
{
    TestInstallDir dir;
    ScriptedUi ui;
    const PemPair server = Issue(ServerSpec());
    const std::string good = server.cert + EncryptKeyPem(server.key, kPassword);
    dir.Write("typed.pem", good);
    dir.Write("chosen.pem", good);

    // Typed without Browse: read at OK.
    {
        kestrin::CConfigServerCert cert;
        CUploadCertDlg dlg(cert, nullptr);
        dlg.PathEdit()->setText(QString::fromStdString(dir.File("typed.pem")));
        dlg.PasswordEdit()->setText(kPassword);
        dlg.OnOK();
        // A good file given by a typed path shows no message at all.
        QCOMPARE(ShownTexts(ui), std::vector<std::string>{});
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(cert.m_strCert, good);
        QCOMPARE(cert.m_strName, std::string("typed.pem"));
    }

    // Browsed, then another path typed over it: the typed one counts, and a file that cannot
    // be read leaves no certificate from before.
    kestrin::CConfigServerCert cert;
    CUploadCertDlg dlg(cert, nullptr);
    ui.files.push_back(dir.File("chosen.pem"));
    dlg.OnBnClickedBrowse();
    dlg.PasswordEdit()->setText(kPassword);
    // Typing over the browsed path makes OK read the new path instead of the file Browse read.
    dlg.PathEdit()->setText(QString::fromStdString(dir.File("missing.pem")));
    dlg.OnOK();
    // OK is pressed twice; across both presses the recorded texts are the open failure and the
    // invalid-certificate refusal.
    dlg.OnOK();
    QCOMPARE(ShownTexts(ui), (std::vector<std::string>{"Failed to open file with error 2.",
                                                       kRefused + "Certificate is invalid."}));
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(cert.m_strCert.empty());
}

void CertificatePageTest::oversizedFileIsRefusedNotCut()
{
    TestInstallDir dir;
    ScriptedUi ui;
    const PemPair server = Issue(ServerSpec());
    // A valid certificate and key behind a long comment: refused whole, never cut to a prefix.
    const std::string pem = server.cert + std::string(kMaxCertFileSize, '#') + "\n" + EncryptKeyPem(server.key, kPassword);
    dir.Write("big.pem", pem);
    kestrin::CConfigServerCert cert;
    // LoadServerCertFile returns the message it would show, or an empty string when it took the
    // file.
    const std::string shown = LoadServerCertFile(dir.File("big.pem"), cert);
    QVERIFY2(shown.find("larger than") != std::string::npos, shown.c_str());
    QVERIFY(cert.m_strCert.empty());
    // Just under the cap is taken whole.
    const std::string fits = server.cert + std::string(kMaxCertFileSize - server.cert.size() - 1024, '#') + "\n";
    dir.Write("fits.pem", fits);
    QCOMPARE(LoadServerCertFile(dir.File("fits.pem"), cert), std::string());
    // The file is cert + (cap − cert − 1024) + 1 bytes, that is cap − 1023, and the stored text
    // has exactly that size, so nothing was cut.
    QCOMPARE(cert.m_strCert.size(), fits.size());
}

void CertificatePageTest::subjectAltNames()
{
    // Each case issues a certificate with the given names and compares the formatted text: "DNS:
    // name" and "IP :address" entries joined by ", ", so ::1 reads "IP :::1", and a certificate
    // with no names gives an empty string.
    const struct {
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        std::string shown;
    } cases[] = {
        {{"a.example"}, {"10.1.2.3"}, "DNS: a.example, IP : 10.1.2.3"},
        {{}, {"::1", "fe80::1"}, "IP :::1, IP :fe80::1"},
        {{"a.example", "b.example"}, {}, "DNS: a.example, DNS: b.example"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        CertSpec spec = ServerSpec();
        spec.dnsNames = c.dns;
        spec.ipNames = c.ips;
        X509* cert = ReadCert(Issue(spec).cert);
        QCOMPARE(FormatSubjectAltNames(cert), c.shown);
        X509_free(cert);
    }
}

void CertificatePageTest::addAndDeleteReachTheFile()
{
    // The console fixture holds the console dialog, an install folder and a scripted UI.
    TestConsole console;
    CKaCertificatesDlg* page = console.dlg.CertificatePage();
    const PemPair server = Issue(ServerSpec());
    console.dir.Write("new.pem", server.cert + EncryptKeyPem(server.key, kPassword));
    console.ui.files.push_back(console.dir.File("new.pem"));
    // The queued action runs on the upload dialog that Add opens: it browses to new.pem and
    // accepts it with the password.
    console.ui.dialogs.push_back([](QDialog& d) {
        auto& upload = dynamic_cast<CUploadCertDlg&>(d);
        upload.OnBnClickedBrowse();
        upload.PasswordEdit()->setText(kPassword);
        upload.OnOK();
    });
    page->OnBnClickedAdd();
    QVERIFY(page->Cert());
    // Column 1 holds the values: row 0 shows the file name, and row 1 shows text containing the
    // subject's CN.
    QCOMPARE(page->List()->topLevelItem(0)->text(1), QStringLiteral("new.pem"));
    QVERIFY(page->List()->topLevelItem(1)->text(1).contains("kestrin.example"));
    // A changed certificate enables Save, and a SaveConfigFile result of 0 means the file was
    // written with a servercert element named after the uploaded file.
    QVERIFY(console.dlg.SaveButton()->isEnabled());
    QCOMPARE(console.dlg.SaveConfigFile(), 0);
    QVERIFY(console.dir.Read("KestrinAgentConfig.xml").find("<servercert name=\"new.pem\"") != std::string::npos);

    // A cancelled upload keeps the certificate.
    page->OnBnClickedAdd();
    // The first Add used up the only queued action, so this dialog is the cancelled upload, and
    // row 0 still names new.pem.
    QCOMPARE(page->List()->topLevelItem(0)->text(1), QStringLiteral("new.pem"));

    // Delete clears the certificate: every row's value column becomes empty, and the saved file
    // loses the servercert element entirely.
    page->OnBnClickedDelete();
    QVERIFY(!page->Cert());
    for (int row = 0; row < page->List()->topLevelItemCount(); ++row)
        QVERIFY(page->List()->topLevelItem(row)->text(1).isEmpty());
    QCOMPARE(console.dlg.SaveConfigFile(), 0);
    QVERIFY(console.dir.Read("KestrinAgentConfig.xml").find("servercert") == std::string::npos);
}

KA_CONSOLE_TEST_MAIN(CertificatePageTest)
#include "certificate_page_test.moc"
