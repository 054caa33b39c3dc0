// KaController: the administrators' console of Kestrin Agent.
#include "KaController/KaControllerApp.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KaController"));
    CKaControllerApp theApp;
    return theApp.InitInstance();
}
