/*
 * Carries NTLM logon checks to winbind through libwbclient and bounds each check in time.
 * CWinbindDomain opens one library context per call: Ping reads the domain's names,
 * CanAuthenticate probes the privileged pipe with a logon that winbind refuses by itself, and
 * Authenticate has a domain controller judge the challenge and responses. CNtlmDomainCheck runs
 * those calls as shared Jobs on its worker threads. A caller queues a job under m_lock and waits
 * on m_ended until the job is done or the deadline passes, while the worker fills the job under
 * the same lock. Refresh caches the domain's names under m_namesLock for Serves, and
 * NtlmDomainVerify turns an authenticate message into a logon and the verdict into a SEC_E status.
 */
#include "KaService/DevLink/NtlmWinbind.h"

#include "KaService/DevLink/NtlmAuth.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_md5.h"

// The library's header declares its C functions without C linkage of its own.
extern "C" {
#include <wbclient.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

// The client asked for NTLMv1 with extended session security: its 24-byte NT response answers
// the first 8 bytes of MD5(server challenge, client challenge), the client challenge being the
// first 8 bytes of the LM response.
constexpr uint32_t kFlagExtendedSessionSecurity = 0x00080000;
constexpr size_t kV1ResponseLen = 24;

// Status codes with which a member's winbind says that no domain controller could be asked:
// the domain did not decide.
constexpr uint32_t kStatusNoLogonServers = 0xC000005E;
constexpr uint32_t kStatusIoTimeout = 0xC00000B5;
constexpr uint32_t kStatusNetlogonNotStarted = 0xC0000192;

// Copies one security-buffer field, chosen by its descriptor offset, into a vector; an unreadable
// field or a null data pointer gives an empty vector, which Authenticate then passes as null with
// length 0.
std::vector<uint8_t> Field(const uint8_t* msg, size_t len, size_t desc)
{
    const uint8_t* data = nullptr;
    size_t dataLen = 0;
    if (!NtlmGetField(msg, len, desc, &data, &dataLen) || data == nullptr)
        return {};
    return std::vector<uint8_t>(data, data + dataLen);
}

// The challenge an NTLMv1 response with extended session security answers.
void SessionNonceChallenge(const uint8_t serverChallenge[8], const std::vector<uint8_t>& lm,
                           uint8_t out[8])
{
    // Reads exactly 8 bytes of lm; the only caller first checks that lm holds 24.
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    qrv_md5_update(&ctx, serverChallenge, 8);
    qrv_md5_update(&ctx, lm.data(), 8);
    uint8_t digest[16];
    qrv_md5_final(&ctx, digest);
    // Only the first 8 of the 16 digest bytes become the challenge that winbind checks the NT
    // response against.
    std::memcpy(out, digest, 8);
}

// Gives the library's status name with the code, as "NAME (0xc000005e)", or the bare code when the
// name is null or empty.
std::string StatusText(const wbcAuthErrorInfo* error)
{
    // 16 bytes hold "0x", eight hex digits and the terminator.
    char code[16];
    snprintf(code, sizeof code, "0x%08x", error->nt_status);
    std::string text = error->nt_string != nullptr ? error->nt_string : "";
    return text.empty() ? code : text + " (" + code + ")";
}

}  // namespace

// ---- winbind --------------------------------------------------------------------------------

bool CWinbindDomain::Ping(NtlmDomainNames* names)
{
    wbcContext* ctx = wbcCtxCreate();
    if (ctx == nullptr) {
        KA_LOG_ERROR("wbcCtxCreate failed\r\n");
        return false;
    }
    bool ok = false;
    struct wbcInterfaceDetails* details = nullptr;
    // Success needs the ping, the interface details and a non-empty NetBIOS domain name, so a
    // winbind serving no domain counts as not answering.
    if (wbcCtxPing(ctx) == WBC_ERR_SUCCESS &&
        wbcCtxInterfaceDetails(ctx, &details) == WBC_ERR_SUCCESS && details != nullptr &&
        details->netbios_domain != nullptr && details->netbios_domain[0] != '\0') {
        names->netbios = details->netbios_domain;
        names->dns = details->dns_domain != nullptr ? details->dns_domain : "";
        ok = true;
    }
    wbcFreeMemory(details);
    wbcCtxFree(ctx);
    return ok;
}

