#pragma once
// The "MDM Integration" page (CKaMdmDlg: the MDM service's state with Start and Stop, the port
// on which it serves gateways, and the MDM servers and gateways connected to it, fed by the MDM
// link) and its "Setup" page (CKaMdmSetupDlg: a summary of the MDM settings and the editor).
// Both read the "mdm-agent-config" section.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigMdmIntegrator.h"
#include "common/config/ConfigMdmSetup.h"

#include <string>

class QLabel;
class QLineEdit;
class QTreeWidget;

namespace kestrin {
class CMarkup;
}

class CKaMdmDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaMdmDlg(QWidget* parent);

    // Reads "mdm-listening-port" of "mdm-agent-config" (a missing element gives "5008") and
    // shows it; the reader's position goes back to the root's first child. Without a document
    // or the section the port stays "5008".
    void ReadSettings(kestrin::CMarkup* xml);
    // Whether the port edit can be saved: empty (the default) or a port of 1 to 65535. When
    // not, "Invalid MDM  TCP port" is shown and Save and Commit write nothing.
    bool CheckPort();
    // Appends the listening-port element from the port edit, inside "mdm-agent-config": an
    // empty edit writes "5008". A port that CheckPort refuses is left out.
    void WriteConfig(std::string& out);

    void OnGatewayStatusMsg(const QString& name, const QString& status);
    void OnMdmServerStatusMsg(const QString& name, const QString& status);
    // The service manager's state code: 1 stopped, 2 starting, 3 stopping, 4 running; any other
    // is shown as unknown.
    void OnMdmStateMsg(int state);
    void OnBnClickedStart();
    void OnBnClickedStop();
    // Empties the gateway and MDM server lists (the MDM service stopped or its link ended).
    void ClearLists();

    QLineEdit* PortEdit() const { return m_pPort; }
    QTreeWidget* Gateways() const { return m_pGateways; }
    QTreeWidget* Servers() const { return m_pServers; }
    QString StateText() const;

    kestrin::CConfigMdmIntegrator m_integrator;

private:
    QLabel* m_pState = nullptr;
    QLineEdit* m_pPort = nullptr;
    QTreeWidget* m_pServers = nullptr;
    QTreeWidget* m_pGateways = nullptr;
};

class CKaMdmSetupDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaMdmSetupDlg(QWidget* parent);

    // Reads the MDM settings of "mdm-agent-config"; false when the section is missing.
    bool ReadSettings(kestrin::CMarkup& xml);
    // Rewrites the seven values of the summary.
    void RefreshSummary();
    // Runs the editor; on OK checks the stored settings and enables Commit and Save when
    // they are complete.
    void OnBnClickedEdit();

    QTreeWidget* SummaryList() const { return m_pSummary; }

    kestrin::CConfigMdmSetup m_setup;

private:
    QTreeWidget* m_pSummary = nullptr;
};
