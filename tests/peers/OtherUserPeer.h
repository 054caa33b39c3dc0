#pragma once
// A peer of another user for tests of the pipes' user checks. The calling test must run as
// root (it changes the child's user); each helper forks one child process.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uid_t kOtherUserUid = 65534;

// Opens the folders from the install folder down to the pipe folder, and the given socket
// files, to every user, so that only the peer check of the pipes stands in the way.
bool OpenPipesToOtherUsers(const std::vector<std::string>& sockets);

// A child that listens, as the other user, on a bare socket at path until StopChild. Its pid,
// or -1 when it could not listen.
pid_t ListenAsOtherUser(const std::string& path);

// A child that writes, as the other user, one message to the named pipe. Its exit status:
// 0 written, 1 the pipe could not be opened or written, 99 the user could not be changed.
int WriteAsOtherUser(const std::string& pipeName, const std::vector<uint8_t>& message);

void StopChild(pid_t pid);
