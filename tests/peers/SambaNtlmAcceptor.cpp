/*
 * Runs Samba's ntlm_auth as a line helper behind each NTLM exchange. Step turns binary negotiate
 * and authenticate messages into Base64 request lines, and Ask writes one line and reads back one
 * answer line. Each answer is mapped to a status and logged in a transcript shared by the
 * acceptors. SambaNtlmDomain pairs the controller with these acceptors for one suite.
 */
#include "tests/peers/SambaNtlmAcceptor.h"

#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_base64.h"
#include "tests/peers/PeerTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrin::test {

namespace {

const char kNtlmAuth[] = "/usr/bin/ntlm_auth";
// A helper that has not answered in this long is taken as broken (winbind's own waits are
// shorter).
constexpr int kAnswerWaitMs = 30000;

}  // namespace

void SambaNtlmDomain::Start(const SambaDcOptions& options)
{
    // The assignment keeps the first reason found. The controller is started only when both it and
    // ntlm_auth can run here.
    if (!(m_skip = SambaDc::Unusable()).empty() || !(m_skip = SambaNtlmAcceptor::Unusable()).empty())
        return;
    m_dc = SambaDc::Start(options, &m_error);
    if (m_dc)
        printf("[ domain controller ] provision and users %ld ms, start %ld ms\n", m_dc->ProvisionMs(),
               m_dc->StartMs());
}

void NtlmAuthTranscript::Add(const std::string& line)
{
    // Adds and reads go under one lock, since several acceptors hold this transcript.
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(line);
}

std::vector<std::string> NtlmAuthTranscript::Lines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so the caller reads the lines without holding the lock.
    return m_lines;
}

SambaNtlmAcceptor::SambaNtlmAcceptor(const std::string& smbConf, std::shared_ptr<NtlmAuthTranscript> transcript)
    : m_smbConf(smbConf), m_transcript(std::move(transcript))
{
}

SambaNtlmAcceptor::~SambaNtlmAcceptor()
{
    if (m_toHelper >= 0)
        close(m_toHelper);  // the helper ends at the end of its input
    if (m_fromHelper >= 0)
        close(m_fromHelper);
    if (m_pid > 0)
        StopChild(m_pid, 5);
}

std::string SambaNtlmAcceptor::Unusable()
{
    if (access(kNtlmAuth, X_OK) != 0)
        return std::string(kNtlmAuth) + " is missing (Samba's winbind package brings it)";
    return std::string();
}

std::function<std::unique_ptr<INtlmContext>()> SambaNtlmAcceptor::Factory(
    const std::string& smbConf, std::shared_ptr<NtlmAuthTranscript> transcript)
{
    // Each call makes a fresh acceptor, so every exchange gets its own helper while all of them
    // share the transcript.
    return [smbConf, transcript]() -> std::unique_ptr<INtlmContext> {
        return std::make_unique<SambaNtlmAcceptor>(smbConf, transcript);
    };
}

bool SambaNtlmAcceptor::StartHelper()
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    // The argument is built before fork, so the child only calls dup2, open and exec.
    const std::string conf = "--configfile=" + m_smbConf;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // dup2 clears close-on-exec on descriptors 0 and 1, so the helper keeps only these two
        // pipe ends; the others close at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, 2);
        execl(kNtlmAuth, kNtlmAuth, "--helper-protocol=squid-2.5-ntlmssp", conf.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops the child's ends, so the helper's exit shows as end of file on
    // m_fromHelper.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    m_pid = pid;
    m_toHelper = in[1];
    m_fromHelper = out[0];
    return true;
}

std::string SambaNtlmAcceptor::Ask(const std::string& line)
{
    const std::string request = line + "\n";
    for (size_t done = 0; done < request.size();) {
        ssize_t n = write(m_toHelper, request.data() + done, request.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        done += static_cast<size_t>(n);
    }
    for (;;) {
        // Answers are taken one line at a time, and bytes after the newline are kept. If a read
        // brings "TT x\nAF y\n", this call returns "TT x" and the next one finds "AF y" without
        // reading.
        const size_t eol = m_pending.find('\n');
        if (eol != std::string::npos) {
            std::string answer = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return answer;
        }
        pollfd p{m_fromHelper, POLLIN, 0};
        // A timeout, a poll error or the end of input gives an empty answer.
        if (poll(&p, 1, kAnswerWaitMs) <= 0)
            return std::string();
        char buf[4096];
        ssize_t n = read(m_fromHelper, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

uint32_t SambaNtlmAcceptor::Step(const uint8_t* in, size_t inLen, uint8_t* out, size_t outSize, size_t* outLen)
{
    *outLen = 0;
    const uint32_t type = NtlmMessageType(in, inLen);
    if (type != NTLM_NEGOTIATE && type != NTLM_AUTHENTICATE)
        return SEC_E_INVALID_TOKEN;
    // Only a negotiate starts the helper. An authenticate that arrives first has no challenge from
    // this helper to answer, so it is refused.
    if (m_pid < 0 && (type != NTLM_NEGOTIATE || !StartHelper()))
        return SEC_E_INVALID_TOKEN;
    const std::string token = qrv_base64_encode_string(in, inLen);
    const std::string answer = Ask((type == NTLM_NEGOTIATE ? "YR " : "KK ") + token);
    if (type == NTLM_NEGOTIATE) {
        std::vector<uint8_t> challenge;
        // An empty answer fails the prefix check. A challenge that does not fit the caller's
        // buffer is refused rather than cut.
        if (answer.compare(0, 3, "TT ") != 0 || !qrv_base64_decode_string(answer.substr(3), challenge) ||
            challenge.size() > outSize)
            return SEC_E_INVALID_TOKEN;
        std::memcpy(out, challenge.data(), challenge.size());
        *outLen = challenge.size();
        return SEC_I_CONTINUE_NEEDED;
    }
    if (m_transcript)
        m_transcript->Add(answer.empty() ? std::string("(no answer)") : answer);
    if (answer.compare(0, 2, "AF") == 0)
        return SEC_E_OK;
    // BH and an empty answer both end as SEC_E_INVALID_TOKEN; only NA counts as a refused logon.
    return answer.compare(0, 2, "NA") == 0 ? SEC_E_LOGON_DENIED : SEC_E_INVALID_TOKEN;
}

}  // namespace kestrin::test
