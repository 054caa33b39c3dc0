/*
 * Runs the service side of the credential link: one thread waits on the debug-level and
 * user-change events, the served configuration pipe and an optional stop event, and reacts to
 * whichever signals. RefreshRecord rebuilds configuration records from the shared general
 * settings, and a KaCredMsg sends them. GetCredConfigPassword supplies the decrypted password just
 * before each send, and it is wiped right after. HandleMessage parses what arrives on the pipe: it
 * answers configuration requests, and it checks filter pushes and copies them into the shared
 * filter pair under its lock. Two pending counters drive the retries on each 5-second timeout.
 */
#include "KaService/Credentials/KaCredThread.h"

#include "KaService/Credentials/BloomFilter.h"
#include "KaService/Credentials/KaCredMsg.h"
#include "common/config/ConfigGeneral.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/LastError.h"
#include "common/platform/NamedPipe.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using kestrin::GetLastError;
using kestrin::NamedPipeServer;
using kestrin::FormatErrorMessage;

namespace {

// Upper bound of each wait in the loop; on a timeout the thread retries whatever is still pending,
// so a missing config or filter is asked for again about every 5 seconds.
constexpr uint32_t kWaitMs = 5000;

// Overwrites the bytes with OPENSSL_cleanse before clearing, since clear alone would leave the
// plaintext in the string's buffer; an empty string skips the cleanse.
void Wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Drops the connection and listens again.
void ResetPipe(NamedPipeServer& pipe)
{
    pipe.Disconnect();
    // A failed Listen is only logged inside ConnectConfigPipe; the thread keeps waiting on the
    // pipe regardless.
    ConnectConfigPipe(pipe);
}

// Copies the current debug level, user name, cacheable DN and the interval KaCredInterval parses
// from m_strRodcInterval into the outgoing record, and sets its flag to 1. The password is fetched
// only when withPassword is set, so the startup record built in KaCredThread carries none.
void RefreshRecord(const KaCredContext& ctx, KaCredConfig& rec, bool withPassword)
{
    rec.m_debugLevel = g_debugLevel.load();
    rec.m_userName = ctx.m_general->m_strUserName;
    rec.m_cacheableDn = ctx.m_general->m_strCacheableDn;
    rec.m_flag = 1;
    rec.m_interval = KaCredInterval(ctx.m_general->m_strRodcInterval);
    if (withPassword)
        GetCredConfigPassword(*ctx.m_general, rec.m_password);
}

// A push parsed into msg.m_bloom: compares it with the service's pair and replaces that pair
// when it differs, both versions together under the lock.
void TakePush(const KaCredContext& ctx, KaCredMsg& msg)
{
    BloomFilter& pushed = msg.m_bloom;
    std::lock_guard<kestrin::CriticalSection> lock(*ctx.m_bloomLock);
    char oldHex[33], newHex[33];
    // Only the version-2 digests are compared, each rendered as 32 hex digits plus a terminator. A
    // match means the push is logged and dropped, so a difference in version 1 alone never
    // replaces the pair.
    qrv_bin16_to_hex(ctx.m_bloomFilter->Md5Digest(BloomFilter::kVersion2), oldHex);
    qrv_bin16_to_hex(pushed.Md5Digest(BloomFilter::kVersion2), newHex);
    if (std::strcmp(oldHex, newHex) == 0) {
        KA_LOG_INFO("Received BF Push. Same as current one. %s\r\n", newHex);
        return;
    }
    KA_LOG_INFO("Received BF Push. Different from current one.\r\n");
    KA_LOG_INFO("%s->%s \r\n", oldHex, newHex);
    const std::string oldText = ctx.m_bloomFilter->Describe();
    const std::string newText = pushed.Describe();
    KA_LOG_INFO("%s->%s \r\n", oldText.c_str(), newText.c_str());
    // CopyFrom recreates the service's pair with the bit count CommonBitCount reports for the
    // push; on failure the log states that the service's filters are left empty.
    if (!ctx.m_bloomFilter->CopyFrom(pushed, pushed.CommonBitCount()))
        KA_LOG_ERROR("Out of memory for the pushed BF; filters are empty.\r\n");
}

// The versions of a pushed pair must have one size, since the service's pair is recreated
// with one bit count for both.
bool PushSizesAgree(const BloomFilter& pair)
{
    const BloomBitArray* v1 = pair.Array(BloomFilter::kVersion1);
    const BloomBitArray* v2 = pair.Array(BloomFilter::kVersion2);
    // A pair missing either version passes, for example a push carrying only version 2; two
    // present versions of 1024 and 2048 bits fail.
    return !v1 || !v2 || v1->m_bitCount == v2->m_bitCount;
}

// Reads one message from the connected client and dispatches on its type. fetchPending is cleared
// only by an accepted push, which ends the fetch requests sent on timeouts.
void HandleMessage(const KaCredContext& ctx, NamedPipeServer& pipe, KaCredMsg& msg,
                   KaCredConfig& rec, uint32_t& fetchPending)
{
    KA_LOG_DEBUG("Parsing message...\r\n");
    const int result = msg.Read(pipe);
    if (result != 0) {
        KA_LOG_ERROR("%s\r\n", CredMsgResultText(result));
        // The one-second pause before relistening keeps a client that sends one bad message after
        // another from driving the loop at full speed.
        kestrin::Sleep(1000);
        // The rest of that message cannot be trusted: drop the client and listen again.
        ResetPipe(pipe);
        return;
    }
    switch (msg.m_type) {
    case KA_CRED_MSG_CONFIG_REQUEST: {
        KA_LOG_DEBUG("Received cred request.\r\n");
        // The client is dropped before replying because SendConfig takes no pipe and sends the
        // configuration on its own.
        ResetPipe(pipe);
        KA_LOG_DEBUG("Sending config...\r\n");
        // The password is decrypted only for this send and wiped by WipePassword right after,
        // whether or not the send succeeded.
        GetCredConfigPassword(*ctx.m_general, rec.m_password);
        if (!msg.SendConfig(rec)) {
            const uint32_t err = GetLastError();
            KA_LOG_ERROR("Error sending cfg in response to cred service cfg request. %d (%s)\r\n",
                         static_cast<int>(err), FormatErrorMessage(err).c_str());
        } else {
            KA_LOG_INFO("Sent config to KaCredService\r\n");
        }
        rec.WipePassword();
        break;
    }
    case KA_CRED_MSG_BF_PUSH: {
        KA_LOG_DEBUG("Receiving BF...\r\n");
        uint32_t size = 0;
        const uint8_t* payload = msg.Payload(size);
        // Deserialize reads the payload that Payload points to; a result of 0 or below marks a
        // corrupt push and drops the client.
        const int parsed = msg.m_bloom.Deserialize(payload, size);
        if (parsed <= 0) {
            KA_LOG_ERROR("Received BF Push but message corrupted. Err: %d\r\n", parsed);
            ResetPipe(pipe);
            break;
        }
        if (!PushSizesAgree(msg.m_bloom)) {
            KA_LOG_ERROR("Received BF Push but its versions differ in size; ignored.\r\n");
            ResetPipe(pipe);
            break;
        }
        TakePush(ctx, msg);
        // Set to 0 even when the push matched the current pair, so no further fetch requests go
        // out on timeouts.
        fetchPending = 0;
        ResetPipe(pipe);
        break;
    }
    default:
        // An unknown type while I/O is still pending keeps the connection; any other unknown type
        // drops it.
        if (GetLastError() == kestrin::ERROR_IO_PENDING) {
            KA_LOG_DEBUG("IO is pending.\r\n");
        } else {
            const uint32_t err = GetLastError();
            KA_LOG_ERROR("Received unknown request (%d) from cfg pipe %d (%s)\r\n", msg.m_type,
                         static_cast<int>(err), FormatErrorMessage(err).c_str());
            ResetPipe(pipe);
        }
        break;
    }
}

// A completed connect goes on to read the message; otherwise the last error decides between
// relistening and, for a pending operation, simply waiting on.
void HandlePipeEvent(const KaCredContext& ctx, NamedPipeServer& pipe, KaCredMsg& msg,
                     KaCredConfig& rec, uint32_t& fetchPending)
{
    KA_LOG_VERBOSE("Received credential request pipe event.\r\n");
    if (pipe.ConnectResult()) {
        HandleMessage(ctx, pipe, msg, rec, fetchPending);
        return;
    }
    switch (GetLastError()) {
    case kestrin::WAIT_TIMEOUT_ERROR:
        KA_LOG_INFO("Request from KaCredService received but connection timed out.\r\n");
        ResetPipe(pipe);
        break;
    case kestrin::ERROR_OPERATION_ABORTED:
        KA_LOG_INFO("Connect aborted\r\n");
        ResetPipe(pipe);
        break;
    case kestrin::ERROR_IO_PENDING:
        KA_LOG_INFO("Cred Request pending.\r\n");
        break;
    case kestrin::ERROR_ACCESS_DENIED:
        // Only root and the agent's own user may push filters or ask for the configuration.
        KA_LOG_WARN("Refused credential pipe client of uid %u.\r\n", pipe.PeerUid());
        ResetPipe(pipe);
        break;
    default:
        KA_LOG_WARN("Unknown overlapped result error. Resetting pipe.\r\n");
        ResetPipe(pipe);
        break;
    }
}

// Runs only after a successful config send while fetchPending is set; a failure needs no action
// here, because fetchPending stays set and the next timeout sends the request again.
void SendFetchAfterConfig(KaCredMsg& msg)
{
    if (msg.SendBare(kKaCredPipeName, KA_CRED_MSG_FETCH_BF))
        KA_LOG_INFO("Sent initial BF fetch request\r\n");
    else
        KA_LOG_WARN("Failed requesting inital BF, retrying\r\n");
}

}  // namespace

