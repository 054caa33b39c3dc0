/*
 * Frames, sends and receives the messages exchanged with the credential agent over local named
 * pipes. One buffer holds the five-byte header followed by the payload. A sender gets room from
 * Payload, fills it, sets m_type and m_payloadLen, and Write stamps the magic and type before
 * writing the whole message. Read peeks until a header is present, grows the buffer to the
 * announced size, then reads the message in one call. The buffer may hold a password, so it is
 * wiped before being freed or replaced.
 */
#include "KaService/Credentials/KaCredMsg.h"

#include "common/platform/LastError.h"
#include "common/platform/NamedPipe.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_bytes.h"

#include <openssl/crypto.h>

#include <cctype>
#include <climits>
#include <cstring>

void KaCredConfig::WipePassword()
{
    // The bytes are overwritten in place before clear, which keeps the capacity.
    if (!m_password.empty())
        OPENSSL_cleanse(m_password.data(), m_password.size());
    m_password.clear();
}

uint32_t KaCredInterval(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Saturates instead of overflowing; anything past 86400 ends as 86400 anyway.
    int64_t value = 0;
    // Stops growing once past INT32_MAX, so the int64 never overflows. Parsing stops at the first
    // non-digit, so "30s" gives 30.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= INT32_MAX)
            value = value * 10 + (text[i] - '0');
    }
    if (value > INT32_MAX)
        value = INT32_MAX;
    // A negative value wraps to a large unsigned one: "-5" becomes 4294967291 and so returns
    // 86400. The text " 1" returns 2, and "" returns 300.
    const uint32_t seconds = static_cast<uint32_t>(static_cast<int32_t>(negative ? -value : value));
    if (seconds > 86400)
        return 86400;
    if (seconds == 0)
        return 300;
    if (seconds == 1)
        return 2;
    return seconds;
}

const char* CredMsgResultText(int result)
{
    switch (result) {
    case 0: return "Message parsing OK";
    case -1: return "Parsing error during Peek";
    case -2: return "Error parsing message type";
    case -3: return "Error reading from pipe";
    case -4: return "Error waiting for read to complete";
    case -5: return "Error getting overlapped IO results";
    case -6: return "Read returns no data";
    case -8: return "Out of memory for read buffer";
    case -9: return "Peek returned not enough data for header";
    default: return "Unknown message parsing error";
    }
}

// If this reservation fails the buffer stays null, and later Payload or Read calls try again.
KaCredMsg::KaCredMsg(qrv_alloc_stats* stats) : m_alloc(stats) { Reserve(kInitialBuffer); }

KaCredMsg::~KaCredMsg()
{
    if (m_buffer)
        OPENSSL_cleanse(m_buffer, m_bufSize);
    qrv_free(m_alloc, m_buffer, m_bufSize);
}

bool KaCredMsg::Reserve(uint32_t bytes)
{
    // A smaller request keeps the existing buffer. A larger one discards its content after wiping
    // it.
    if (m_buffer && m_bufSize >= bytes)
        return true;
    if (m_buffer)
        OPENSSL_cleanse(m_buffer, m_bufSize);
    qrv_free(m_alloc, m_buffer, m_bufSize);
    m_bufSize = 0;
    m_buffer = static_cast<uint8_t*>(qrv_malloc(m_alloc, bytes));
    if (!m_buffer)
        return false;
    m_bufSize = bytes;
    return true;
}

int KaCredMsg::ParseType(const uint8_t* header, size_t count)
{
    if (!header || count < kHeaderSize || qrv_load_le32(header) != kMagic)
        return 0;
    // Only the magic and the range are checked, so types 2, 6, 8 and 9 pass as well.
    const int type = header[4];
    return type >= 1 && type <= 9 ? type : 0;
}

uint8_t* KaCredMsg::Payload(uint32_t& size)
{
    // After Read, m_payloadLen is the received length minus the header, so this returns the bytes
    // just read.
    if (size == 0) {
        if (!m_buffer || m_payloadLen == 0)
            return nullptr;
        size = m_payloadLen;
        return m_buffer + kHeaderSize;
    }
    if (size > kMaxMessage - kHeaderSize)
        return nullptr;
    // One spare byte beyond header and payload.
    if (!Reserve(size + kHeaderSize + 1))
        return nullptr;
    return m_buffer + kHeaderSize;
}

int KaCredMsg::Write(kestrin::NamedPipeClient& pipe)
{
    // m_bufSize is at least kHeaderSize here, so the subtraction cannot wrap.
    if (m_type == 0 || !m_buffer || m_bufSize < kHeaderSize ||
        m_payloadLen > m_bufSize - kHeaderSize)
        return 0;
    qrv_store_le32(m_buffer, kMagic);
    m_buffer[4] = static_cast<uint8_t>(m_type);
    const uint32_t len = kHeaderSize + m_payloadLen;
    uint32_t written = 0;
    return pipe.Write(m_buffer, len, &written) && written == len ? 1 : 0;
}

