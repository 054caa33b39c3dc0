// Takes a picture of the console's main dialog as an X server shows it: starts the dialog on the
// display in $DISPLAY, selects the page given (a page index, default 1), waits until the window
// is drawn and writes the whole screen to the PNG file given.
//   KaController_screenshot out.png [page]
// scripts/console-screenshot.sh runs it under Xvfb.
#include "KaController/KaControllerDlg.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s out.png [page]\n", argv[0]);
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
    int rc = 1;
    // A moment for the X server to map and draw the window.
    QTimer::singleShot(1500, &app, [&] {
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        rc = shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