bool CWinbindDomain::CanAuthenticate(std::string* why, std::string* advice)
{
    wbcContext* ctx = wbcCtxCreate();
    if (ctx == nullptr) {
        *why = "wbcCtxCreate failed";
        return false;
    }
    // winbind's own host name as the domain: a controller's winbind knows no domain of that
    // name and refuses at once, a member's takes it for its local accounts; neither asks a
    // domain controller, and the account does not exist.
    std::string host;
    // When the details cannot be read, host stays empty and the probe goes out with an empty
    // domain name.
    struct wbcInterfaceDetails* details = nullptr;
    if (wbcCtxInterfaceDetails(ctx, &details) == WBC_ERR_SUCCESS && details != nullptr &&
        details->netbios_name != nullptr)
        host = details->netbios_name;
    wbcFreeMemory(details);
    wbcAuthUserParams params{};
    params.account_name = "kestrin-pipe-check";
    params.domain_name = host.c_str();
    params.workstation_name = "";
    params.level = wbcAuthUserParams::WBC_AUTH_USER_LEVEL_RESPONSE;
    wbcAuthUserInfo* info = nullptr;
    wbcAuthErrorInfo* error = nullptr;
    const wbcErr rc = wbcCtxAuthenticateUserEx(ctx, &params, &info, &error);
    wbcFreeMemory(info);
    wbcFreeMemory(error);
    wbcCtxFree(ctx);
    // Any result other than not-available, a refusal or even a success, shows that the privileged
    // pipe answered this account.
    if (rc != WBC_ERR_WINBIND_NOT_AVAILABLE)
        return true;
    // The effective uid names the account; an unknown uid or a failed lookup leaves account empty,
    // and PipeClosed then names the uid alone.
    const uid_t uid = geteuid();
    std::string account;
    passwd pw{};
    passwd* found = nullptr;
    // The passwd entry's strings must fit these 1024 bytes; a longer entry makes the lookup fail
    // and leaves account empty.
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        account = found->pw_name;
    PipeClosed(account, uid, why, advice);
    return false;
}

// For account "agent" with uid 998 the advice reads "add the account agent (uid 998) to the group
// winbindd_priv ..."; with no name it reads "add the account (uid 998) ...".
void CWinbindDomain::PipeClosed(const std::string& account, uid_t uid, std::string* why, std::string* advice)
{
    *why = "its privileged pipe, which checks logons, is closed to the agent's account";
    *advice = "To have winbind check NTLM logons, add the account " +
              (account.empty() ? std::string() : account + " ") + "(uid " + std::to_string(uid) +
              ") to the group " + NTLM_WINBIND_PRIV_GROUP +
              " (of winbind's privileged pipe folder) and restart the agent";
}

