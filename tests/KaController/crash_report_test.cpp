// The real KaController program leaves a crash report when a fatal signal kills it, as the
// services do: "KaController.dmp" in its install folder, next to (never in place of) the
// agent's "KaService.dmp".
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

// Whether the process has a handler of its own for the signal (its status's caught mask).
bool Catches(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
    return false;
}

}  // namespace

class CrashReportTest : public QObject {
    Q_OBJECT
private slots:
    void fatalSignalLeavesAReport();
};

void CrashReportTest::fatalSignalLeavesAReport()
{
    TestInstallDir dir;
    dir.CreateLogKey();
    dir.Write("KaService.dmp", "the agent's report");
    struct rlimit noCore = {0, 0};  // the program's core dump is not wanted here
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_CORE, &saved), 0);
    QCOMPARE(setrlimit(RLIMIT_CORE, &noCore), 0);
    const std::string program = std::string(KESTRIN_BINARY_DIR) + "/KaController/KaController";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    setrlimit(RLIMIT_CORE, &saved);
    QCOMPARE(spawned, 0);
    // Its handler is the first thing main installs.
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = Catches(pid, SIGSEGV);
        if (!ready)
            QTest::qWait(10);
    }
    if (!ready)
        kill(pid, SIGKILL);
    QVERIFY(ready);
    QTest::qWait(200);  // let it get on with its start
    QCOMPARE(kill(pid, SIGSEGV), 0);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGSEGV);
    QVERIFY(dir.Exists("KaController.dmp"));
    const std::string report = dir.Read("KaController.dmp");
    QVERIFY2(report.find("program: KaController\n") != std::string::npos, report.c_str());
    QVERIFY2(report.find("pid: " + std::to_string(pid) + "\n") != std::string::npos, report.c_str());
    QVERIFY(report.find("signal: 11 (SIGSEGV)") != std::string::npos);
    QVERIFY(report.find("backtrace:\n") != std::string::npos);
    QCOMPARE(dir.Read("KaService.dmp"), std::string("the agent's report"));
}

KA_CONSOLE_TEST_MAIN(CrashReportTest)
#include "crash_report_test.moc"
