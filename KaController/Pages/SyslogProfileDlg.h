#pragma once
// CEditSyslogProfileAddDlg: adds or edits one syslog parse profile from the setup editor's
// Syslog tab. A REGEX profile finds the login event, the user name and the address with three
// regular expressions; a FIELD profile with an event string and prefix/delimiter pairs. The
// dialog edits a working copy (both kinds' fields stay while the type is switched) and applies
// it only when OK passes, the expressions compiled by the agent's own regular-expression engine.
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigSyslogProfile.h"

class CEditSyslogDlg;
class QLineEdit;
class QRadioButton;
class QStackedWidget;

class CEditSyslogProfileRegex : public QWidget {
    Q_OBJECT
public:
    CEditSyslogProfileRegex(kestrin::CConfigSyslogProfile* profile, QWidget* parent);
    QLineEdit* m_pEvent;
    QLineEdit* m_pUser;
    QLineEdit* m_pAddress;
};

class CEditSyslogProfileField : public QWidget {
    Q_OBJECT
public:
    CEditSyslogProfileField(kestrin::CConfigSyslogProfile* profile, QWidget* parent);
    QLineEdit* m_pEvent;
    QLineEdit* m_pUserPrefix;
    QLineEdit* m_pUserDelimiter;
    QLineEdit* m_pAddressPrefix;
    QLineEdit* m_pAddressDelimiter;
    QLineEdit* m_pAddressPerLog;
};

class CEditSyslogProfileAddDlg : public CKaDialog {
    Q_OBJECT
public:
    // `position`: the profile's row on the Syslog tab, -1 for a new profile.
    CEditSyslogProfileAddDlg(CEditSyslogDlg* tab, int position, kestrin::CConfigSyslogProfile* profile,
                             QWidget* parent);
    void OnOK() override;
    // 0 shows the Regex page, 1 the Field page.
    void ShowSubPage(int index);

    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }
    QRadioButton* RegexButton() const { return m_pRegex; }
    QRadioButton* FieldButton() const { return m_pField; }
    CEditSyslogProfileRegex* RegexPage() const { return m_pRegexPage; }
    CEditSyslogProfileField* FieldPage() const { return m_pFieldPage; }
    int CurrentSubPage() const { return m_nSubPage; }

private:
    CEditSyslogDlg* m_pTab;
    int m_nPosition;
    kestrin::CConfigSyslogProfile* m_pProfile;
    kestrin::CConfigSyslogProfile m_work;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QRadioButton* m_pRegex = nullptr;
    QRadioButton* m_pField = nullptr;
    QStackedWidget* m_pFrame = nullptr;
    CEditSyslogProfileRegex* m_pRegexPage = nullptr;
    CEditSyslogProfileField* m_pFieldPage = nullptr;
    int m_nSubPage = 0;
};
