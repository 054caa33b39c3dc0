#pragma once
// The "MDM Integration" page (the MDM service's listening port, its gateways and MDM servers)
// and its "Setup" page (the MDM server settings). Both read the "mdm-agent-config" section.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigMdmIntegrator.h"
#include "common/config/ConfigMdmSetup.h"

#include <string>
#include <vector>

namespace kestrin {
class CMarkup;
}

class CKaMdmDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaMdmDlg(QWidget* parent);

    // Reads "mdm-listening-port" of "mdm-agent-config"; null or a missing section keeps "5008".
    void ReadSettings(kestrin::CMarkup* xml);
    // Empties the gateway and MDM server lists (the MDM service stopped).
    void ClearLists() {}

    kestrin::CConfigMdmIntegrator m_integrator;

protected:
    std::vector<std::string> Summary() const override;
};

class CKaMdmSetupDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaMdmSetupDlg(QWidget* parent);

    // Reads the MDM settings of "mdm-agent-config"; false when the section is missing.
    bool ReadSettings(kestrin::CMarkup& xml);

    kestrin::CConfigMdmSetup m_setup;

protected:
    std::vector<std::string> Summary() const override;
};
