/*
 * Process and file helpers for the test peers. Spawn forks a program with stdin from /dev/null and
 * its output appended to a log. The waiting helpers poll with WNOHANG every 50 ms, so a caller can
 * give up, probe readiness, or escalate from SIGTERM to SIGKILL.
 */
#include "tests/peers/PeerTools.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrin::test {

pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Appending lets several runs share one log. O_CLOEXEC keeps these descriptors out of the
    // program, since dup2 clears the flag only on 0, 1 and 2.
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        close(logFd);
        close(nullFd);
        return -1;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the death signal would never come, so the
        // child ends instead of running on.
        if (getppid() != parent)
            _exit(127);
        dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        execv(argv[0], argv.data());
        // This line is reached only when exec fails; 127 is the usual exit status for that.
        _exit(127);
    }
    close(logFd);
    close(nullFd);
    return pid;
}

bool WaitExit(pid_t pid, int seconds, int* status)
{
    // The loop makes seconds * 20 polls of 50 ms each; for 15 seconds that is 300 tries.
    for (int i = 0; i < seconds * 20; ++i) {
        pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD means there is nothing left to wait for, so it counts as ended; *status is then
        // left as it was.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool RunTool(const std::vector<std::string>& args, const std::string& logPath)
{
    pid_t pid = Spawn(args, logPath);
    int status = 0;
    return pid >= 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WaitUntilReady(pid_t& pid, int seconds, const std::function<bool()>& ready)
{
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        // The exit is checked before the probe, so a crashed child fails at once. It is already
        // reaped, so pid becomes -1 and a later StopChild does nothing.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool LoopbackAccepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

void StopChild(pid_t pid, int seconds)
{
    if (pid <= 0)
        return;
    int status = 0;
    kill(pid, SIGTERM);
    if (!WaitExit(pid, seconds, &status)) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie remains.
        waitpid(pid, &status, 0);
    }
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Short writes are continued; a write of zero or an error gives up.
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a write error that write deferred.
    return close(fd) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as an empty string.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kestrin::test
