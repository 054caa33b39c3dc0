#pragma once
// The domain behind the NTLM relay: winbind. On a Linux member of a Windows domain (or on a
// Samba domain controller) winbindd holds the link to the domain controllers, and libwbclient's
// wbcAuthenticateUserEx has a controller judge a user's NTLM answer to a challenge someone else
// made, as proxies and RADIUS servers on Linux use it. The relay keeps making its own
// challenges; for users of the domain winbind serves it hands the challenge with the client's
// NT and LM responses to winbind instead of checking them against the local user file.
//
// libwbclient's calls block (a silent winbindd is given minutes), so they run on the check's
// own threads and the connection thread that asked waits for at most the check's wait: a call
// that does not answer in time fails the request and leaves the connection free again. One
// logon's waits (a refresh of the domain's names, then the logon itself) share that one wait.
//
// winbind takes logon checks only over its privileged pipe, whose folder only root and the
// group that owns it may enter (root:winbindd_priv, mode 0750, on Debian); the ordinary pipe
// answers every account. So winbind counts as answering only when both pipes can be used.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrin {
class Thread;
}

// How long a connection thread waits for the domain's answers to one logon, all calls together.
// A connection's stop waits 2 x 1000 ms for its thread, so a relay waiting on winbind never
// holds a stop beyond that.
constexpr uint32_t NTLM_DOMAIN_WAIT_MS = 1500;
// The group that owns winbind's privileged pipe folder on Debian.
constexpr const char* NTLM_WINBIND_PRIV_GROUP = "winbindd_priv";
// Threads that carry the domain's calls; more calls than that wait their turn (within the wait).
constexpr size_t NTLM_DOMAIN_THREADS = 4;
// A domain that did not answer is asked for its names again at most this often.
constexpr uint32_t NTLM_DOMAIN_RETRY_MS = 60000;

enum class NtlmDomainVerdict { kAccepted, kRefused, kUnavailable };

// The domain's answer; reason is the domain's (or the library's) text for a refusal or an error,
// and the account the domain named for an accepted logon. Never a password or a hash.
struct NtlmDomainAnswer {
    NtlmDomainVerdict verdict = NtlmDomainVerdict::kUnavailable;
    std::string reason;
};

// One logon to judge: names as UTF-8, the challenge the client's responses answer.
struct NtlmDomainLogon {
    std::string domain, user, workstation;
    uint8_t challenge[8] = {};
    std::vector<uint8_t> nt, lm;
};

struct NtlmDomainNames {
    std::string netbios;  // e.g. "CORP"
    std::string dns;      // e.g. "corp.example"; may be empty
};

// A domain's blocking calls. Called from several threads at once.
class INtlmDomain {
public:
    virtual ~INtlmDomain() = default;
    // True when the domain answers, with the names of the domain it serves.
    virtual bool Ping(NtlmDomainNames* names) = 0;
    // True when this account may have the domain check logons; else false with the reason,
    // which says what the account lacks, in *why, and what to do about it (or nothing) in
    // *advice. Each is a log line's text of its own.
    virtual bool CanAuthenticate(std::string* /*why*/, std::string* /*advice*/) { return true; }
    virtual NtlmDomainAnswer Authenticate(const NtlmDomainLogon& logon) = 0;
};

// winbind through libwbclient, one library context per call (so one call that hangs holds no
// lock that the others need).
class CWinbindDomain : public INtlmDomain {
public:
    bool Ping(NtlmDomainNames* names) override;
    // Sends winbind, over its privileged pipe, a logon that it refuses by itself without asking
    // a domain controller (an account of a domain named after winbind's own host); any answer
    // shows that the pipe can be used, only "not available" shows that it cannot.
    bool CanAuthenticate(std::string* why, std::string* advice) override;
    NtlmDomainAnswer Authenticate(const NtlmDomainLogon& logon) override;

    // The reason and the advice when the privileged pipe is closed to the account (its name and
    // uid); short enough that each fits a log line whole with any account name of up to 64 bytes.
    static void PipeClosed(const std::string& account, uid_t uid, std::string* why, std::string* advice);
};

// A domain's calls bounded in time: each runs on one of the check's threads while its caller
// waits at most waitMs. A call that outlasts the wait is left to its thread, which drops its
// answer; the caller gets kUnavailable. Safe to use from every connection thread at once.
class CNtlmDomainCheck {
public:
    explicit CNtlmDomainCheck(std::unique_ptr<INtlmDomain> domain,
                              uint32_t waitMs = NTLM_DOMAIN_WAIT_MS,
                              size_t threads = NTLM_DOMAIN_THREADS);
    // Stops the threads: each blocked call is interrupted and every thread joined (a join that
    // takes long is logged and goes on).
    ~CNtlmDomainCheck();
    CNtlmDomainCheck(const CNtlmDomainCheck&) = delete;
    CNtlmDomainCheck& operator=(const CNtlmDomainCheck&) = delete;

    using Deadline = std::chrono::steady_clock::time_point;
    // The end of one logon's waits when they begin now.
    Deadline NewDeadline() const;

    // Asks the domain for its names and whether this account may have it check logons; true
    // when both answered by the deadline (by default the check's wait from now). A domain that
    // answers but refuses the account is logged (once until that changes) and counts as not
    // answering.
    bool Refresh();
    bool Refresh(Deadline deadline);
    // True when name (a domain name from an authenticate message) is the NetBIOS or DNS name of
    // the domain, case ignored (NtlmSameName). While the names are unknown they are asked for
    // again, at most once per NTLM_DOMAIN_RETRY_MS, within the deadline.
    bool Serves(const std::string& name, Deadline deadline);
    NtlmDomainNames Names() const;
    // The domain's verdict on a logon, waited for until the deadline.
    NtlmDomainAnswer Authenticate(const NtlmDomainLogon& logon, Deadline deadline);

private:
    struct Job;
    // Queues the job and waits for it up to the deadline; false when it did not end in time
    // (it is then taken off the queue or, when it already runs, its answer is dropped). A
    // deadline already past queues nothing.
    bool Run(const std::shared_ptr<Job>& job, Deadline deadline);
    void Worker();

    std::unique_ptr<INtlmDomain> m_domain;
    const uint32_t m_waitMs;
    std::vector<std::unique_ptr<kestrin::Thread>> m_threads;

    // Guards m_queue, m_stop and every job's state; taken alone, never across a domain call.
    std::mutex m_lock;
    std::condition_variable m_queued;  // a job was queued or the check stops
    std::condition_variable m_ended;   // a job ended
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_stop = false;

    // Guards m_names, m_known and m_lastTry; taken alone.
    mutable std::mutex m_namesLock;
    NtlmDomainNames m_names;
    bool m_known = false;
    uint64_t m_lastTry = 0;
    std::string m_refusal;  // why the domain last refused this account, logged once
};

// Judges an NTLM authenticate message through the domain: the names, responses and flags are
// read from msg, serverChallenge is the challenge the relay sent. SEC_E_OK when the domain
// accepted the logon, SEC_E_LOGON_DENIED when it refused it (its reason logged), and
// SEC_E_NO_AUTHENTICATING_AUTHORITY when it did not answer by the deadline (logged). domain
// and user are the message's names as UTF-8.
uint32_t NtlmDomainVerify(CNtlmDomainCheck& check, const uint8_t* msg, size_t len,
                          const uint8_t serverChallenge[8], const std::string& domain,
                          const std::string& user, const std::string& workstation,
                          CNtlmDomainCheck::Deadline deadline);