NtlmDomainAnswer CWinbindDomain::Authenticate(const NtlmDomainLogon& logon)
{
    // The answer starts as kUnavailable with no reason, so an early return or an unexpected
    // library error counts as undecided, never as refused.
    NtlmDomainAnswer answer;
    wbcContext* ctx = wbcCtxCreate();
    if (ctx == nullptr) {
        answer.reason = "wbcCtxCreate failed";
        return answer;
    }
    // The library takes the responses through non-const pointers but only reads them.
    std::vector<uint8_t> nt = logon.nt, lm = logon.lm;
    wbcAuthUserParams params{};
    params.account_name = logon.user.c_str();
    params.domain_name = logon.domain.c_str();
    params.workstation_name = logon.workstation.c_str();
    params.level = wbcAuthUserParams::WBC_AUTH_USER_LEVEL_RESPONSE;
    // When NtlmDomainVerify saw NTLMv1 with extended session security, this is already the
    // MD5-derived challenge rather than the server's.
    std::memcpy(params.password.response.challenge, logon.challenge, 8);
    params.password.response.nt_length = static_cast<uint32_t>(nt.size());
    params.password.response.nt_data = nt.empty() ? nullptr : nt.data();
    params.password.response.lm_length = static_cast<uint32_t>(lm.size());
    params.password.response.lm_data = lm.empty() ? nullptr : lm.data();

    wbcAuthUserInfo* info = nullptr;
    wbcAuthErrorInfo* error = nullptr;
    wbcErr rc = wbcCtxAuthenticateUserEx(ctx, &params, &info, &error);
    if (rc == WBC_ERR_SUCCESS) {
        answer.verdict = NtlmDomainVerdict::kAccepted;
        // The reason becomes "DOMAIN\account" as the controller named it; without an account name
        // it stays empty.
        if (info != nullptr && info->account_name != nullptr)
            answer.reason = std::string(info->domain_name ? info->domain_name : "") + "\\" +
                            info->account_name;
    } else if (rc == WBC_ERR_AUTH_ERROR && error != nullptr) {
        const uint32_t status = error->nt_status;
        const bool undecided = status == kStatusNoLogonServers || status == kStatusIoTimeout ||
                               status == kStatusNetlogonNotStarted;
        // Any status other than the three that say no controller was asked is a refusal.
        answer.verdict = undecided ? NtlmDomainVerdict::kUnavailable : NtlmDomainVerdict::kRefused;
        answer.reason = StatusText(error);
    } else {
        // Other library errors keep kUnavailable and the library's error text.
        answer.reason = std::string("wbcAuthenticateUserEx: ") + wbcErrorString(rc);
    }
    wbcFreeMemory(info);
    wbcFreeMemory(error);
    wbcCtxFree(ctx);
    return answer;
}

// ---- bounded calls --------------------------------------------------------------------------

struct CNtlmDomainCheck::Job {
    // A ping runs Ping and then CanAuthenticate and fills names, answered, refusal and advice; any
    // other job runs Authenticate and fills answer.
    bool ping = false;
    NtlmDomainLogon logon;
    // Written by the thread that runs the job, read by its caller once done is set.
    NtlmDomainAnswer answer;
    NtlmDomainNames names;
    bool answered = false;
    std::string refusal;  // a ping: the domain answered but refuses this account's logon checks
    std::string advice;   // and what would mend that, when known
    // Set last, under m_lock; Run's wait checks this, and the caller reads the other fields only
    // after seeing it true.
    bool done = false;
};

CNtlmDomainCheck::CNtlmDomainCheck(std::unique_ptr<INtlmDomain> domain, uint32_t waitMs,
                                   size_t threads)
    : m_domain(std::move(domain)), m_waitMs(waitMs)
{
    for (size_t i = 0; i < threads; ++i) {
        std::unique_ptr<kestrin::Thread> t = kestrin::Thread::Start([this] { Worker(); });
        // A thread that cannot start is logged and skipped, so the check may hold fewer threads
        // than asked, or none, and then Run fails every call at once.
        if (!t) {
            KA_LOG_ERROR("Cannot start a winbind thread\r\n");
            continue;
        }
        m_threads.push_back(std::move(t));
    }
}

