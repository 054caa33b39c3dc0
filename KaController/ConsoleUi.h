#pragma once
// The console's questions to the person in front of it: message boxes, file choosers and
// opening a document. Everything the console asks goes through ConsoleUi(), so a test can
// install its own answers (SetConsoleUi) and run the dialog headless.
#include <string>

class QDialog;
class QWidget;

// The caption of the console's message boxes.
inline constexpr char kConsoleCaption[] = "Kestrin Agent";

class IConsoleUi {
public:
    enum Buttons { OK_ONLY, OK_CANCEL };
    enum Answer { ANSWER_OK = 1, ANSWER_CANCEL = 2 };

    virtual ~IConsoleUi() = default;
    // Shows `text` (UTF-8; "\r\n" breaks lines) modally over `owner`.
    virtual Answer MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                              Buttons buttons) = 0;
    // The chosen file's path, or empty when the person cancelled. `filter` is a Qt name filter
    // ("PEM files (*.pem)").
    virtual std::string ChooseFile(QWidget* owner, const std::string& caption,
                                   const std::string& filter, bool forSaving) = 0;
    // Opens a document with the desktop's viewer; false when that failed.
    virtual bool OpenDocument(const std::string& path) = 0;
    // Runs a modal dialog of the console: QDialog::Accepted or QDialog::Rejected.
    virtual int RunDialog(QDialog& dialog);
};

// The installed implementation (the Qt one unless a test installed another).
IConsoleUi& ConsoleUi();
// Installs `ui` (owned by the caller, used on the window thread only); null restores Qt's.
void SetConsoleUi(IConsoleUi* ui);

// Shorthand for ConsoleUi().RunDialog.
int ConsoleRunDialog(QDialog& dialog);

// Shorthand for ConsoleUi().MessageBox with the console's caption.
IConsoleUi::Answer ConsoleMessageBox(QWidget* owner, const std::string& text,
                                     IConsoleUi::Buttons buttons = IConsoleUi::OK_ONLY,
                                     const std::string& caption = kConsoleCaption);
