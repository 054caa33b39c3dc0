#pragma once
// The Setup page under "User Identification": the general settings, the access-control list
// and the syslog parse profiles.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigACL.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/ConfigSyslogProfile.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrin {
class CMarkup;
}

class CKaSetupDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaSetupDlg(QWidget* parent);

    // Reads "general-settings", "acl-settings" and "syslog-profiles" from the document, which
    // stands on the root element; null leaves every setting at its default.
    void ReadSettings(kestrin::CMarkup* xml);
    // Appends the three sections (the general settings' passwords go to the credential store).
    void WriteSettings(std::string& out);

    kestrin::CConfigGeneral m_general;
    std::vector<std::unique_ptr<kestrin::CConfigACL>> m_aclList;
    std::vector<std::unique_ptr<kestrin::CConfigSyslogProfile>> m_profileList;

protected:
    std::vector<std::string> Summary() const override;
};
