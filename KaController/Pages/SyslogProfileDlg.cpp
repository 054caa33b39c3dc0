/*
 * Builds the dialog that adds or edits one syslog parse profile. The dialog works on a copy of the
 * profile. Every edit is bound to one field of that copy and writes its text on each change. The
 * type radio buttons set the field flag and switch a stacked widget between the regex page and the
 * field page, both built over the same copy. OnOK checks the name against the Syslog tab's other
 * profiles, then the required fields of the chosen type, the regexes' compilation and the address
 * count, and only then writes the copy over the caller's profile.
 */
#include "KaController/Pages/SyslogProfileDlg.h"

#include "KaController/Pages/SetupEditDlg.h"
#include "common/config/SyslogRegex.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>

namespace {

// An edit that writes its whole text into `field` on every change.
QLineEdit* BoundEdit(QFormLayout* form, const QString& label, std::string* field)
{
    QLineEdit* edit = AddEdit(form, label, *field);
    // Writes the whole text on every change, so the field mirrors the edit; nothing is checked
    // here.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [field](const QString& t) { *field = Ss(t); });
    return edit;
}

}  // namespace

CEditSyslogProfileRegex::CEditSyslogProfileRegex(kestrin::CConfigSyslogProfile* p, QWidget* parent)
    : QWidget(parent)
{
    auto* form = new QFormLayout(this);
    // The event field is shared: the regex page's Event Regex and the field page's Event String
    // both write m_strEvent.
    m_pEvent = BoundEdit(form, tr("Event Regex"), &p->m_strEvent);
    m_pUser = BoundEdit(form, tr("Username Regex"), &p->m_strUserNameRegex);
    m_pAddress = BoundEdit(form, tr("Address Regex"), &p->m_strAddressRegex);
}

CEditSyslogProfileField::CEditSyslogProfileField(kestrin::CConfigSyslogProfile* p, QWidget* parent)
    : QWidget(parent)
{
    auto* form = new QFormLayout(this);
    m_pEvent = BoundEdit(form, tr("Event String"), &p->m_strEvent);
    m_pUserPrefix = BoundEdit(form, tr("Username Prefix"), &p->m_strUserNamePrefix);
    m_pUserDelimiter = BoundEdit(form, tr("Username Delimiter"), &p->m_strUserNameDelimiter);
    m_pAddressPrefix = BoundEdit(form, tr("Address Prefix"), &p->m_strAddressPrefix);
    m_pAddressDelimiter = BoundEdit(form, tr("Address Delimiter"), &p->m_strAddressDelimiter);
    m_pAddressPerLog = BoundEdit(form, tr("Address Per Log"), &p->m_strAddressPerLog);
    // Every profile that passes through the dialog has an address count, one by default.
    if (p->m_strAddressPerLog.empty())
        m_pAddressPerLog->setText(QStringLiteral("1"));
}

