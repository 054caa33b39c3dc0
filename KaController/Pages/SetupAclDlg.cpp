/*
 * Holds the dialog that edits one access-control entry, and the address parsing its checks use.
 * The radio buttons and the three edits update a working copy as they change. OnOK fills in a
 * missing end of the range, parses both ends and compares them. Only then does it copy the working
 * entry into the target.
 */
#include "KaController/Pages/SetupAclDlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>

#include <arpa/inet.h>
#include <cstring>

bool ParseIpAddress(const std::string& text, bool& ipv6, unsigned char bytes[16])
{
    // Zeroing means an IPv4 address leaves its last 12 bytes at 0. IPv4 text is tried first.
    std::memset(bytes, 0, 16);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        ipv6 = true;
        return true;
    }
    return false;
}

CSetupACLAddDlg::CSetupACLAddDlg(kestrin::CConfigACL* entry, QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Service Setup"), parent), m_pEntry(entry)
{
    m_work.CopyFrom(*entry);
    auto* radios = new QHBoxLayout;
    m_pAllow = new QRadioButton(tr("Allow specific clients"), this);
    m_pDeny = new QRadioButton(tr("Deny specific clients"), this);
    radios->addWidget(m_pAllow);
    radios->addWidget(m_pDeny);
    radios->addStretch(1);
    Body()->addLayout(radios);
    (m_work.m_bAllow ? m_pAllow : m_pDeny)->setChecked(true);
    connect(m_pAllow, &QRadioButton::clicked, this, [this] { m_work.m_bAllow = 1; });
    connect(m_pDeny, &QRadioButton::clicked, this, [this] { m_work.m_bAllow = 0; });

    auto* form = new QFormLayout;
    m_pName = AddEdit(form, tr("Name"), m_work.m_strName);
    m_pFrom = AddEdit(form, tr("From IP Address"), m_work.m_strFrom);
    m_pTo = AddEdit(form, tr("To IP Address"), m_work.m_strTo);
    Body()->addLayout(form);
    connect(m_pName, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strName = Ss(t); });
    connect(m_pFrom, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strFrom = Ss(t); });
    connect(m_pTo, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strTo = Ss(t); });
    resize(420, sizeHint().height());
}

void CSetupACLAddDlg::OnOK()
{
    // The length is counted in UTF-16 units.
    if (m_pName->text().size() > static_cast<qsizetype>(MAX_NAME_LENGTH)) {
        Refuse(FormatText("Maximum length for name is %d.", static_cast<int>(MAX_NAME_LENGTH)));
        return;
    }
    // One address given stands for a range of one.
    if (m_work.m_strTo.empty())
        m_work.m_strTo = m_work.m_strFrom;
    // When both ends are empty they stay empty, and the From parse refuses them.
    if (m_work.m_strFrom.empty())
        m_work.m_strFrom = m_work.m_strTo;

    bool fromV6 = false, toV6 = false;
    unsigned char from[16], to[16];
    if (!ParseIpAddress(m_work.m_strFrom, fromV6, from)) {
        Refuse("From address is invalid.");
        return;
    }
    if (!ParseIpAddress(m_work.m_strTo, toV6, to)) {
        Refuse("To address is invalid.");
        return;
    }
    if (fromV6 != toV6) {
        Refuse("From and To addresses need to be both IPv4 or IPv6.");
        return;
    }
    // Network byte order compares as the unsigned numbers do.
    if (std::memcmp(to, from, fromV6 ? 16 : 4) < 0) {
        Refuse("To address should be equal or larger than From address.");
        return;
    }
    // The entry gets the filled-in From and To, not the texts as typed.
    m_pEntry->CopyFrom(m_work);
    accept();
}
