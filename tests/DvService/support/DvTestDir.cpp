/*
 * Provides a private install tree for the service tests and ways to run the service. A DvTestDir
 * points the install and system folder variables at a fresh temporary folder, switches the log to
 * the service's file names, and seeds the certificates and the URL file; its destructor undoes
 * each of these. StartTestGwLink and StopTestGwLink bring a gateway link up and down inside the
 * test process through the same global, g_pDvGwLink, that the service uses. The remaining
 * functions spawn the built program with the test's environment, wait for it against a deadline,
 * and kill it once the deadline passes.
 */
#include "tests/DvService/support/DvTestDir.h"

#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/config/PasswordProtect.h"
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "tests/peers/TestCerts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// The current process's environment, passed to posix_spawn so that the child sees the KESTRIN_
// variables a DvTestDir has set.
extern char** environ;

DvTestDir::DvTestDir()
{
    // mkdtemp replaces the six X characters in place and creates the folder, so tmpl then holds
    // its real path and each object gets a folder of its own.
    char tmpl[] = "/tmp/dvservice-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    m_path = std::string(tmpl) + "/";
    // The overwrite flag 1 matters because these variables are process-wide: the newest object's
    // folder replaces any value left by an earlier one.
    setenv("KESTRIN_INSTALL_DIR", m_path.c_str(), 1);
    std::string system = m_path + "system/";
    mkdir(system.c_str(), 0700);
    setenv("KESTRIN_SYSTEM_DIR", system.c_str(), 1);
    std::unique_ptr<kestrin::RegKey> key;
    // Makes sure the Log key exists, so that the tests can open it and set DebugLevel or DumpData.
    kestrin::RegKey::Create(KA_LOG_KEY_PATH, key);
    // From here on the log goes to DvDebug.log, which Log and Logged read from the install folder.
    KaLogSetFileNames("DvDebug.log", "DvDebugOld.log");
    // The gateway link's server certificate and a trusted CA for test gateways.
    const kestrin::test::TestCerts& certs = kestrin::test::TestCerts::Shared();
    Write("ca-cert.pem", certs.ServerChainWithKey());
    // The trust folder has to exist before Write, because Write opens the file without creating
    // folders.
    mkdir((system + "trust").c_str(), 0700);
    Write("system/trust/ca.pem", certs.ca.cert);
    // The AirWatch client's request paths, as installed beside the program.
    std::ifstream urls(std::string(KESTRIN_SOURCE_DIR) + "/DvService/MdmApiUrlConfig.xml", std::ios::binary);
    std::stringstream text;
    text << urls.rdbuf();
    Write("MdmApiUrlConfig.xml", text.str());
}

