/*
 * Puts the console's questions on Qt widgets behind a swappable global pointer. One file-static Qt
 * implementation is installed by default. ConsoleUi() dereferences the pointer, and the shorthand
 * functions go through whatever is installed. Replacing the pointer therefore redirects every
 * message box, file chooser, document open and dialog run.
 */
#include "KaController/ConsoleUi.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace {

// Decodes UTF-8 for Qt and turns CR LF into LF, because the console's messages break their lines
// with CR LF.
QString DisplayText(const std::string& text)
{
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

class QtConsoleUi : public IConsoleUi {
public:
    Answer MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                      Buttons buttons) override
    {
        QMessageBox box(owner);
        box.setWindowTitle(DisplayText(caption));
        box.setText(DisplayText(text));
        if (buttons == OK_CANCEL) {
            box.setIcon(QMessageBox::Question);
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            // Cancel is the default, so Enter on an OK/Cancel question declines it.
            box.setDefaultButton(QMessageBox::Cancel);
        } else {
            box.setIcon(QMessageBox::Information);
            box.setStandardButtons(QMessageBox::Ok);
        }
        // Any result other than the Ok button counts as cancel.
        return box.exec() == QMessageBox::Ok ? ANSWER_OK : ANSWER_CANCEL;
    }

    std::string ChooseFile(QWidget* owner, const std::string& caption, const std::string& filter,
                           bool forSaving) override
    {
        const QString path =
            forSaving ? QFileDialog::getSaveFileName(owner, DisplayText(caption), QString(),
                                                     DisplayText(filter))
                      : QFileDialog::getOpenFileName(owner, DisplayText(caption), QString(),
                                                     DisplayText(filter));
        // A cancelled chooser gives an empty QString, hence an empty path.
        return path.toStdString();
    }

    bool OpenDocument(const std::string& path) override
    {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
};

QtConsoleUi g_qtUi;
IConsoleUi* g_pUi = &g_qtUi;

}  // namespace

// The base implementation just runs the dialog modally; a replacement may override it to answer
// without showing anything.
int IConsoleUi::RunDialog(QDialog& dialog)
{
    return dialog.exec();
}

int ConsoleRunDialog(QDialog& dialog)
{
    return ConsoleUi().RunDialog(dialog);
}

IConsoleUi& ConsoleUi()
{
    return *g_pUi;
}

void SetConsoleUi(IConsoleUi* ui)
{
    // Null falls back to the Qt implementation, so ConsoleUi() always has an object to return.
    g_pUi = ui ? ui : &g_qtUi;
}

IConsoleUi::Answer ConsoleMessageBox(QWidget* owner, const std::string& text,
                                     IConsoleUi::Buttons buttons, const std::string& caption)
{
    return ConsoleUi().MessageBox(owner, text, caption, buttons);
}
