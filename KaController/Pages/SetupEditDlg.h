#pragma once
// CKaSetupEditDlg: the setup editor that the Setup page's "Edit" opens. Eight tab pages edit a
// working copy of the general settings and of the syslog parse profiles; OK hands both to the
// Setup page, Cancel drops them, so the page's settings change only on OK.
//
// The tab pages write every change into the working copy at once. Their range checks run on
// every change: a text that fails is not stored, so the working copy keeps the last value that
// passed while the edit shows what was typed, and the check's message is shown for the edit
// being changed only (a refused text in another edit of the page stays quiet). Intervals are read
// by their leading number; the three ports must be digits only, as the agent reads them whole.
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigSyslogProfile.h"

#include <QWidget>

#include <array>
#include <memory>
#include <vector>

class CKaControllerDlg;
class CKaSetupDlg;
class QCheckBox;
class QFormLayout;
class QLineEdit;
class QTabWidget;

using SyslogProfileList = std::vector<std::unique_ptr<kestrin::CConfigSyslogProfile>>;

// What the tab pages share: the working copy and the "initialised" flag (filling the controls
// raises change notifications, which store and check nothing until the page is built). The
// controls carry their object names "c<control number>".
class CEditTabPage : public QWidget {
    Q_OBJECT
public:
    CEditTabPage(kestrin::CConfigGeneral* work, QWidget* parent);

protected:
    QLineEdit* AddEditRow(QFormLayout* form, int id, const QString& label, const std::string& text,
                          bool password = false);
    QCheckBox* AddCheck(QFormLayout* form, int id, const QString& label, int flag);
    // The edit's leading number lies in [low, high].
    static bool InRange(const QLineEdit* edit, int64_t low, int64_t high);
    // The edit's text is a port (IsValidPort: digits only, 1 to `highest`).
    static bool IsPort(const QLineEdit* edit, int64_t highest);
    // Stores the edit's text (PasswordText: a password edit's bytes as filled while it shows
    // them) into `setting` when `valid`. Otherwise the setting keeps its last valid text, and
    // `message` is shown when `edit` is the edit being changed (`edited`).
    bool StoreChecked(const QLineEdit* edit, bool valid, std::string& setting, const char* message,
                      const QLineEdit* edited);

    kestrin::CConfigGeneral* m_pWork;
    bool m_bInit = false;
};

class CEditAuthDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditAuthDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    // `edited` is the edit whose text changed (its message only is shown).
    void OnEnChangeEdit(const QLineEdit* edited);

private:
    QLineEdit* m_pUser;
    QLineEdit* m_pPassword;
};

class CEditSvrMonDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditSvrMonDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    void OnBnClickedSecurityLog();
    void OnBnClickedSessionRead();
    // Stores each of the three intervals that lies in 1 to 4000000000; the message of `edited`
    // when it does not. True when all three do.
    bool Validate(const QLineEdit* edited);

private:
    QCheckBox* m_pSecurityLog;
    QCheckBox* m_pSession;
    QLineEdit* m_pSecurityInterval;
    QLineEdit* m_pSessionInterval;
    QLineEdit* m_pEdirInterval;
};

class CEditProbeDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditProbeDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    void OnBnClickedWmiProbing();
    void OnEnChangeInterval();

private:
    bool StoreInterval();
    QCheckBox* m_pWmi;
    QLineEdit* m_pInterval;
};

class CEditCacheDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditCacheDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    void OnBnClickedTimeout();
    bool Validate();

private:
    QCheckBox* m_pTimeout;
    QLineEdit* m_pMinutes;
};

class CEditAgtSvcDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditAgtSvcDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    void OnBnClickedXmlApi();
    // Stores each of the two ports that is a port of 1 to 65534, digits only (the XML API port is
    // checked also while it is off); the message of `edited` when it is not. True when both are.
    bool Validate(const QLineEdit* edited);

private:
    QLineEdit* m_pPort;
    QCheckBox* m_pXmlApi;
    QLineEdit* m_pXmlApiPort;
};

class CEditEdirDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditEdirDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    // `edited` is the edit whose text changed (its message only is shown).
    void OnEnChangeEdit(const QLineEdit* edited);

private:
    std::array<QLineEdit*, 5> m_edits{};
    QCheckBox* m_pUseSsl;
    QCheckBox* m_pVerify;
};

class CEditSyslogDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditSyslogDlg(kestrin::CConfigGeneral* work, SyslogProfileList* profiles,
                   CKaControllerDlg* mainDlg, QWidget* parent);
    void OnBnClickedSyslogService();
    bool Validate();
    void OnBnClickedProfileAdd();
    void OnBnClickedProfileEdit();
    void OnBnClickedProfileDelete();
    void OnBnClickedProfileClone();
    void AddProfileRow(const kestrin::CConfigSyslogProfile& profile);
    // A new profile with every field of `source`; or null.
    static kestrin::CConfigSyslogProfile* CopyProfile(const kestrin::CConfigSyslogProfile& source);

    const SyslogProfileList& Profiles() const { return *m_pProfiles; }
    CCheckList* ProfileList() const { return m_pList; }

private:
    void RefreshProfileList();
    // True when a syslog server of the Discovery page names the profile as a filter.
    bool ProfileInUse(const std::string& name) const;

    SyslogProfileList* m_pProfiles;
    CKaControllerDlg* m_pMainDlg;
    QCheckBox* m_pEnabled;
    QLineEdit* m_pPort;
    CCheckList* m_pList;
};

class CEditCredDlg : public CEditTabPage {
    Q_OBJECT
public:
    CEditCredDlg(kestrin::CConfigGeneral* work, QWidget* parent);
    void OnBnClickedImportFile();
    void OnBnClickedImportAgent();
    void OnEnChangeEdit();

private:
    void ShowFlags();
    QCheckBox* m_pFile;
    QLineEdit* m_pPath;
    QCheckBox* m_pAgent;
    QLineEdit* m_pDn;
};

class CKaSetupEditDlg : public CKaDialog {
    Q_OBJECT
public:
    // The tabs, in order; the Credentials tab appears only where the credential agent service
    // is installed.
    enum Tab { TAB_AUTH, TAB_SERVER_MONITOR, TAB_PROBING, TAB_CACHE, TAB_AGENT_SERVICE, TAB_EDIR,
               TAB_SYSLOG, TAB_CREDENTIALS, TAB_COUNT };

    // `mainDlg` (may be null) answers whether the credential agent service exists and holds
    // the Discovery page's servers.
    CKaSetupEditDlg(CKaSetupDlg* page, CKaControllerDlg* mainDlg, QWidget* parent);
    // Copies the working settings and profiles into the Setup page and closes with OK.
    void OnOK() override;

    QTabWidget* Tabs() const { return m_pTabs; }
    QWidget* TabPage(Tab tab) const { return m_pages[tab]; }
    CEditSyslogDlg* SyslogTab() const { return m_pSyslog; }
    const kestrin::CConfigGeneral& Working() const { return m_work; }

private:
    CKaSetupDlg* m_pPage;
    kestrin::CConfigGeneral m_work;
    SyslogProfileList m_profiles;
    QTabWidget* m_pTabs = nullptr;
    std::array<QWidget*, TAB_COUNT> m_pages{};
    CEditSyslogDlg* m_pSyslog = nullptr;
};