// 1 when Listen succeeds; on failure the error is logged and 0 returned. The callers in this file
// ignore the result.
int ConnectConfigPipe(NamedPipeServer& pipe)
{
    if (pipe.Listen())
        return 1;
    const uint32_t err = GetLastError();
    KA_LOG_ERROR("Unable to listen to pipe for KaCredService requests. %d (%s)\n",
                 static_cast<int>(err), FormatErrorMessage(err).c_str());
    return 0;
}

// Leaves the plaintext password in out, after wiping out's old contents. The protected form cached
// in m_strPasswordEnc is preferred. Otherwise the credential store is read, and a hit fills both
// m_strPasswordEnc and the decrypted m_strPassword in the settings, so later calls take the cache
// path.
void GetCredConfigPassword(kestrin::CConfigGeneral& general, std::string& out)
{
    Wipe(out);
    if (!general.m_strPasswordEnc.empty()) {
        out = general.m_strPasswordEnc;
        kestrin::DecryptPassword(out);
        KA_LOG_DEBUG("found password in cache\r\n");
        return;
    }
    KA_LOG_INFO("Password is not available, trying from store first.\r\n");
    std::string stored;
    // A nonzero result from ReadCredential counts as found; otherwise out stays empty.
    if (kestrin::ReadCredential(kestrin::CRED_AREA_AUTHENTICATION, "", stored) != 0) {
        general.m_strPasswordEnc = stored;
        Wipe(general.m_strPassword);
        general.m_strPassword = stored;
        kestrin::DecryptPassword(general.m_strPassword);
        out = general.m_strPassword;
        KA_LOG_INFO("found password in cache\r\n");
    } else {
        KA_LOG_INFO("No encrypted password available.\r\n");
    }
}

