/*
 * Forked children that act as kOtherUserUid against the pipes. OpenPipesToOtherUsers first widens
 * the folder and socket modes. Then ListenAsOtherUser keeps a listener alive until StopChild, or
 * WriteAsOtherUser runs one write and hands back its child's exit status.
 */
#include "tests/peers/OtherUserPeer.h"

#include "common/platform/NamedPipe.h"
#include "common/platform/Paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

namespace {

// The group is changed first, because once the user id is dropped the process may no longer change
// its group.
bool BecomeOtherUser() { return setgid(kOtherUserUid) == 0 && setuid(kOtherUserUid) == 0; }

}  // namespace

bool OpenPipesToOtherUsers(const std::vector<std::string>& sockets)
{
    // Every folder from the pipe folder up to the temporary folder the test made.
    std::filesystem::path dir = std::filesystem::path(kestrin::GetSystemDir()) / "pipes";
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    // The loop stops before the temporary folder itself. With a system folder of /tmp/t/sys and
    // tmp at /tmp, it opens /tmp/t/sys/pipes, /tmp/t/sys and /tmp/t.
    for (; !dir.empty() && dir != tmp && dir != dir.root_path(); dir = dir.parent_path()) {
        if (chmod(dir.c_str(), 0777) != 0)
            return false;
    }
    for (const std::string& s : sockets) {
        if (chmod(s.c_str(), 0666) != 0)
            return false;
    }
    return true;
}

pid_t ListenAsOtherUser(const std::string& path)
{
    // This pipe carries one byte, 'y' or 'n', so the parent returns only once the child's socket
    // is listening or has failed.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        char ok = 'n';
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        if (BecomeOtherUser() && fd >= 0 && path.size() < sizeof a.sun_path) {
            // The length check above leaves room for the terminating NUL copied here.
            std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0)
                ok = 'y';
        }
        (void)!write(ready[1], &ok, 1);
        // Keeps the listening socket open until the child is killed.
        for (;;)
            pause();
    }
    char ok = 'n';
    // StopChild returns at once for a failed fork and otherwise kills and reaps the child.
    if (pid < 0 || read(ready[0], &ok, 1) != 1 || ok != 'y') {
        StopChild(pid);
        pid = -1;
    }
    close(ready[0]);
    close(ready[1]);
    return pid;
}

int WriteAsOtherUser(const std::string& pipeName, const std::vector<uint8_t>& message)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!BecomeOtherUser())
            _exit(99);
        auto client = kestrin::NamedPipeClient::Open(pipeName);
        uint32_t written = 0;
        _exit(client && client->Write(message.data(), static_cast<uint32_t>(message.size()),
                                      &written)
                  ? 0
                  : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal gives -1, the same as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}
