#pragma once
// The Discovery page: the monitored servers (edited with the server dialog), the include/exclude
// list of networks (edited with CNetAddDlg) and the custom security-log formats (kept and saved
// unchanged). "Auto Discover" asks the agent for the domain controllers it knows and adds the
// ones not listed yet.
#include "KaController/Pages/KaPage.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigCustomLogFmt.h"
#include "common/config/ConfigIncExcNet.h"
#include "common/config/ConfigServer.h"

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

class CKaSetupDlg;
class QLineEdit;
class QRadioButton;

namespace kestrin {
class CMarkup;
}

class CKaDiscoveryDlg : public CKaPage {
    Q_OBJECT
public:
    // Entries beyond these counts are not read from the file.
    static constexpr size_t MAX_SERVERS = 256;
    static constexpr size_t MAX_NETWORKS = 1024;
    static constexpr size_t MAX_LOG_FORMATS = 1024;

    // `setup` offers its syslog parse profiles to the server dialog (may be null).
    CKaDiscoveryDlg(QWidget* parent, CKaSetupDlg* setup = nullptr);

    // Reads "server-settings", "include-exclude-settings" and "custom-securitylog-formats";
    // null leaves the lists empty.
    void ReadSettings(kestrin::CMarkup* xml);
    void WriteSettings(std::string& out) const;

    void SetServerRow(int row, const kestrin::CConfigServer& server);
    void RefreshServerList();
    void RefreshNetList();
    // The first server, other than the one at `skip` (-1: none), whose address is `address`
    // exactly; or null.
    kestrin::CConfigServer* FindServerByName(const std::string& address, int skip) const;
    // The text of a server row's "Type" and "Network Address" columns.
    static std::string ServerTypeText(const kestrin::CConfigServer& server);
    static std::string ServerAddressText(const kestrin::CConfigServer& server);

    // The agent's answer to "Auto Discover": the reply body (UTF-8 XML).
    void OnDomainControllersMsg(const QByteArray& body);

    void OnBnClickedServerAdd();
    void OnBnClickedServerEdit();
    void OnBnClickedServerDelete();
    void OnBnClickedAutoDiscover();
    void OnBnClickedNetAdd();
    void OnBnClickedNetEdit();
    void OnBnClickedNetDelete();
    void OnBnClickedNetClone();
    void OnBnClickedNetMoveUp();
    void OnBnClickedNetMoveDown();

    CCheckList* ServerList() const { return m_pServers; }
    CCheckList* NetList() const { return m_pNets; }
    CKaSetupDlg* SetupPage() const { return m_pSetup; }

    std::vector<std::unique_ptr<kestrin::CConfigServer>> m_serverList;  // in list order
    std::vector<std::unique_ptr<kestrin::CConfigIncExcNet>> m_incExcList;
    std::vector<std::unique_ptr<kestrin::CConfigCustomLogFmt>> m_customFmtList;

private:
    void MoveNet(bool up);

    CKaSetupDlg* m_pSetup;
    CCheckList* m_pServers = nullptr;
    CCheckList* m_pNets = nullptr;
};

// CNetAddDlg: adds or edits one network of the include/exclude list. It edits a working copy
// and applies it when OK passes; the address is stored with its prefix length.
class CNetAddDlg : public CKaDialog {
    Q_OBJECT
public:
    static constexpr size_t MAX_NAME_LENGTH = 64;

    CNetAddDlg(kestrin::CConfigIncExcNet* entry, QWidget* parent);
    void OnOK() override;

    QRadioButton* IncludeButton() const { return m_pInclude; }
    QRadioButton* ExcludeButton() const { return m_pExclude; }
    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* AddressEdit() const { return m_pAddress; }

private:
    kestrin::CConfigIncExcNet* m_pEntry;
    kestrin::CConfigIncExcNet m_work;
    QRadioButton* m_pInclude = nullptr;
    QRadioButton* m_pExclude = nullptr;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pAddress = nullptr;
};