// Returns -1 before the loop if the pipe cannot be created; otherwise it loops until the stop flag
// is set or the stop event signals, then returns 0.
int KaCredThread(const KaCredContext& ctx)
{
    KA_LOG_INFO("KaCredThread: Started\n");
    std::unique_ptr<NamedPipeServer> pipe = NamedPipeServer::Create(kKaConfigPipeName);
    if (!pipe) {
        KA_LOG_ERROR("Unable to create named pipe for KaCredService. GLE=%d.\n",
                     static_cast<int>(GetLastError()));
        return -1;
    }
    ConnectConfigPipe(*pipe);

    // The stop event comes last, so that events already signalled are still handled in
    // order; the stop flag is tested before every wait.
    std::vector<kestrin::Waitable*> waitSet = {ctx.m_evtDbgChg, ctx.m_evtUsrChg, pipe.get()};
    if (ctx.m_stopEvent)
        waitSet.push_back(ctx.m_stopEvent);
    // The wait result indexes waitSet: indices 0 to 2 are always present, and index 3 exists only
    // when a stop event was supplied, which is why kStop is tested together with m_stopEvent.
    constexpr uint32_t kDbgChg = kestrin::WAIT_OBJECT_0;
    constexpr uint32_t kUsrChg = kestrin::WAIT_OBJECT_0 + 1;
    constexpr uint32_t kPipe = kestrin::WAIT_OBJECT_0 + 2;
    constexpr uint32_t kStop = kestrin::WAIT_OBJECT_0 + 3;

    auto msg = std::make_unique<KaCredMsg>(ctx.m_allocStats);
    KaCredConfig rec;
    // configPending stays 1 until a config send succeeds, and fetchPending stays 1 until a push is
    // accepted; both start at 1 so the first timeouts drive the start-up exchange.
    uint32_t configPending = 1;
    uint32_t fetchPending = 1;
    // Clears any plaintext password left in the settings; the sends later decrypt it again from
    // the cached protected form.
    Wipe(ctx.m_general->m_strPassword);
    // The startup record has no password; the debug-change branch refreshes it with one before
    // each send.
    RefreshRecord(ctx, rec, false);

    while (ctx.m_stop->load() == 0) {
        const uint32_t r = kestrin::WaitForMultiple(waitSet, kWaitMs);
        if (r == kestrin::WAIT_TIMEOUT) {
            // While the config is unsent, signalling the debug-change event makes the next wait
            // take the config-send branch. Fetch requests are retried on timeouts only once the
            // config has gone out.
            if (configPending) {
                ctx.m_evtDbgChg->Set();
            } else if (fetchPending) {
                if (msg->SendBare(kKaCredPipeName, KA_CRED_MSG_FETCH_BF))
                    KA_LOG_INFO("Sent initial BF fetch request\r\n");
            }
        } else if (r == kDbgChg) {
            KA_LOG_DEBUG("KaService Debug Level Changed event.\r\n");
            RefreshRecord(ctx, rec, true);
            KA_LOG_DEBUG("Sending config... %s\r\n", rec.m_cacheableDn.c_str());
            if (!msg->SendConfig(rec)) {
                const uint32_t err = GetLastError();
                KA_LOG_ERROR("Unabled to send config to KaCredService %d (%s)\r\n",
                             static_cast<int>(err), FormatErrorMessage(err).c_str());
            } else {
                configPending = 0;
                // The first successful config send also sends the initial fetch when no push has
                // been accepted yet.
                if (fetchPending)
                    SendFetchAfterConfig(*msg);
                else
                    KA_LOG_INFO("Sent config to KaCredService.\r\n");
            }
            rec.WipePassword();
        } else if (r == kUsrChg) {
            KA_LOG_INFO("User/group changed.\r\n");
            // A user or group change asks the credential agent to check its filters; a failed send
            // is only logged, never retried.
            if (!msg->SendBare(kKaCredPipeName, KA_CRED_MSG_CHECK_BF)) {
                const uint32_t err = GetLastError();
                KA_LOG_ERROR("Unabled to request BF check (%d) %s\r\n", static_cast<int>(err),
                             FormatErrorMessage(err).c_str());
            }
        } else if (r == kPipe) {
            HandlePipeEvent(ctx, *pipe, *msg, rec, fetchPending);
        } else if (ctx.m_stopEvent && r == kStop) {
            break;
        } else {
            // Any result other than the timeout and the listed indices lands here.
            KA_LOG_ERROR("Error waiting for credential thread events.\r\n");
            kestrin::Sleep(1000);  // a wait that keeps failing must not spin
        }
    }
    // The pipe is closed before msg is released, once the loop no longer uses either.
    pipe.reset();
    KA_LOG_INFO("KaCredThread: Stopped\n");
    msg.reset();
    return 0;
}
