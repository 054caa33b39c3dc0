#pragma once
// The pages the services' links feed: the status page, the monitoring page, the log page and
// the mobile devices page.
#include "KaController/Pages/KaLogDlg.h"
#include "KaController/Pages/KaMdmMobileDevicesDlg.h"
#include "KaController/Pages/KaMonitorDlg.h"
#include "KaController/Pages/KaPage.h"
#include "KaController/Pages/KaStatusDlg.h"
