#pragma once
// Messages between the agent and the credential agent on their two local pipes.
//
// A message is one pipe message: the magic 0x9a7af0f1 (little-endian: F1 F0 7A 9A), a type byte
// 1..9 and the payload. The agent sends type 1 (fetch the Bloom filters), 4 (check them) and
// 7 (its configuration), and takes type 3 (send the configuration) and 5 (a Bloom-filter push,
// the serialised pair).
//
// Configuration payload (numbers big-endian): debug level (1), flag 1 (1), interval in seconds
// (4), then the lengths + 1 of the user name, the password and the cacheable DN (4 each), then
// the three texts, each with its NUL.
#include "KaService/Credentials/BloomFilter.h"
#include "common/runtime/qrv_alloc.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin {
class NamedPipeClient;
class NamedPipeServer;
}

// The pipe the agent serves (requests and pushes come in here) and the credential agent's pipe
// (the agent's configuration and requests go out there).
constexpr const char* kKaConfigPipeName = "\\\\.\\pipe\\QRVN_KaConfig_Request";
constexpr const char* kKaCredPipeName = "\\\\.\\pipe\\QRVN_KaCred_Request";

enum KaCredMsgType : uint8_t {
    KA_CRED_MSG_FETCH_BF = 1,
    KA_CRED_MSG_CONFIG_REQUEST = 3,
    KA_CRED_MSG_CHECK_BF = 4,
    KA_CRED_MSG_BF_PUSH = 5,
    KA_CRED_MSG_CONFIG = 7,
};

// The record a configuration payload is built from.
struct KaCredConfig {
    uint32_t m_debugLevel = 0;
    std::string m_cacheableDn;
    std::string m_userName;
    std::string m_password;  // plain; wiped with WipePassword as soon as it has been sent
    uint32_t m_flag = 1;
    uint32_t m_interval = 0;

    // Overwrites the password's bytes, then empties it.
    void WipePassword();
};

// The "interval" text of the credential settings as seconds: a decimal number (leading blanks
// and a sign allowed; 0 without digits) taken as unsigned; above 86400 is 86400, 0 gives 300 and
// 1 gives 2.
uint32_t KaCredInterval(const std::string& text);

// The text of a read result.
const char* CredMsgResultText(int result);

class KaCredMsg {
public:
    static constexpr uint32_t kMagic = 0x9a7af0f1;
    static constexpr uint32_t kHeaderSize = 5;
    static constexpr uint32_t kInitialBuffer = 2097152;
    static constexpr uint32_t kMaxMessage = 134217728;  // header and payload
    static constexpr uint32_t kPeekBytes = 16;
    static constexpr int kPeekRounds = 5;
    static constexpr uint32_t kReadTimeoutMs = 5000;

    explicit KaCredMsg(qrv_alloc_stats* stats);
    ~KaCredMsg();
    KaCredMsg(const KaCredMsg&) = delete;
    KaCredMsg& operator=(const KaCredMsg&) = delete;

    // Opens the named pipe, writes the message and closes it. 1 or 0 (last error set).
    int SendTo(const char* pipeName);
    // Writes the header and m_payloadLen payload bytes as one message. 1 only when every byte
    // was written; 0 when the type is 0 or there is no buffer.
    int Write(kestrin::NamedPipeClient& pipe);
    // Reads the next message of the served pipe into the buffer: 0 or a negative result whose
    // text CredMsgResultText gives. Sizes are checked before the buffer grows: a message over
    // kMaxMessage is refused (-8) and never read.
    int Read(kestrin::NamedPipeServer& pipe);
    // The type in a message header, or 0 when fewer than 5 bytes are given, the magic differs
    // or the type lies outside 1..9.
    static int ParseType(const uint8_t* header, size_t count);
    // size 0: the payload of the message last read (its length in size; null and 0 when it had
    // none). Otherwise room for a payload of that size after the header (the buffer is replaced
    // when too small, its content not kept); null when header and payload would pass
    // kMaxMessage or memory runs out.
    uint8_t* Payload(uint32_t& size);
    // Type 7 with the record's payload, to the credential agent's pipe. 1 or 0. The payload,
    // which holds the password, is wiped from the buffer afterwards.
    int SendConfig(const KaCredConfig& cfg);
    // Type 5 with both versions of the pair serialised. 1 or 0.
    int SendBloomFilter(const char* pipeName, const BloomFilter& pair);
    // A message with no payload. 1 or 0.
    int SendBare(const char* pipeName, uint8_t type);

    uint32_t m_received = 0;    // bytes of the last message read, header included
    uint32_t m_payloadLen = 0;  // payload of the message to send or last read
    int m_type = 0;
    BloomFilter m_bloom;        // where a pushed payload is parsed
    uint32_t m_peekSleepMs = 500;  // between peeks while the header has not arrived

private:
    bool Reserve(uint32_t bytes);

    qrv_alloc_stats* m_alloc;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufSize = 0;
};
