#pragma once
// The VM Information Sources page: the configured ESXi and vCenter sources.
#include "KaController/Pages/KaPage.h"
#include "common/config/ConfigVMSource.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrin {
class CMarkup;
}

class CKaVMMonitorDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaVMMonitorDlg(QWidget* parent);

    // Reads the "vmsource-entry" elements of "vmmonitor-settings"; null: no source.
    void ReadSettings(kestrin::CMarkup* xml);
    // Appends "vmmonitor-settings" with every source in list order (also with none).
    void WriteSettings(std::string& out) const;

    std::vector<std::unique_ptr<kestrin::CConfigVMSource>> m_sourceList;

protected:
    std::vector<std::string> Summary() const override;
};
