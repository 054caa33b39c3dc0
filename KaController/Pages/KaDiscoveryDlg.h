#pragma once
// The Discovery page: the monitored servers, the include/exclude networks and the custom
// security-log formats.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigCustomLogFmt.h"
#include "common/config/ConfigIncExcNet.h"
#include "common/config/ConfigServer.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrin {
class CMarkup;
}

class CKaDiscoveryDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaDiscoveryDlg(QWidget* parent);

    // Reads "server-settings", "include-exclude-settings" and "custom-securitylog-formats";
    // null leaves the lists empty.
    void ReadSettings(kestrin::CMarkup* xml);
    void WriteSettings(std::string& out) const;

    std::vector<std::unique_ptr<kestrin::CConfigServer>> m_serverList;  // in list order
    std::vector<std::unique_ptr<kestrin::CConfigIncExcNet>> m_incExcList;
    std::vector<std::unique_ptr<kestrin::CConfigCustomLogFmt>> m_customFmtList;

protected:
    std::vector<std::string> Summary() const override;
};
