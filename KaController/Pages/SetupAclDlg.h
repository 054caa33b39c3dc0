#pragma once
// CSetupACLAddDlg: adds or edits one entry of the access-control list (allow or deny, a name
// and a range of peer addresses). It edits a working copy and applies it to the entry only when
// OK passes its checks.
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigACL.h"

class QLineEdit;
class QRadioButton;

class CSetupACLAddDlg : public CKaDialog {
    Q_OBJECT
public:
    static constexpr size_t MAX_NAME_LENGTH = 64;

    CSetupACLAddDlg(kestrin::CConfigACL* entry, QWidget* parent);
    void OnOK() override;

    QRadioButton* AllowButton() const { return m_pAllow; }
    QRadioButton* DenyButton() const { return m_pDeny; }
    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* FromEdit() const { return m_pFrom; }
    QLineEdit* ToEdit() const { return m_pTo; }

private:
    kestrin::CConfigACL* m_pEntry;
    kestrin::CConfigACL m_work;
    QRadioButton* m_pAllow = nullptr;
    QRadioButton* m_pDeny = nullptr;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pFrom = nullptr;
    QLineEdit* m_pTo = nullptr;
};

// An address as the console's checks take it: IPv4 text, or else IPv6 text. False when it is
// neither; `bytes` holds the address in network order (4 or 16 bytes).
bool ParseIpAddress(const std::string& text, bool& ipv6, unsigned char bytes[16]);
