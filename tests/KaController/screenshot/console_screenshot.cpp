// Takes a picture of the console's main dialog as an X server shows it: starts the dialog on the
// display in $DISPLAY, selects the page given (a page index, default 1), optionally opens one of
// the page's dialogs over it, waits until the windows are drawn and writes the whole screen to
// the PNG file given.
//   KaController_screenshot out.png [page [dialog]]
// Dialogs: "setup-edit:<tab>" (the setup editor on tab 0 to 7), "acl" (an access-control
// entry), "profile-regex" and "profile-field" (a syslog parse profile of either type).
// scripts/console-screenshot.sh runs it under Xvfb.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/SetupAclDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "KaController/Pages/SyslogProfileDlg.h"
#include "common/platform/ServiceManager.h"

#include <QApplication>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// What the opened dialog works on; lives until the program ends.
struct DialogState {
    std::unique_ptr<kestrin::CConfigACL> acl;
    std::unique_ptr<kestrin::CConfigSyslogProfile> profile;
    std::unique_ptr<CKaSetupEditDlg> editor;
};

QDialog* OpenDialog(CKaControllerDlg& dlg, const std::string& spec, DialogState& state)
{
    CKaSetupDlg* setup = dlg.SetupPage();
    if (spec.rfind("setup-edit:", 0) == 0) {
        // The Credentials tab shows only where the credential agent service is installed; the
        // picture's temporary install folder gets a record of it.
        kestrin::ServiceConfig credential;
        credential.imagePath = "/usr/bin/true";
        credential.displayName = "Kestrin Credential Agent";
        kestrin::CreateService("KestrinCredentialService", credential);
        auto* editor = new CKaSetupEditDlg(setup, &dlg, &dlg);
        editor->Tabs()->setCurrentIndex(std::atoi(spec.c_str() + 11));
        return editor;
    }
    if (spec == "acl") {
        state.acl.reset(kestrin::CConfigACL::CreateInstance());
        if (!setup->m_aclList.empty())
            state.acl->CopyFrom(*setup->m_aclList.front());
        return new CSetupACLAddDlg(state.acl.get(), &dlg);
    }
    if (spec == "profile-regex" || spec == "profile-field") {
        const bool field = spec == "profile-field";
        state.editor = std::make_unique<CKaSetupEditDlg>(setup, &dlg, nullptr);
        state.profile.reset(kestrin::CConfigSyslogProfile::CreateInstance());
        for (const auto& p : setup->m_profileList)
            if ((p->m_bFieldProfile == 1) == field) {
                *state.profile = *p;
                break;
            }
        state.profile->m_bFieldProfile = field ? 1 : 0;
        return new CEditSyslogProfileAddDlg(state.editor->SyslogTab(), 0, state.profile.get(), &dlg);
    }
    std::fprintf(stderr, "unknown dialog %s\n", spec.c_str());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s out.png [page [dialog]]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KaController"));
    CKaControllerDlg dlg;
    dlg.OnInitDialog();
    const int page = argc > 2 ? std::atoi(argv[2]) : 1;
    for (QTreeWidgetItemIterator it(dlg.Tree()); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toInt() == page)
            dlg.Tree()->setCurrentItem(*it);
    dlg.move(20, 20);
    dlg.show();
    DialogState state;
    if (argc > 3) {
        QDialog* dialog = OpenDialog(dlg, argv[3], state);
        if (!dialog)
            return 2;
        dialog->move(140, 90);
        dialog->show();
    }
    int rc = 1;
    // A moment for the X server to map and draw the windows.
    QTimer::singleShot(1500, &app, [&] {
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        rc = shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
