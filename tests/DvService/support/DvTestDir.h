#pragma once
// A temporary install folder with its own system folder for one test of the device-management
// service: KESTRIN_INSTALL_DIR and KESTRIN_SYSTEM_DIR point at them while the object lives, the
// shared Log registry key exists, the service's log file names are in effect, and the install
// folder holds the test server certificate ("ca-cert.pem") with the test CA in the trust folder,
// and the AirWatch client's URL file as installed ("MdmApiUrlConfig.xml").
// The sample configuration's gateway and event ports are 0 (free ports).
#include <cstdint>
#include <string>
#include <vector>

class DvTestDir {
public:
    DvTestDir();
    ~DvTestDir();
    DvTestDir(const DvTestDir&) = delete;
    DvTestDir& operator=(const DvTestDir&) = delete;

    const std::string& Path() const { return m_path; }  // ends in "/"
    std::string File(const std::string& name) const { return m_path + name; }
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    std::string Log() const { return Read("DvDebug.log"); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    // A configuration with the MDM section (the passwords given in protected form when not
    // empty) and, with `withMdm` false, without it.
    static std::string SampleConfig(const std::string& apiPassword = "", const std::string& evtPassword = "",
                                    bool withMdm = true, const std::string& vendor = "AirWatch",
                                    const std::string& serverAddress = "mdm.example.com");

private:
    std::string m_path;
};

class CDvGwLink;

// A gateway link listening on a free loopback port, held by g_pDvGwLink (the stop event and the
// connection semaphore are made for the process when missing); null when it did not start.
CDvGwLink* StartTestGwLink();
// Stops and frees the link; g_pDvGwLink and link become null.
void StopTestGwLink(CDvGwLink*& link);

// Waits (polling, at most timeoutMs) until pred holds; its last value.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 30000);

// Runs the built DvService program with the arguments in the current environment; its exit
// status (or -1000 when it did not end within the time) and what it wrote to standard error.
int RunDvService(const std::vector<std::string>& args, std::string* errText = nullptr, int timeoutMs = 60000);
// Starts it without waiting; its process id.
int StartDvService(const std::vector<std::string>& args);
// Waits for a started process; its exit status, or -1000 after the time (the process is then
// killed).
int WaitDvService(int pid, int timeoutMs = 60000);
// Writes the configuration into the install folder, starts "DvService -d" there and waits until
// its start shows in a new log (the service thread's first line, logged from level Info up); its
// process id, or -1 when it did not start in time (it is then killed).
int StartDvConsole(const DvTestDir& dir, const std::string& config, int timeoutMs = 60000);
// Ctrl-C to a program run in the console; its exit status as WaitDvService gives it.
int InterruptDvService(int pid, int timeoutMs = 60000);

#include "common/platform/Sync.h"

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs)
{
    for (uint64_t end = kestrin::GetTickCount64() + static_cast<uint64_t>(timeoutMs); kestrin::GetTickCount64() < end;
         kestrin::Sleep(10))
        if (pred())
            return true;
    return pred();
}
