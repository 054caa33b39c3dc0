#include "common/platform/NetSessions.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrin {

namespace {

constexpr uint32_t ERROR_BAD_NETPATH = 53;

// A server name or address becomes a file name: only the characters of host names and
// addresses pass, nothing that could leave the folder.
bool IsServerName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != ':')
            return false;
    return true;
}

uint32_t ParseNumber(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

CFileNetSessions g_fileSessions;
std::atomic<INetSessions*> g_sessions{nullptr};

}  // namespace

uint32_t CFileNetSessions::NetSessionEnum(const std::string& server, SessionBuffer& out, uint32_t& resumeHandle)
{
    out = SessionBuffer{};
    std::string name = server;
    while (!name.empty() && name.front() == '\\')
        name.erase(0, 1);
    if (!IsServerName(name))
        return ERROR_BAD_NETPATH;
    std::ifstream in(GetSystemDir() + "netapi/sessions/" + name);
    std::vector<SessionInfo10> all;
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("error=", 0) == 0) {
            uint32_t err = ParseNumber(line.substr(6));
            return err != 0 ? err : ERROR_BAD_NETPATH;
        }
        if (line.rfind("null-buffer=", 0) == 0) {
            out.entriesRead = ParseNumber(line.substr(12));
            return NERR_Success;
        }
        if (line.empty())
            continue;
        std::istringstream fields(line);
        SessionInfo10 s;
        std::string active, idle;
        std::getline(fields, s.clientName, '\t');
        std::getline(fields, s.userName, '\t');
        std::getline(fields, active, '\t');
        std::getline(fields, idle, '\t');
        s.activeTime = ParseNumber(active);
        s.idleTime = ParseNumber(idle);
        all.push_back(std::move(s));
    }
    if (resumeHandle >= all.size()) {
        resumeHandle = 0;
        return NERR_Success;
    }
    out.present = true;
    size_t end = std::min<size_t>(all.size(), size_t{resumeHandle} + kNetSessionsPerCall);
    out.entries.assign(all.begin() + resumeHandle, all.begin() + static_cast<std::ptrdiff_t>(end));
    out.entriesRead = static_cast<uint32_t>(out.entries.size());
    if (end < all.size()) {
        resumeHandle = static_cast<uint32_t>(end);
        return ERROR_MORE_DATA;
    }
    resumeHandle = 0;
    return NERR_Success;
}

INetSessions& GetNetSessions()
{
    INetSessions* sessions = g_sessions.load();
    return sessions ? *sessions : g_fileSessions;
}

void SetNetSessions(INetSessions* sessions)
{
    g_sessions.store(sessions);
}

}  // namespace kestrin
