#pragma once
// Samba's own NTLMSSP acceptor as the judge of a client's NTLM answers: `ntlm_auth
// --helper-protocol=squid-2.5-ntlmssp` (the helper that web proxies run), one process per NTLM
// exchange, configured with a Samba domain controller's smb.conf so that it makes the domain's
// challenges and has winbind check the answers. It checks what a real server checks (the
// NTLMv2 proof, the message integrity code, the account's state), so a client's arithmetic is
// judged by code that is not the project's.
//
// Helper lines: "YR <negotiate>" is answered "TT <challenge>"; "KK <authenticate>" is answered
// "AF <user>" (accepted), "NA <reason>" (refused) or "BH <reason>" (broken), all Base64.
#include "KaService/DevLink/NtlmAuth.h"
#include "tests/peers/SambaDc.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::test {

// What the helpers answered to authenticate messages, for the test's report ("AF ...",
// "NA ...", "BH ..."). Shared by the acceptors of one test.
class NtlmAuthTranscript {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// One exchange's acceptor: the helper process is started with the first step and stopped (by
// its process id) when the acceptor ends.
class SambaNtlmAcceptor : public INtlmContext {
public:
    SambaNtlmAcceptor(const std::string& smbConf, std::shared_ptr<NtlmAuthTranscript> transcript);
    ~SambaNtlmAcceptor() override;
    SambaNtlmAcceptor(const SambaNtlmAcceptor&) = delete;
    SambaNtlmAcceptor& operator=(const SambaNtlmAcceptor&) = delete;

    // A negotiate message gives SEC_I_CONTINUE_NEEDED with the helper's challenge; an
    // authenticate message SEC_E_OK or SEC_E_LOGON_DENIED; anything else, or a helper that
    // cannot be run, SEC_E_INVALID_TOKEN.
    uint32_t Step(const uint8_t* in, size_t inLen, uint8_t* out, size_t outSize, size_t* outLen) override;

    // Empty when ntlm_auth can be run here.
    static std::string Unusable();
    // A factory of acceptors for FakeWinRm::SetAcceptor.
    static std::function<std::unique_ptr<INtlmContext>()> Factory(const std::string& smbConf,
                                                                  std::shared_ptr<NtlmAuthTranscript> transcript);

private:
    bool StartHelper();
    // Writes one request line and reads the helper's answer line (empty when it ended).
    std::string Ask(const std::string& line);

    std::string m_smbConf;
    std::shared_ptr<NtlmAuthTranscript> m_transcript;
    pid_t m_pid = -1;
    int m_toHelper = -1;
    int m_fromHelper = -1;
    std::string m_pending;  // bytes read past the last answer line
};

// A test domain controller with Samba's acceptor beside it, for the tests of one suite: Start in
// the suite's set-up, Stop in its tear-down; each test skips when Skip() says why, and fails when
// Dc() is null (Error() says why).
class SambaNtlmDomain {
public:
    void Start(const SambaDcOptions& options);
    void Stop() { m_dc.reset(); }
    const std::string& Skip() const { return m_skip; }
    const std::string& Error() const { return m_error; }
    SambaDc* Dc() const { return m_dc.get(); }

private:
    std::unique_ptr<SambaDc> m_dc;
    std::string m_skip;
    std::string m_error;
};

}  // namespace kestrin::test
