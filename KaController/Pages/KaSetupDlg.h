#pragma once
// The Setup page under "User Identification": a read-only summary of the general settings (the
// setup editor changes them), the access-control list with its own entry dialog, and the syslog
// parse profiles (edited on the setup editor's Syslog tab).
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigACL.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigSyslogProfile.h"

#include <memory>
#include <string>
#include <vector>

class CCheckList;
class QPushButton;
class QTreeWidget;

namespace kestrin {
class CMarkup;
}

class CKaSetupDlg : public CKaPage {
    Q_OBJECT
public:
    // The summary's rows (label and value), in order.
    static constexpr int SUMMARY_ROWS = 21;
    // Entries and profiles beyond these counts are not read from the file.
    static constexpr size_t MAX_ACL_ENTRIES = 1024;
    static constexpr size_t MAX_PROFILES = 1024;

    explicit CKaSetupDlg(QWidget* parent);

    // Reads "general-settings", "acl-settings" and "syslog-profiles" from the document, which
    // stands on the root element; null leaves every setting at its default.
    void ReadSettings(kestrin::CMarkup* xml);
    // Appends the three sections (the general settings' passwords go to the credential store).
    void WriteSettings(std::string& out);

    // Rewrites the summary's value column from the general settings.
    void RefreshSummary();
    void AddAclRow(const kestrin::CConfigACL* entry);
    void RefreshAclList();
    // A new entry with every field of `source`, the numeric address forms included; or null.
    static kestrin::CConfigACL* CopyAcl(const kestrin::CConfigACL& source);

    // The buttons of the page.
    void OnBnClickedEdit();
    void OnBnClickedAclAdd();
    void OnBnClickedAclEdit();
    void OnBnClickedAclDelete();
    void OnBnClickedAclClone();
    void OnBnClickedAclMoveUp();
    void OnBnClickedAclMoveDown();

    QTreeWidget* SummaryList() const { return m_pSummary; }
    CCheckList* AclList() const { return m_pAclList; }

    kestrin::CConfigGeneral m_general;
    std::vector<std::unique_ptr<kestrin::CConfigACL>> m_aclList;
    std::vector<std::unique_ptr<kestrin::CConfigSyslogProfile>> m_profileList;

private:
    void MoveAcl(bool up);
    // What follows an accepted setup editor: the DNS and NetBIOS domains of the user name.
    void DeriveDomains();

    QTreeWidget* m_pSummary = nullptr;
    CCheckList* m_pAclList = nullptr;
};