int KaCredMsg::SendTo(const char* pipeName)
{
    std::unique_ptr<kestrin::NamedPipeClient> pipe = kestrin::NamedPipeClient::Open(pipeName);
    if (!pipe)
        return 0;
    return Write(*pipe);
}

int KaCredMsg::SendBare(const char* pipeName, uint8_t type)
{
    m_type = type;
    m_payloadLen = 0;
    return SendTo(pipeName);
}

int KaCredMsg::SendConfig(const KaCredConfig& cfg)
{
    const std::string* texts[3] = {&cfg.m_userName, &cfg.m_password, &cfg.m_cacheableDn};
    // Fixed part: 2 one-byte fields, the interval and three lengths, 2 + 4 + 12 = 18. User "a",
    // password "pw" and an empty DN give 18 + 2 + 3 + 1 = 24.
    uint64_t total = 18;
    for (const std::string* t : texts)
        total += t->size() + 1;
    uint32_t size = total <= kMaxMessage ? static_cast<uint32_t>(total) : kMaxMessage;
    // A total above kMaxMessage skips Payload and reports out of memory. Payload refuses anything
    // within kHeaderSize of that limit as well.
    uint8_t* p = total <= kMaxMessage ? Payload(size) : nullptr;
    if (!p) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    p[0] = static_cast<uint8_t>(cfg.m_debugLevel);
    p[1] = static_cast<uint8_t>(cfg.m_flag);
    qrv_store_be32(p + 2, cfg.m_interval);
    uint8_t* text = p + 18;
    for (int i = 0; i < 3; ++i) {
        const uint32_t len = static_cast<uint32_t>(texts[i]->size());
        qrv_store_be32(p + 6 + 4 * i, len + 1);
        std::memcpy(text, texts[i]->data(), len);
        text[len] = 0;
        text += len + 1;
    }
    m_type = KA_CRED_MSG_CONFIG;
    m_payloadLen = size;
    const int sent = SendTo(kKaCredPipeName);
    // The last error is saved across the wipe so the caller sees the send's own error.
    const uint32_t err = kestrin::GetLastError();
    OPENSSL_cleanse(p, size);  // the payload held the password
    m_payloadLen = 0;
    kestrin::SetLastError(err);
    return sent;
}

int KaCredMsg::SendBloomFilter(const char* pipeName, const BloomFilter& pair)
{
    const size_t total = pair.SerializedSize(BloomFilter::kBoth);
    uint32_t size = total <= kMaxMessage ? static_cast<uint32_t>(total) : kMaxMessage;
    uint8_t* p = total <= kMaxMessage ? Payload(size) : nullptr;
    // A serialisation shorter than SerializedSize is reported as out of memory too.
    if (!p || pair.Serialize(p, size, BloomFilter::kBoth) != total) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    m_type = KA_CRED_MSG_BF_PUSH;
    m_payloadLen = size;
    return SendTo(pipeName);
}

int KaCredMsg::Read(kestrin::NamedPipeServer& pipe)
{
    uint8_t header[kPeekBytes];
    uint32_t peeked = 0, total = 0;
    // Up to five peeks, sleeping m_peekSleepMs between them, until at least a header's bytes are
    // in the pipe.
    for (int round = 0; round < kPeekRounds && peeked < kHeaderSize; ++round) {
        if (!pipe.Peek(header, kPeekBytes, &peeked, &total))
            return -1;
        if (total > kMaxMessage)
            return -8;
        // total is the announced message size, so the buffer is grown before any byte is read; the
        // spare byte is as in Payload.
        if (m_bufSize < total + 1 && !Reserve(total + 1))
            return -8;
        // A whole message shorter than a header will not grow: no use waiting for more.
        if (peeked < kHeaderSize && total > 0 && peeked == total)
            break;
        if (peeked < kHeaderSize && round + 1 < kPeekRounds)
            kestrin::Sleep(m_peekSleepMs);
    }
    if (peeked < kHeaderSize)
        return -9;
    // Only the peeked bytes are checked; the read below takes the message again from its start.
    m_type = ParseType(header, peeked);
    if (m_type == 0)
        return -2;

    uint32_t got = 0;
    m_received = 0;
    m_payloadLen = 0;
    // One read of the whole message into the buffer, header included, limited to kReadTimeoutMs. A
    // timeout gives -4 and other failures -3.
    if (!pipe.Read(m_buffer, m_bufSize, &got, kReadTimeoutMs))
        return kestrin::GetLastError() == kestrin::WAIT_TIMEOUT_ERROR ? -4 : -3;
    m_received = got;
    // A message of exactly five bytes has a payload length of 0, so Payload(0) then returns null.
    m_payloadLen = got > kHeaderSize ? got - kHeaderSize : 0;
    return got == 0 ? -6 : 0;
}
