#pragma once
// Listing the open SMB sessions of a server (NetSessionEnum at information level 10 in place).
//
// The file-backed list reads <system>/netapi/sessions/<server>, one session a line:
//   <client name>\t<user name>\t<active seconds>\t<idle seconds>
// (an empty user name is a null session). Other lines script the answer:
//   error=<n>          every call fails with the Windows error n
//   null-buffer=<n>    every call succeeds with no buffer but an entry count of n
// Sessions are served kNetSessionsPerCall a call; while more follow the call returns
// ERROR_MORE_DATA (234) and the resume handle says where the next call goes on. The file is read
// once per enumeration (the call with resume handle 0); the calls that follow serve that list,
// so a pass costs one read whatever the number of sessions. A missing file is a server without
// sessions.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin {

constexpr uint32_t NERR_Success = 0;
constexpr uint32_t kNetSessionsPerCall = 3;

struct SessionInfo10 {
    std::string clientName;  // UTF-8; "\\" and an address, or a host name
    std::string userName;    // UTF-8; empty for a null session
    uint32_t activeTime = 0;  // seconds
    uint32_t idleTime = 0;    // seconds
};

struct SessionBuffer {
    bool present = false;                 // whether a buffer came back
    std::vector<SessionInfo10> entries;   // the buffer's entries
    uint32_t entriesRead = 0;             // the count the call reported
};

class INetSessions {
public:
    virtual ~INetSessions() = default;
    // One call for all clients and users of the server: NERR_Success, ERROR_MORE_DATA, or a
    // Windows error. resumeHandle is 0 on the first call of an enumeration.
    virtual uint32_t NetSessionEnum(const std::string& server, SessionBuffer& out, uint32_t& resumeHandle) = 0;
};

class CFileNetSessions : public INetSessions {
public:
    uint32_t NetSessionEnum(const std::string& server, SessionBuffer& out, uint32_t& resumeHandle) override;

private:
    // The list of one enumeration in progress and the next session to serve.
    struct Enumeration {
        std::vector<SessionInfo10> sessions;
        size_t next = 0;
    };
    // Enumerations abandoned part-way (a pass that was stopped) are dropped oldest first.
    static constexpr size_t kMaxOpen = 64;

    std::mutex m_lock;  // guards m_open and m_nextHandle; taken alone
    std::map<uint32_t, Enumeration> m_open;  // by resume handle
    uint32_t m_nextHandle = 0;
};

// The list the programs use: the file-backed one unless a test installed another.
INetSessions& GetNetSessions();
// Installs a list (not owned); null restores the file-backed one.
void SetNetSessions(INetSessions* sessions);

}  // namespace kestrin
