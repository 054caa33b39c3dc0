#pragma once
// The MDM settings editor of the MDM Setup page: the vendor, the event-notification listener
// and the addresses allowed to send to it, the MDM server's REST account and the device-state
// retrieval interval. "Save" checks every value, then stores them all into the page's
// settings and closes the editor (a refused Save stores nothing); "Test Connection" tries the
// typed account against the server without storing anything. Enter does what Save does.
#include <QDialog>

#include <string>

class QComboBox;
class QLineEdit;
class QKeyEvent;

namespace kestrin {
class CConfigMdmSetup;
}

class CKaMdmSetupEditDlg : public QDialog {
    Q_OBJECT
public:
    // Edits `setup` (kept by the caller); only SaveSettings writes into it.
    CKaMdmSetupEditDlg(kestrin::CConfigMdmSetup& setup, QWidget* parent);

    // Checks the values in order and stores them all once every check passed; the first failure
    // shows its message, keeps the editor open and stores nothing. True when stored.
    bool SaveSettings();
    void OnBnClickedSave();
    void OnBnClickedTestConnection();

    QComboBox* Vendor() const { return m_pVendor; }
    QLineEdit* EvtPort() const { return m_pEvtPort; }
    QLineEdit* EvtUser() const { return m_pEvtUser; }
    QLineEdit* EvtPassword() const { return m_pEvtPassword; }
    QLineEdit* PermittedIps() const { return m_pPermittedIps; }
    QLineEdit* ServerAddress() const { return m_pServer; }
    QLineEdit* ApiUser() const { return m_pApiUser; }
    QLineEdit* ApiPassword() const { return m_pApiPassword; }
    QLineEdit* TenantCode() const { return m_pTenant; }
    QLineEdit* CertFingerprint() const { return m_pFingerprint; }
    QLineEdit* Interval() const { return m_pInterval; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The first missing or invalid value of the API account: its message, or empty.
    std::string CheckApiAccount(const std::string& vendor) const;

    kestrin::CConfigMdmSetup& m_setup;
    bool m_bInitialized = false;
    QComboBox* m_pVendor = nullptr;
    QLineEdit* m_pEvtPort = nullptr;
    QLineEdit* m_pEvtUser = nullptr;
    QLineEdit* m_pEvtPassword = nullptr;
    QLineEdit* m_pPermittedIps = nullptr;
    QLineEdit* m_pServer = nullptr;
    QLineEdit* m_pApiUser = nullptr;
    QLineEdit* m_pApiPassword = nullptr;
    QLineEdit* m_pTenant = nullptr;
    QLineEdit* m_pFingerprint = nullptr;
    QLineEdit* m_pInterval = nullptr;
};
