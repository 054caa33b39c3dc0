#pragma once
// What the console's tests share: a temporary install folder with its system folder, a scripted
// stand-in for the console's message boxes, and a service manager stand-in with a clock of its
// own, so a 45-second stop takes no time.
#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/ServiceControl.h"

#include <QDialog>
#include <QTemporaryDir>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CKaControllerDlg;

// A fresh install folder, named in KESTRIN_INSTALL_DIR (and its "system/" folder in
// KESTRIN_SYSTEM_DIR) while the object lives.
class TestInstallDir {
public:
    TestInstallDir();
    ~TestInstallDir();
    const std::string& Path() const { return m_path; }  // ends with "/"
    std::string File(const std::string& name) const { return m_path + name; }
    void Write(const std::string& name, const std::string& text) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    // Creates the agent's Log key, as the installation does.
    void CreateLogKey() const;

private:
    QTemporaryDir m_dir;
    std::string m_path;
};

// Records every message box and answers from a queue (OK when the queue is empty).
class ScriptedUi : public IConsoleUi {
public:
    struct Shown {
        std::string text;
        std::string caption;
        Buttons buttons;
    };
    ScriptedUi() { SetConsoleUi(this); }
    ~ScriptedUi() override { SetConsoleUi(nullptr); }

    Answer MessageBox(QWidget*, const std::string& text, const std::string& caption,
                      Buttons buttons) override;
    std::string ChooseFile(QWidget*, const std::string&, const std::string&, bool) override;
    bool OpenDocument(const std::string& path) override;
    // Plays the next dialog script on the dialog (it fills the controls and presses OK or
    // Cancel) and gives the dialog's result; without a script the dialog is cancelled.
    int RunDialog(QDialog& dialog) override;

    std::deque<Answer> answers;
    // The paths the file choosers answer, in order (cancelled when none is left).
    std::deque<std::string> files;
    std::deque<std::function<void(QDialog&)>> dialogs;
    std::vector<Shown> shown;
    std::vector<std::string> opened;
};

// The two services as a service manager would report them, with a clock that only the stop
// wait's Sleep moves.
class FakeServiceControl : public IServiceControl {
public:
    struct Service {
        bool exists = true;
        uint32_t state = kestrin::SERVICE_STOPPED;
        uint32_t waitHint = 1000;           // reported while stopping
        uint64_t stopSeconds = 2;           // how long a stop takes
        uint32_t startError = 0;            // StartService fails with it when not 0
        uint32_t startState = kestrin::SERVICE_RUNNING;  // the state a start leaves
        uint32_t changeConfigError = 0;     // ChangeServiceConfig fails with it when not 0
        uint32_t controlError = 0;          // the stop control fails with it when not 0
        kestrin::ServiceConfig config;
        uint64_t stopsAtMs = UINT64_MAX;  // when a stop under way ends
    };

    int OpenService(const std::string& name) override;
    int QueryServiceStatus(const std::string& name, kestrin::SERVICE_STATUS& status) override;
    int QueryServiceConfig(const std::string& name, kestrin::ServiceConfig& config) override;
    int ChangeServiceConfig(const std::string& name, const kestrin::ServiceConfig& config) override;
    int StartService(const std::string& name) override;
    int ControlService(const std::string& name, uint32_t control,
                       kestrin::SERVICE_STATUS& status) override;
    void Sleep(uint32_t ms) override;
    uint64_t NowSeconds() override { return m_nowMs / 1000; }

    std::map<std::string, Service> services;
    // "stop <name>", "start <name>", "config <name>" in call order.
    std::vector<std::string> calls;
    std::vector<uint32_t> sleeps;
    uint64_t m_nowMs = 1'000'000;

private:
    Service* Find(const std::string& name);
};

// A main dialog on a fresh install folder (no configuration file) with the scripted message
// boxes and the service manager stand-in, started without its links.
struct TestConsole {
    TestConsole() : dlg(&services, false) { dlg.OnInitDialog(); }
    TestInstallDir dir;
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg;
};

// The texts of the message boxes shown, in order.
std::vector<std::string> ShownTexts(const ScriptedUi& ui);

// The test program's entry: runs the QtTest object on the offscreen platform unless
// QT_QPA_PLATFORM names another.
#define KA_CONSOLE_TEST_MAIN(TestClass)                                     \
    int main(int argc, char** argv)                                         \
    {                                                                       \
        qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty()     \
                                       ? QByteArray("offscreen")            \
                                       : qgetenv("QT_QPA_PLATFORM"));       \
        QApplication app(argc, argv);                                       \
        QApplication::setApplicationName(QStringLiteral("KaController"));   \
        TestClass test;                                                     \
        return QTest::qExec(&test, argc, argv);                             \
    }
