#pragma once
// CServerAddDlg: adds or edits one monitored server of the Discovery page: an Active Directory
// domain controller, an Exchange server, an eDirectory server (the only type that takes a port)
// or a syslog sender with its filters, each a syslog parse profile of the Setup page used for
// logins or logouts (CServerSyslogParseProfileAddDlg). Both dialogs edit working copies and
// apply them only when OK passes, so Cancel leaves the server as it was.
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigServer.h"
#include "common/config/ConfigSyslogParseProfile.h"

#include <string>
#include <vector>

class CKaDiscoveryDlg;
class CKaSetupDlg;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QWidget;

// Splits a typed server address into host and port: "[host]:port", "name.or.v4:port" (a text
// with a dot: the host before the first ":", the port after it) or a host alone. A text that
// is an IPv6 address, or has no dot, is a host without a port. False, with host and port
// empty, for a text whose brackets do not pair up: a "[" without a "]" after it, a "]" without
// a "[" before it, or more than one of either.
bool SplitServerAddress(const std::string& text, std::string& host, std::string& port);

class CServerAddDlg : public CKaDialog {
    Q_OBJECT
public:
    static constexpr size_t MAX_FILTERS = 20;
    static constexpr int MAX_SYSLOG_SERVERS = 50;
    static constexpr size_t MAX_NAME_LENGTH = 255;

    // `position`: the server's row on the Discovery page, -1 for a new server.
    CServerAddDlg(CKaDiscoveryDlg* page, kestrin::CConfigServer* server, int position, CKaSetupDlg* setup,
                  QWidget* parent);
    void OnOK() override;

    void OnCbnSelchangeType();
    void OnBnClickedFilterAdd();
    void OnBnClickedFilterEdit();
    void OnBnClickedFilterDelete();
    void OnBnClickedFilterMoveUp();
    void OnBnClickedFilterMoveDown();
    void AddFilterRow(const kestrin::CConfigSyslogParseProfile& filter);
    void RefreshFilterList();

    const std::vector<kestrin::CConfigSyslogParseProfile>& Filters() const { return m_filters; }
    const kestrin::CConfigServer& Working() const { return m_work; }
    CKaSetupDlg* SetupPage() const { return m_pSetup; }
    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* AddressEdit() const { return m_pAddress; }
    QComboBox* TypeCombo() const { return m_pType; }
    QLineEdit* DomainEdit() const { return m_pDomain; }
    CCheckList* FilterList() const { return m_pFilterList; }
    // Whether the syslog controls (default domain and filters) are shown.
    bool SyslogControlsShown() const;

private:
    void MoveFilter(bool up);

    CKaDiscoveryDlg* m_pPage;
    kestrin::CConfigServer* m_pServer;
    int m_nPosition;
    CKaSetupDlg* m_pSetup;
    kestrin::CConfigServer m_work;
    std::vector<kestrin::CConfigSyslogParseProfile> m_filters;  // one per filter row
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pAddress = nullptr;
    QComboBox* m_pType = nullptr;
    QLineEdit* m_pDomain = nullptr;
    QWidget* m_pSyslogPart = nullptr;
    CCheckList* m_pFilterList = nullptr;
};

class CServerSyslogParseProfileAddDlg : public CKaDialog {
    Q_OBJECT
public:
    // `position`: the filter's place in the server dialog's filters, -1 for a new one.
    CServerSyslogParseProfileAddDlg(CServerAddDlg* serverDlg, int position,
                                    kestrin::CConfigSyslogParseProfile* filter, QWidget* parent);
    void OnOK() override;

    QComboBox* FilterCombo() const { return m_pCombo; }
    QRadioButton* LoginButton() const { return m_pLogin; }
    QRadioButton* LogoutButton() const { return m_pLogout; }

private:
    CServerAddDlg* m_pServerDlg;
    int m_nPosition;
    kestrin::CConfigSyslogParseProfile* m_pFilter;
    kestrin::CConfigSyslogParseProfile m_work;
    QComboBox* m_pCombo = nullptr;
    QRadioButton* m_pLogin = nullptr;
    QRadioButton* m_pLogout = nullptr;
};
