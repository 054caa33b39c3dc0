#pragma once
// The pages the services' links feed: the status page, the monitoring page, the log page and
// the mobile devices page (whose view is not built yet; it only has its place in the tree).
#include "KaController/Pages/KaLogDlg.h"
#include "KaController/Pages/KaMonitorDlg.h"
#include "KaController/Pages/KaPage.h"
#include "KaController/Pages/KaStatusDlg.h"

class CKaMdmMobileDevicesDlg : public CKaPage {
public:
    explicit CKaMdmMobileDevicesDlg(QWidget* parent) : CKaPage(tr("Mobile Devices"), parent) {}
};
