#pragma once
// What the test peers that run real servers (slapd, Samba) share: child processes started with
// their output in a log file and stopped by their process id, and small file helpers.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::test {

// Starts args[0] (a full path) with its output going to logPath; the process id or -1. The
// program gets SIGTERM when the thread that started it ends, so a test that dies leaves no
// server behind.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath);
// Waits up to seconds for the child to end; true when it ended (its status in *status).
bool WaitExit(pid_t pid, int seconds, int* status);
// Runs a tool to its end; true when it exited with 0.
bool RunTool(const std::vector<std::string>& args, const std::string& logPath);
// Checks ready() every 50 ms for up to seconds while the child runs: true once it holds; false
// when the time ran out or the child ended (pid is then -1).
bool WaitUntilReady(pid_t& pid, int seconds, const std::function<bool()>& ready);
// True when a TCP connection to 127.0.0.1:port is accepted now.
bool LoopbackAccepts(uint16_t port);
// Stops a child by its id: SIGTERM, then SIGKILL when it has not ended within seconds.
void StopChild(pid_t pid, int seconds);

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadFile(const std::string& path);

}  // namespace kestrin::test
