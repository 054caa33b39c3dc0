#pragma once
// The pages the services' links feed: the status page, the monitoring page, the log page and
// the mobile devices page. Their views are not built yet; they only have their place in the
// tree.
#include "KaController/Pages/KaPage.h"

class CKaStatusDlg : public CKaPage {
public:
    explicit CKaStatusDlg(QWidget* parent) : CKaPage(tr("User Identification"), parent) {}
};

class CKaMonitorDlg : public CKaPage {
public:
    explicit CKaMonitorDlg(QWidget* parent) : CKaPage(tr("Monitoring"), parent) {}
};

class CKaLogDlg : public CKaPage {
public:
    explicit CKaLogDlg(QWidget* parent) : CKaPage(tr("Logs"), parent) {}
};

class CKaMdmMobileDevicesDlg : public CKaPage {
public:
    explicit CKaMdmMobileDevicesDlg(QWidget* parent) : CKaPage(tr("Mobile Devices"), parent) {}
};
