/*
 * Initialises the console's main dialog, runs it modally, then returns 0.
 */
#include "KaController/KaControllerApp.h"

#include "KaController/KaControllerDlg.h"

int CKaControllerApp::InitInstance()
{
    CKaControllerDlg dlg;
    dlg.OnInitDialog();
    dlg.exec();
    return 0;
}
