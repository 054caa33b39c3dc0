#pragma once
// The VM Information Sources page: the ESXi hosts and vCenter servers from which the agent
// learns virtual machines' addresses, with each source's live status as the agent reports it,
// and CSetupVMSourceDlg, the editor of one source (it edits a working copy and applies it on
// OK).
#include "KaController/Pages/KaPage.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigVMSource.h"

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace kestrin {
class CMarkup;
}

class CKaVMMonitorDlg : public CKaPage {
    Q_OBJECT
public:
    static constexpr size_t MAX_SOURCES = 100;

    explicit CKaVMMonitorDlg(QWidget* parent);

    // Reads the "vmsource-entry" elements of "vmmonitor-settings" (at most 100); null: none.
    void ReadSettings(kestrin::CMarkup* xml);
    // Appends "vmmonitor-settings" with every source in list order (also with none). The
    // stored passwords of the sources deleted since the last write are deleted now, when the
    // file no longer names them.
    void WriteSettings(std::string& out);

    void AddRow(const kestrin::CConfigVMSource& entry);
    // Fills row `row` from `entry` (null: only the status) and a non-empty `status`; updates
    // the count.
    void SetSourceRow(int row, const kestrin::CConfigVMSource* entry, const QString& status);
    // -1 when an entry other than the one at `skip` has the entry's name, else 0.
    int FindSourceName(const kestrin::CConfigVMSource& entry, int skip) const;
    // Rebuilds the rows; the statuses start empty again.
    void RefreshRows();

    void OnBnClickedAdd();
    void OnBnClickedEdit();
    void OnBnClickedDelete();
    // A source's status from the agent's link.
    void OnSourceStatusMsg(const QString& name, const QString& status);
    // The agent's connection ended: the statuses go.
    void ClearLive() override { RefreshRows(); }

    CCheckList* SourceList() const { return m_pList; }
    QString CountText() const;

    std::vector<std::unique_ptr<kestrin::CConfigVMSource>> m_sourceList;

private:
    CCheckList* m_pList = nullptr;
    QLabel* m_pCount = nullptr;
    // Deleted sources whose stored passwords go at the next write.
    std::vector<std::unique_ptr<kestrin::CConfigVMSource>> m_deleted;
};

class CSetupVMSourceDlg : public CKaDialog {
    Q_OBJECT
public:
    CSetupVMSourceDlg(kestrin::CConfigVMSource* entry, QWidget* parent);
    void OnOK() override;

    QLineEdit* NameEdit() const { return m_pName; }
    QComboBox* TypeCombo() const { return m_pType; }
    QLineEdit* HostEdit() const { return m_pHost; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QLineEdit* UserEdit() const { return m_pUser; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }
    QLineEdit* IntervalEdit() const { return m_pInterval; }
    QCheckBox* EnableCheck() const { return m_pEnable; }
    QCheckBox* TimeoutCheck() const { return m_pTimeoutEnable; }
    QLineEdit* TimeoutEdit() const { return m_pTimeout; }

private:
    kestrin::CConfigVMSource* m_pEntry;
    kestrin::CConfigVMSource m_work;
    QLineEdit* m_pName = nullptr;
    QComboBox* m_pType = nullptr;
    QLineEdit* m_pHost = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pUser = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLineEdit* m_pInterval = nullptr;
    QCheckBox* m_pEnable = nullptr;
    QCheckBox* m_pTimeoutEnable = nullptr;
    QLineEdit* m_pTimeout = nullptr;
};