CNtlmDomainCheck::~CNtlmDomainCheck()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Setting m_stop under the lock keeps a worker between its predicate check and its wait
        // from missing the wakeup.
        m_stop = true;
    }
    m_queued.notify_all();
    for (auto& t : m_threads) {
        // A thread in a winbind call is interrupted out of its wait for the reply (the library
        // gives up on a failed poll); the signal may come before the call blocks, so it is
        // repeated until the thread ends.
        uint32_t waited = 0;
        for (;;) {
            t->Interrupt();
            if (t->Join(200) == kestrin::WAIT_OBJECT_0)
                break;
            waited += 200;
            // The join polls in 200 ms steps and logs every 25th step, at 5 s, 10 s and so on.
            if (waited % 5000 == 0)
                KA_LOG_WARN("A winbind call has not ended after %u s; still waiting\r\n",
                            waited / 1000);
        }
    }
}

void CNtlmDomainCheck::Worker()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_queued.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // A stopping worker returns even with jobs still queued; their callers wait out their
            // deadlines.
            if (m_stop)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Results are gathered in locals and the domain is called without m_lock, so a hung call
        // blocks neither callers nor other workers.
        NtlmDomainAnswer answer;
        NtlmDomainNames names;
        bool answered = false;
        std::string refusal, advice;
        if (job->ping) {
            answered = m_domain->Ping(&names);
            // A refusal given with an empty text still gets one, so an empty refusal always means
            // the account may use the domain.
            if (answered && !m_domain->CanAuthenticate(&refusal, &advice) && refusal.empty())
                refusal = "it does not check logons for this account";
        } else {
            answer = m_domain->Authenticate(job->logon);
        }
        {
            // When the caller has given up, the shared_ptr keeps the job alive and the answer is
            // dropped with it.
            std::lock_guard<std::mutex> lock(m_lock);
            job->answer = std::move(answer);
            job->names = std::move(names);
            job->answered = answered;
            job->refusal = std::move(refusal);
            job->advice = std::move(advice);
            job->done = true;
        }
        // Several callers may wait on m_ended for different jobs, so all are woken and each checks
        // its own done.
        m_ended.notify_all();
    }
}

CNtlmDomainCheck::Deadline CNtlmDomainCheck::NewDeadline() const
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitMs);
}

bool CNtlmDomainCheck::Run(const std::shared_ptr<Job>& job, Deadline deadline)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Nothing is queued when the check stops, has no threads, or the deadline has passed, for
    // example when a refresh used up a logon's shared wait.
    if (m_stop || m_threads.empty() || std::chrono::steady_clock::now() >= deadline)
        return false;
    m_queue.push_back(job);
    m_queued.notify_one();
    // wait_until returns the predicate, so a job that ends right at the deadline still counts as
    // done.
    if (m_ended.wait_until(lock, deadline, [&job] { return job->done; }))
        return true;
    // Not taken yet: off the queue. Running: its thread drops the answer with the job.
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (*it == job) {
            m_queue.erase(it);
            break;
        }
    }
    return false;
}

bool CNtlmDomainCheck::Refresh()
{
    return Refresh(NewDeadline());
}

bool CNtlmDomainCheck::Refresh(Deadline deadline)
{
    {
        std::lock_guard<std::mutex> lock(m_namesLock);
        // The try is stamped before the ping, so Serves spaces its retries from each try's start,
        // failed ones included.
        m_lastTry = kestrin::GetTickCount64();
    }
    auto job = std::make_shared<Job>();
    job->ping = true;
    if (!Run(job, deadline) || !job->answered)
        return false;
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(m_namesLock);
        if (job->refusal.empty()) {
            // A clean answer caches the names and clears the remembered refusal, so a later
            // refusal is logged again.
            m_names = job->names;
            m_known = true;
            m_refusal.clear();
            return true;
        }
        // A reason is logged only when it differs from the last, so the same closed pipe on every
        // retry logs once.
        tell = job->refusal != m_refusal;
        m_refusal = job->refusal;
    }
    if (tell) {
        // The reason and the advice go on lines of their own, so that each fits a log line whole.
        KA_LOG_ERROR("winbind answers for domain %s, but %s; winbind counts as not answering until "
                     "that changes\r\n",
                     job->names.netbios.c_str(), job->refusal.c_str());
        if (!job->advice.empty())
            KA_LOG_ERROR("%s\r\n", job->advice.c_str());
    }
    return false;
}

