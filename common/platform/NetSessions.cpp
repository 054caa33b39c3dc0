/*
 * Parses a per-server text file into session records on the first call of an enumeration, then
 * hands them out kNetSessionsPerCall at a time. Whatever remains is parked in m_open under a fresh
 * resume handle, and a later call with that handle takes it out, serves the next slice and parks
 * it again only while sessions remain. GetNetSessions returns either this file-backed instance or
 * one installed through SetNetSessions.
 */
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

// The Windows error for a server name that fails IsServerName, and for an "error=" line whose
// number is 0.
constexpr uint32_t ERROR_BAD_NETPATH = 53;

// A server name or address becomes a file name: only the characters of host names and
// addresses pass, nothing that could leave the folder.
bool IsServerName(const std::string& name)
{
    // A leading "." is refused, so "." and ".." never name a file. ":" is let through for IPv6
    // addresses such as "fe80::1", while "a/b" fails at the "/".
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != ':')
            return false;
    return true;
}

uint32_t ParseNumber(const std::string& text)
{
    // strtoul stops at the first non-digit, so "5x" gives 5, and empty or non-numeric text gives
    // 0.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

CFileNetSessions g_fileSessions;
// Atomic, so a test may install a list while other threads read it, with no lock.
std::atomic<INetSessions*> g_sessions{nullptr};

}  // namespace

uint32_t CFileNetSessions::NetSessionEnum(const std::string& server, SessionBuffer& out, uint32_t& resumeHandle)
{
    // Reset first, so every early return leaves present false and no entries.
    out = SessionBuffer{};
    Enumeration current;
    // A continuing call ignores `server`. It removes the parked enumeration under the lock, so two
    // calls with one handle cannot both serve it. A handle that finished or was dropped gives
    // ERROR_INVALID_PARAMETER.
    if (resumeHandle != 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_open.find(resumeHandle);
        if (it == m_open.end())
            return ERROR_INVALID_PARAMETER;
        current = std::move(it->second);
        m_open.erase(it);
    } else {
        std::string name = server;
        // "\\\\srv01" and "srv01" name the same file.
        while (!name.empty() && name.front() == '\\')
            name.erase(0, 1);
        if (!IsServerName(name))
            return ERROR_BAD_NETPATH;
        std::ifstream in(GetSystemDir() + "netapi/sessions/" + name);
        std::string line;
        while (in && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Sessions read before this line are discarded.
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
            // Missing fields leave the names empty and the times 0.
            std::istringstream fields(line);
            SessionInfo10 s;
            std::string active, idle;
            std::getline(fields, s.clientName, '\t');
            std::getline(fields, s.userName, '\t');
            std::getline(fields, active, '\t');
            std::getline(fields, idle, '\t');
            s.activeTime = ParseNumber(active);
            s.idleTime = ParseNumber(idle);
            current.sessions.push_back(std::move(s));
        }
        // A missing or empty file ends here: success, present false, entriesRead 0.
        if (current.sessions.empty())
            return NERR_Success;
    }
    out.present = true;
    // With 7 sessions the calls serve indices 0–2 and 3–5, each returning ERROR_MORE_DATA, then 6,
    // returning NERR_Success.
    const size_t end = std::min(current.sessions.size(), current.next + kNetSessionsPerCall);
    for (size_t i = current.next; i < end; ++i)
        out.entries.push_back(std::move(current.sessions[i]));
    out.entriesRead = static_cast<uint32_t>(out.entries.size());
    current.next = end;
    resumeHandle = 0;
    if (end >= current.sessions.size())
        return NERR_Success;
    std::lock_guard<std::mutex> guard(m_lock);
    // The entry with the smallest handle is dropped; its caller's next call then gets
    // ERROR_INVALID_PARAMETER.
    if (m_open.size() >= kMaxOpen)
        m_open.erase(m_open.begin());
    // Skips 0, which means "start a new enumeration", and any handle still parked after the
    // counter wraps.
    do {
        resumeHandle = ++m_nextHandle;
    } while (resumeHandle == 0 || m_open.count(resumeHandle) != 0);
    m_open[resumeHandle] = std::move(current);
    return ERROR_MORE_DATA;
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
