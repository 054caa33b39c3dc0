/*
 * Runs the DvService program from the build tree in an agent test's install folder and watches its
 * log there. The constructor takes two free ports and copies the source tree's URL file into the
 * folder, ConfigSection builds the XML section naming those ports, and Start launches the program
 * and polls until its log reports that it started. Stop, which the destructor also runs, ends the
 * process through StopProgram.
 */
#include "tests/KaController/support/MdmProcess.h"

#include "common/config/PasswordProtect.h"
#include "common/platform/Sync.h"

#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace kestrin::test {

namespace {
const char kProgram[] = KESTRIN_BINARY_DIR "/DvService/DvService";
const char kLog[] = "DvDebug.log";
}  // namespace

MdmProcess::MdmProcess(const AgentProcess& agent)
    : m_agent(agent), m_port(FreePort().port), m_eventPort(FreePort().port)
{
    // The AirWatch client's URL file, as installed.
    std::ifstream urls(std::string(KESTRIN_SOURCE_DIR) + "/DvService/MdmApiUrlConfig.xml", std::ios::binary);
    std::ostringstream text;
    text << urls.rdbuf();
    m_agent.Dir().Write("MdmApiUrlConfig.xml", text.str());
}

MdmProcess::~MdmProcess()
{
    Stop();
}

std::string MdmProcess::ConfigSection(const std::string& serverAddress, const std::string& apiUser,
                                      const std::string& apiPassword, const std::string& tenantCode) const
{
    std::string password = apiPassword;
    // An empty password stays empty, so the section then holds password="".
    if (!password.empty())
        EncryptPassword(password);
    // The values are inserted into the attribute text as given.
    return "<mdm-agent-config>\n<mdm vendor=\"AirWatch\" hipinterval=\"30\"/>\n"
           "<api username=\"" + apiUser + "\" password=\"" + password + "\" serveraddress=\"" + serverAddress +
           "\" tenantcode=\"" + tenantCode + "\"/>\n<eventnotification username=\"evt\" password=\"\" port=\"" +
           std::to_string(m_eventPort) + "\"/>\n<mdm-listening-port>" + std::to_string(m_port) +
           "</mdm-listening-port>\n</mdm-agent-config>\n";
}

bool MdmProcess::Start(int timeoutMs)
{
    m_pid = SpawnProgram(kProgram, {"-d"}, m_agent.Dir().File("dv-stderr.txt"), true);
    if (m_pid < 0)
        return false;
    // Polls every 20 ms; the default 20000 ms gives up to 1000 checks.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        // A program that has already exited fails at once instead of using up the timeout; it has
        // been reaped, so the pid is cleared.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        // A timeout of 0 checks the log once without waiting.
        if (Logged("DV Service started.", 1, 0))
            return true;
        Sleep(20);
    }
    return false;
}

bool MdmProcess::Logged(const std::string& text, size_t count, int timeoutMs) const
{
    return m_agent.LoggedIn(kLog, text, count, timeoutMs);
}

std::string MdmProcess::Why() const
{
    // Both files are read whatever Start returned, so the text also explains a failed start.
    return "--- DvDebug.log ---\n" + m_agent.Dir().Read(kLog) + "--- stderr ---\n" +
           m_agent.Dir().Read("dv-stderr.txt");
}

}  // namespace kestrin::test