bool CNtlmDomainCheck::Serves(const std::string& name, Deadline deadline)
{
    bool retry = false;
    {
        std::lock_guard<std::mutex> lock(m_namesLock);
        // Once known, the names are only compared, with no call to winbind.
        if (m_known)
            return NtlmSameName(name, m_names.netbios) ||
                   (!m_names.dns.empty() && NtlmSameName(name, m_names.dns));
        // With the last try at tick 100000, a call at 130000 returns false at once, and one at
        // 160000 asks again.
        retry = kestrin::GetTickCount64() - m_lastTry >= NTLM_DOMAIN_RETRY_MS;
    }
    if (!retry || !Refresh(deadline))
        return false;
    // This recurses at most once: a successful Refresh sets m_known, so the second call answers
    // from the cached names.
    return Serves(name, deadline);
}

NtlmDomainNames CNtlmDomainCheck::Names() const
{
    std::lock_guard<std::mutex> lock(m_namesLock);
    // Empty until the first refresh without a refusal.
    return m_names;
}

NtlmDomainAnswer CNtlmDomainCheck::Authenticate(const NtlmDomainLogon& logon, Deadline deadline)
{
    auto job = std::make_shared<Job>();
    job->logon = logon;
    if (!Run(job, deadline)) {
        NtlmDomainAnswer late;
        // The text names the check's configured wait, not the time that was left before the
        // deadline.
        late.reason = "winbind did not answer within " + std::to_string(m_waitMs) + " ms";
        return late;
    }
    return job->answer;
}

// ---- the relay's use ------------------------------------------------------------------------

uint32_t NtlmDomainVerify(CNtlmDomainCheck& check, const uint8_t* msg, size_t len,
                          const uint8_t serverChallenge[8], const std::string& domain,
                          const std::string& user, const std::string& workstation,
                          CNtlmDomainCheck::Deadline deadline)
{
    NtlmDomainLogon logon;
    logon.domain = domain;
    logon.user = user;
    logon.workstation = workstation;
    logon.nt = Field(msg, len, NTLM_AUTH_NT_RESPONSE);
    logon.lm = Field(msg, len, NTLM_AUTH_LM_RESPONSE);
    std::memcpy(logon.challenge, serverChallenge, 8);
    // With the flag set and both responses 24 bytes, the challenge becomes the MD5 nonce; an
    // NTLMv2 response, being longer, keeps the server challenge.
    const uint32_t flags = NtlmReadU32(msg, len, NTLM_AUTH_FLAGS);
    if ((flags & kFlagExtendedSessionSecurity) != 0 && logon.nt.size() == kV1ResponseLen &&
        logon.lm.size() == kV1ResponseLen)
        SessionNonceChallenge(serverChallenge, logon.lm, logon.challenge);

    NtlmDomainAnswer answer = check.Authenticate(logon, deadline);
    switch (answer.verdict) {
    case NtlmDomainVerdict::kAccepted:
        KA_LOG_DEBUG("NTLM logon of %s\\%s accepted by the domain as %s\r\n", domain.c_str(),
                     user.c_str(), answer.reason.c_str());
        return SEC_E_OK;
    case NtlmDomainVerdict::kRefused:
        KA_LOG_INFO("NTLM logon of %s\\%s refused by the domain: %s\r\n", domain.c_str(),
                    user.c_str(), answer.reason.c_str());
        return SEC_E_LOGON_DENIED;
    // kUnavailable leaves the switch for the shared warning below.
    case NtlmDomainVerdict::kUnavailable:
        break;
    }
    KA_LOG_WARN("NTLM logon of %s\\%s not checked by the domain: %s\r\n", domain.c_str(),
                user.c_str(), answer.reason.c_str());
    return SEC_E_NO_AUTHENTICATING_AUTHORITY;
}