CEditSyslogProfileAddDlg::CEditSyslogProfileAddDlg(CEditSyslogDlg* tab, int position,
                                                   kestrin::CConfigSyslogProfile* profile, QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Syslog Parse Profile"), parent),
      m_pTab(tab), m_nPosition(position), m_pProfile(profile), m_work(*profile)
{
    auto* form = new QFormLayout;
    m_pName = BoundEdit(form, tr("Profile Name"), &m_work.m_strName);
    m_pDescription = BoundEdit(form, tr("Description"), &m_work.m_strDescription);
    auto* types = new QHBoxLayout;
    m_pRegex = new QRadioButton(tr("Regex"), this);
    m_pField = new QRadioButton(tr("Field"), this);
    types->addWidget(m_pRegex);
    types->addWidget(m_pField);
    types->addStretch(1);
    form->addRow(tr("Type"), types);
    Body()->addLayout(form);
    (m_work.m_bFieldProfile == 0 ? m_pRegex : m_pField)->setChecked(true);
    // Each radio stores its type into the copy and shows the matching page.
    connect(m_pRegex, &QRadioButton::clicked, this, [this] {
        m_work.m_bFieldProfile = 0;
        ShowSubPage(0);
    });
    connect(m_pField, &QRadioButton::clicked, this, [this] {
        m_work.m_bFieldProfile = 1;
        ShowSubPage(1);
    });

    m_pFrame = new QStackedWidget(this);
    m_pFrame->setFrameShape(QFrame::StyledPanel);
    m_pRegexPage = new CEditSyslogProfileRegex(&m_work, m_pFrame);
    m_pFieldPage = new CEditSyslogProfileField(&m_work, m_pFrame);
    m_pFrame->addWidget(m_pRegexPage);
    m_pFrame->addWidget(m_pFieldPage);
    Body()->addWidget(m_pFrame, 1);
    ShowSubPage(m_work.m_bFieldProfile == 1 ? 1 : 0);
    resize(520, 380);
}

void CEditSyslogProfileAddDlg::ShowSubPage(int index)
{
    // Index 1 shows the field page and any other index shows the regex page; m_nSubPage is reduced
    // to 0 or 1 the same way.
    QWidget* page = index == 1 ? static_cast<QWidget*>(m_pFieldPage) : m_pRegexPage;
    m_pFrame->setCurrentWidget(page);
    m_nSubPage = index == 1 ? 1 : 0;
}

void CEditSyslogProfileAddDlg::OnOK()
{
    const kestrin::CConfigSyslogProfile& p = m_work;
    const SyslogProfileList& others = m_pTab->Profiles();
    // The entry at m_nPosition is the one being edited and is skipped, while -1 for a new profile
    // skips none. Names compare exactly, case included.
    for (size_t i = 0; i < others.size(); ++i) {
        if (static_cast<int>(i) != m_nPosition && others[i]->m_strName == p.m_strName) {
            Refuse(FormatText("Syslog profile (%s) is already configured.", p.m_strName.c_str()));
            return;
        }
    }
    if (p.m_strName.empty()) {
        Refuse("Profile Name must be entered.");
        return;
    }
    struct Required {
        const std::string& text;
        const char* message;
    };
    // Only a value of 1 selects the field checks; any other value is checked as a regex profile.
    if (p.m_bFieldProfile == 1) {
        // Address Per Log is not in this list; it is checked further down for both types.
        const Required fields[] = {
            {p.m_strEvent, "Event String must be defined."},
            {p.m_strUserNamePrefix, "Username Prefix must be defined."},
            {p.m_strUserNameDelimiter, "Username Delimiter must be defined."},
            {p.m_strAddressPrefix, "Address Prefix must be defined."},
            {p.m_strAddressDelimiter, "Address Delimiter must be defined."},
        };
        for (const Required& f : fields)
            if (f.text.empty()) {
                Refuse(f.message);
                return;
            }
    } else {
        const Required regexes[] = {
            {p.m_strEvent, "Event Regex must be defined."},
            {p.m_strUserNameRegex, "Username Regex must be defined."},
            {p.m_strAddressRegex, "Address Regex must be defined."},
        };
        for (const Required& r : regexes)
            if (r.text.empty()) {
                Refuse(r.message);
                return;
            }
        // An expression the agent cannot compile would leave the profile unusable there.
        const std::pair<const std::string*, const char*> compiled[] = {
            {&p.m_strEvent, "Event Regex is not a valid regular expression: %s."},
            {&p.m_strUserNameRegex, "Username Regex is not a valid regular expression: %s."},
            {&p.m_strAddressRegex, "Address Regex is not a valid regular expression: %s."},
        };
        // SyslogRegexError returns an empty string for an expression that compiles and otherwise
        // its error text, which fills the %s of the message.
        for (const auto& [text, message] : compiled) {
            const std::string error = kestrin::SyslogRegexError(*text);
            if (!error.empty()) {
                Refuse(FormatText(message, error.c_str()));
                return;
            }
        }
    }
    // Applies to both types and reads the leading number: 2 passes, while 0 and 4 are refused.
    const int64_t perLog = LeadingDecimal(p.m_strAddressPerLog);
    if (perLog < 1 || perLog > 3) {
        Refuse("Valid Max Address Per Log range is 1 to 3 ");
        return;
    }
    *m_pProfile = m_work;
    accept();
}
