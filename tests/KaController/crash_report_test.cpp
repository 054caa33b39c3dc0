// The real KaController program leaves a crash report when a fatal signal kills it, as the
// services do: "KaController.dmp" in its install folder, next to (never in place of) the
// agent's "KaService.dmp"; so does a stack overflow on any of the console's threads, Qt's own
// included.
#include "common/runtime/CrashDump.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/runtime/support/StackOverflow.h"

#include <QApplication>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
    void stackOverflowOnAQtThreadLeavesAReport_data();
    void stackOverflowOnAQtThreadLeavesAReport();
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
    // Under AddressSanitizer the runtime catches SIGSEGV itself before main runs, so the wait
    // below could take its handler for the program's; the child runs without it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                  "handle_segv=0");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data());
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

void CrashReportTest::stackOverflowOnAQtThreadLeavesAReport_data()
{
    QTest::addColumn<bool>("pooled");
    QTest::newRow("a worker of a Qt thread pool (\"Thread (pooled)\")") << true;
    QTest::newRow("a thread Qt starts for itself") << false;
}

// The threads Qt starts for its own work (image conversions and drawing on its pool, its event
// reader) are none of the console's: they too have a spare stack, so an overflow on one still
// leaves the report.
void CrashReportTest::stackOverflowOnAQtThreadLeavesAReport()
{
    QFETCH(bool, pooled);
#if defined(__SANITIZE_THREAD__)
    // The crash is made in a forked child that starts a thread, which ThreadSanitizer refuses
    // in a child of a process that already runs threads.
    QSKIP("ThreadSanitizer does not support starting threads after fork");
#endif
    TestInstallDir dir;
    int errPipe[2];
    QCOMPARE(pipe(errPipe), 0);
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        dup2(errPipe[1], 2);
        if (CrashDumpInit("KaController", "KaController.dmp") != 0)
            _exit(3);
        if (pooled) {
            QThreadPool pool;
            pool.setStackSize(256 * 1024);
            pool.start([] { kestrin::test::Overflow(0); });
            pool.waitForDone();
        } else {
            std::unique_ptr<QThread> own(QThread::create([] { kestrin::test::Overflow(0); }));
            own->setStackSize(256 * 1024);
            own->start();
            own->wait();
        }
        _exit(4);
    }
    ::close(errPipe[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(errPipe[0], buf, sizeof(buf))) > 0)
        err.append(buf, static_cast<size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(WEXITSTATUS(status))));
    QCOMPARE(WTERMSIG(status), SIGSEGV);
    QVERIFY2(err.find("dump success!\r\n") != std::string::npos, err.c_str());
    const std::string report = dir.Read("KaController.dmp");
    QVERIFY2(report.find("signal: 11 (SIGSEGV)") != std::string::npos, report.c_str());
}

KA_CONSOLE_TEST_MAIN(CrashReportTest)
#include "crash_report_test.moc"
