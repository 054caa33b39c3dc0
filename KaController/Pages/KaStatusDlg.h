#pragma once
// The first page, "User Identification": whether the agent service runs (with Start and Stop),
// the firewalls connected to the agent and the servers it monitors, with their live status as
// the agent reports it over the console link. The lists hold no data besides their rows.
#include "KaController/Pages/KaPage.h"

#include <string>

class QLabel;
class QTreeWidget;

namespace kestrin {
class CConfigServer;
}

class CKaStatusDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaStatusDlg(QWidget* parent);

    void OnDeviceStatusMsg(const QString& name, const QString& status);
    void OnServerStatusMsg(const QString& name, const QString& status);
    // The service manager's state code: 1 stopped, 2 starting, 3 stopping, 4 running; any other
    // is shown as unknown.
    void OnAgentStateMsg(int state);
    void OnBnClickedStart();
    void OnBnClickedStop();
    // The agent's connection ended: both lists are emptied.
    void ClearLive() override;

    static const char* ServerTypeDisplayName(const kestrin::CConfigServer* server);
    // The address a server status names: the text in parentheses, or the address of an
    // "address : port" name; empty when it names none.
    static std::string ServerAddressOfName(const std::string& name);
    // True for the console's own connection: the device's address is 127.0.0.1 (the name is
    // "address : port", or the address alone).
    static bool IsLocalDevice(const QString& name);

    QTreeWidget* Devices() const { return m_pDevices; }
    QTreeWidget* Servers() const { return m_pServers; }
    QString StateText() const;

private:
    QLabel* m_pState = nullptr;
    QTreeWidget* m_pDevices = nullptr;
    QTreeWidget* m_pServers = nullptr;
};
