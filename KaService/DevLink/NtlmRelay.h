#pragma once
// NTLM relay: a firewall hands the agent its user's NTLM messages (op get, cmd ntlm, raw body
// = 16-bit session key in network order + the message in Base64) and the agent plays the
// server's part: a negotiate is answered with a challenge (reply type 2), an authenticate with
// "success" or "failure" (reply type 4). One relay session per exchange lives between the two
// messages in a table keyed "%u+%u" (session key, connection slot), so a session belongs to
// the connection that made it.
//
// The firewall link's dispatcher calls, on the connection's thread:
//   NtlmRelay(slot, inMsg, outMsg)  for each op get / cmd ntlm request, then sends outMsg
//                                   (composes and writes it) exactly when the result is 0;
//   EndConnection(slot)             when the connection ends, dropping its sessions.
#include "KaService/DevLink/NtlmAuth.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct qrv_user_msg;

constexpr size_t NTLM_MAX_BASE64 = 2048;     // Base64 characters after the session key
constexpr size_t NTLM_PURGE_THRESHOLD = 5000;  // sessions held before old ones are purged
constexpr time_t NTLM_SESSION_MAX_AGE = 100;   // seconds

// Step results of a credential record.
enum NtlmStepResult : int {
    NTLM_STEP_DONE = 0,
    NTLM_STEP_REFUSED = 1,
    NTLM_STEP_CONTINUE = 2,
    NTLM_STEP_ERROR = 3,
};

// One side of a session: its context (which exists once a step returned) and its last result.
struct NtlmCredRecord {
    std::unique_ptr<INtlmContext> context;
    int result = NTLM_STEP_ERROR;
    bool hasContext = false;
};

class NtlmSession {
public:
    // Acquires both sides' credentials; Valid() is false when either could not be had.
    NtlmSession(INtlmPackage& package, uint16_t key, int slot, time_t created);
    bool Valid() const { return m_client.context && m_server.context; }

    // One client-side step with an optional input token; keep (when given) is copied into the
    // client buffer as the next input. False on an unexpected result.
    bool ClientStep(const uint8_t* in, size_t inLen, const uint8_t* keep, size_t keepLen);
    // One server-side step with an input token; the server buffer holding the output token,
    // or null on an unexpected result.
    const std::vector<uint8_t>* ServerStep(const uint8_t* in, size_t inLen);

    time_t m_created;
    uint16_t m_key;
    int m_slot;
    INtlmPackage& m_package;
    std::vector<uint8_t> m_clientBuf, m_serverBuf;  // package's maximum token size each
    size_t m_clientLen = 0, m_serverLen = 0;
    NtlmCredRecord m_client, m_server;
};

class CNtlmRelay {
public:
    // The package must outlive the relay.
    explicit CNtlmRelay(INtlmPackage& package);

    // Handles one ntlm request of the connection in slot. 0 when outMsg holds the reply to
    // send; -1 when the request was refused without a reply.
    int NtlmRelay(int slot, const qrv_user_msg* inMsg, qrv_user_msg* outMsg);
    // Drops every session of the connection in slot.
    void EndConnection(int slot);
    size_t SessionCount();

    // Time source (seconds since 1970); tests replace it.
    time_t (*m_clock)(time_t*) = &time;

private:
    int Negotiate(int slot, uint16_t key, const std::string& name, const uint8_t* msg,
                  size_t len, qrv_user_msg* outMsg);
    int Authenticate(int slot, uint16_t key, const std::string& name, const uint8_t* msg,
                     size_t len, qrv_user_msg* outMsg);
    void PurgeOldSessions(time_t now);

    INtlmPackage& m_ntlmPackage;
    // Guards m_ntlmSessions; taken alone, never across a security step or network I/O. A
    // session in use is held by its own reference, so a purge never frees it under its user.
    std::mutex m_ntlmLock;
    std::map<std::string, std::shared_ptr<NtlmSession>> m_ntlmSessions;
};

// Fills outMsg as the ntlm reply of the given type: status success exactly when data is given,
// is_xml no, parameters child "type", the data as raw body. 0, or -1 when it cannot be built.
int ReplyNtlm(int slot, qrv_user_msg* outMsg, int type, const uint8_t* data, size_t len);