DvTestDir::~DvTestDir()
{
    // Puts the default log names back before the folder that holds the current log files is
    // removed.
    KaLogSetFileNames("KaDebug.log", "KaDebugOld.log");
    unsetenv("KESTRIN_INSTALL_DIR");
    unsetenv("KESTRIN_SYSTEM_DIR");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

void DvTestDir::Write(const std::string& name, const std::string& bytes) const
{
    // trunc drops any earlier content, so a second write leaves only the second text; in a folder
    // that does not exist the write does nothing.
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
}

std::string DvTestDir::Read(const std::string& name) const
{
    // A missing file yields an empty string, so Log returns "" before the service has logged
    // anything.
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool DvTestDir::Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

std::string DvTestDir::SampleConfig(const std::string& apiPassword, const std::string& evtPassword, bool withMdm,
                                    const std::string& vendor, const std::string& serverAddress)
{
    // An empty password stays empty, so a configuration without credentials can be written; any
    // other password goes through EncryptPassword before it enters the XML.
    auto protect = [](std::string p) {
        if (!p.empty())
            kestrin::EncryptPassword(p);
        return p;
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n"
                      "<general-settings>\r\n<listening-port>5007</listening-port>\r\n</general-settings>\r\n";
    // With withMdm false only the general settings remain, which is the case the failed-start test
    // uses to make LoadConfig fail.
    if (withMdm)
        xml += "<mdm-agent-config>\r\n<mdm vendor=\"" + vendor + "\" hipinterval=\"15\"/>\r\n"
               "<api username=\"apiuser\" password=\"" + protect(apiPassword) + "\" serveraddress=\"" +
               serverAddress + "\" tenantcode=\"T1\"/>\r\n"
               "<eventnotification username=\"evtuser\" password=\"" + protect(evtPassword) +
               "\" port=\"0\"/>\r\n<mdm-listening-port>0</mdm-listening-port>\r\n</mdm-agent-config>\r\n";
    return xml + "</kestrin-agent-config>\r\n";
}

CDvGwLink* StartTestGwLink()
{
    // The process-wide stop event and connection semaphore are created only when missing, so
    // several links started in one process share them, and StopTestGwLink frees neither.
    if (g_evStop == nullptr)
        g_evStop = kestrin::Event::Create(true, false).release();
    if (g_smMDMGwStop == nullptr)
        g_smMDMGwStop = kestrin::Semaphore::Create(0, TLS_LINK_MAX_CONNECTIONS).release();
    CDvGwLink* link = CDvGwLink::CreateInstance();
    if (link == nullptr)
        return nullptr;
    // The global is set before Init and Start; on failure StopTestGwLink clears it again.
    g_pDvGwLink = link;
    // Port "0" lets the system choose a free port.
    link->m_portOverride = "0";
    if (link->Init() != 0 || link->Start() != 0) {
        StopTestGwLink(link);
        return nullptr;
    }
    return link;
}

void StopTestGwLink(CDvGwLink*& link)
{
    if (link == nullptr)
        return;
    // Stop runs first, then Cleanup, then delete; the reference is set to null, so a second call
    // returns at once.
    link->Stop();
    link->Cleanup();
    delete link;
    link = nullptr;
    g_pDvGwLink = nullptr;
}

namespace {

// Both StartDvService and RunDvService run the built program by this path.
std::string ProgramPath() { return std::string(KESTRIN_BINARY_DIR) + "/DvService/DvService"; }

// The program's path followed by the arguments.
std::vector<std::string> ProgramArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// An argument vector over the texts (which must outlive it), ended by a null.
std::vector<char*> ArgvOf(std::vector<std::string>& all)
{
    // a.data() yields the writable char* that the exec-style argv type requires.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int StartDvService(const std::vector<std::string>& args)
{
    std::vector<std::string> all = ProgramArgs(args);
    std::vector<char*> argv = ArgvOf(all);
    pid_t pid = -1;
    // argv[0] is the program path, which serves both as the file to run and as the child's first
    // argument; a spawn failure returns -1, otherwise the result is the child's pid.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

int WaitDvService(int pid, int timeoutMs)
{
    int status = 0;
    // waitpid with WNOHANG polls without blocking, and status holds the exit code once the child
    // is reaped; with timeoutMs 0 the predicate runs only once, so a child still running is killed
    // immediately.
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) {
        // The kill and a blocking waitpid ensure no stray service process or zombie outlives the
        // test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1000;
    }
    // The int8_t cast makes the code negative again: an exit status of 255 becomes -1, which is
    // what a program returning -1 produces; a death by signal gives -1000.
    return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : -1000;
}

int StartDvConsole(const DvTestDir& dir, const std::string& config, int timeoutMs)
{
    dir.Write("KestrinAgentConfig.xml", config);
    // The old log is removed first, so the wait below can only match a line written by this run.
    std::remove(dir.File("DvDebug.log").c_str());
    const int pid = StartDvService({"-d"});
    if (pid <= 0)
        return -1;
    if (!WaitFor([&] { return dir.Logged("DvServiceThread: Started"); }, timeoutMs)) {
        // With a timeout of 0, a program that has not exited is killed and reaped right away.
        WaitDvService(pid, 0);
        return -1;
    }
    return pid;
}

int InterruptDvService(int pid, int timeoutMs)
{
    // SIGINT is the signal Ctrl-C sends to a console program.
    kill(pid, SIGINT);
    return WaitDvService(pid, timeoutMs);
}

int RunDvService(const std::vector<std::string>& args, std::string* errText, int timeoutMs)
{
    char tmpl[] = "/tmp/dvservice-err-XXXXXX";
    // The child's standard error is captured in this temporary file; the dup onto descriptor 2
    // happens only in the child.
    int fd = mkstemp(tmpl);
    std::vector<std::string> all = ProgramArgs(args);
    std::vector<char*> argv = ArgvOf(all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy straight away; the child keeps its own.
    close(fd);
    int status = rc == 0 ? WaitDvService(pid, timeoutMs) : -1000;
    if (errText) {
        // The file is read after the wait, so it holds everything the child wrote before exiting;
        // after a failed spawn it is read too, and is empty.
        std::ifstream in(tmpl);
        std::stringstream ss;
        ss << in.rdbuf();
        *errText = ss.str();
    }
    unlink(tmpl);
    return status;
}
