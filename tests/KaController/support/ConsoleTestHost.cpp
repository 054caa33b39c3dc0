#include "tests/KaController/support/ConsoleTestHost.h"

#include "common/config/SharedNames.h"
#include "common/platform/LastError.h"
#include "common/platform/Registry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

TestInstallDir::TestInstallDir()
{
    // The trailing "/" lets File simply append a name, and lets "system/" be appended to give the
    // system folder.
    m_path = m_dir.path().toStdString() + "/";
    // The third argument 1 overwrites any value inherited from the environment that runs the
    // tests.
    setenv("KESTRIN_INSTALL_DIR", m_path.c_str(), 1);
    setenv("KESTRIN_SYSTEM_DIR", (m_path + "system/").c_str(), 1);
    mkdir((m_path + "system").c_str(), 0700);
}

TestInstallDir::~TestInstallDir()
{
    // The variables are removed, not restored, so an outer value set before the object was built
    // is lost.
    unsetenv("KESTRIN_INSTALL_DIR");
    unsetenv("KESTRIN_SYSTEM_DIR");
}

void TestInstallDir::Write(const std::string& name, const std::string& text) const
{
    // Truncating replaces earlier content, and binary mode writes the text byte for byte with no
    // line-ending changes.
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string TestInstallDir::Read(const std::string& name) const
{
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream text;
    // Copies the whole file through its buffer; a file that cannot be opened gives an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

bool TestInstallDir::Exists(const std::string& name) const
{
    struct stat st;
    // stat succeeds for any kind of entry, so a folder with that name also counts as existing.
    return stat(File(name).c_str(), &st) == 0;
}

void TestInstallDir::CreateLogKey() const
{
    // Only the key's existence matters here; the handle is released when `key` goes out of scope.
    std::unique_ptr<kestrin::RegKey> key;
    kestrin::RegKey::Create(KA_LOG_KEY_PATH, key);
}

IConsoleUi::Answer ScriptedUi::MessageBox(QWidget*, const std::string& text,
                                          const std::string& caption, Buttons buttons)
{
    // Each box is recorded before it is answered, including when the answer queue is empty.
    shown.push_back({text, caption, buttons});
    if (answers.empty())
        return ANSWER_OK;
    const Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

std::string ScriptedUi::ChooseFile(QWidget*, const std::string&, const std::string&, bool)
{
    if (files.empty())
        return {};
    std::string path = std::move(files.front());
    files.pop_front();
    return path;
}

bool ScriptedUi::OpenDocument(const std::string& path)
{
    opened.push_back(path);
    return true;
}

int ScriptedUi::RunDialog(QDialog& dialog)
{
    // Setting Rejected first means a script that presses neither OK nor Cancel still leaves the
    // dialog cancelled.
    dialog.setResult(QDialog::Rejected);
    if (dialogs.empty())
        return QDialog::Rejected;
    // The script is taken off the queue before it runs, so a dialog that the script opens in turn
    // gets the next script.
    auto script = std::move(dialogs.front());
    dialogs.pop_front();
    script(dialog);
    return dialog.result();
}

std::vector<std::string> ShownTexts(const ScriptedUi& ui)
{
    std::vector<std::string> texts;
    for (const auto& s : ui.shown)
        texts.push_back(s.text);
    return texts;
}

FakeServiceControl::Service* FakeServiceControl::Find(const std::string& name)
{
    auto it = services.find(name);
    // A service kept in the map with `exists` false stands for one that is not installed.
    if (it == services.end() || !it->second.exists) {
        kestrin::SetLastError(kestrin::ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return &it->second;
}

int FakeServiceControl::OpenService(const std::string& name)
{
    return Find(name) ? 0 : -1;
}

int FakeServiceControl::QueryServiceStatus(const std::string& name, kestrin::SERVICE_STATUS& status)
{
    Service* s = Find(name);
    if (!s)
        return -1;
    // The stop ends lazily when queried: with the clock at 1,000,000 and stopSeconds 2, stopsAtMs
    // is 1,002,000, so after two Sleep(1000) calls the state reads STOPPED, and before that
    // STOP_PENDING.
    if (s->state == kestrin::SERVICE_STOP_PENDING && m_nowMs >= s->stopsAtMs)
        s->state = kestrin::SERVICE_STOPPED;
    status = {};
    status.dwCurrentState = s->state;
    status.dwWaitHint = s->state == kestrin::SERVICE_STOP_PENDING ? s->waitHint : 0;
    return 0;
}

int FakeServiceControl::QueryServiceConfig(const std::string& name, kestrin::ServiceConfig& config)
{
    Service* s = Find(name);
    if (!s)
        return -1;
    config = s->config;
    return 0;
}

int FakeServiceControl::ChangeServiceConfig(const std::string& name,
                                            const kestrin::ServiceConfig& config)
{
    Service* s = Find(name);
    if (!s)
        return -1;
    // The call is logged before the injected error check, so failed attempts also show in `calls`.
    calls.push_back("config " + name);
    if (s->changeConfigError != 0) {
        kestrin::SetLastError(s->changeConfigError);
        return -1;
    }
    s->config = config;
    return 0;
}

int FakeServiceControl::StartService(const std::string& name)
{
    Service* s = Find(name);
    if (!s)
        return -1;
    calls.push_back("start " + name);
    if (s->startError != 0) {
        kestrin::SetLastError(s->startError);
        return -1;
    }
    // startState lets a test make a start leave the service in a state other than running.
    s->state = s->startState;
    return 0;
}

int FakeServiceControl::ControlService(const std::string& name, uint32_t control,
                                       kestrin::SERVICE_STATUS& status)
{
    Service* s = Find(name);
    if (!s)
        return -1;
    // Control codes other than stop change nothing and only report the current state.
    if (control == kestrin::SERVICE_CONTROL_STOP) {
        calls.push_back("stop " + name);
        if (s->controlError != 0) {
            kestrin::SetLastError(s->controlError);
            return -1;
        }
        // controlError is checked first, so an injected error wins over the not-running refusal.
        if (s->state != kestrin::SERVICE_RUNNING) {
            kestrin::SetLastError(kestrin::ERROR_SERVICE_NOT_ACTIVE);
            return -1;
        }
        s->state = kestrin::SERVICE_STOP_PENDING;
        s->stopsAtMs = m_nowMs + s->stopSeconds * 1000;
    }
    status = {};
    status.dwCurrentState = s->state;
    // Unlike QueryServiceStatus, the wait hint is reported whatever the state.
    status.dwWaitHint = s->waitHint;
    return 0;
}

void FakeServiceControl::Sleep(uint32_t ms)
{
    sleeps.push_back(ms);
    // This is the only place the clock moves, and `sleeps` lets a test check the waits that were
    // made.
    m_nowMs += ms;
}
