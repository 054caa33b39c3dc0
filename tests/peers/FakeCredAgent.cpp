/*
 * Records each message written to a served named pipe, and writes framed messages to a second
 * pipe. Start creates the stop event and the pipe server, then runs Run on a thread of its own.
 * Run takes one connection at a time and reads one message from it. It splits off the five-byte
 * header (little-endian magic, then a type byte) and appends the result to m_messages under
 * m_lock. WaitFor, Count, Messages and Clear read that list from the test's thread. Frame,
 * SendRaw, RequestConfig, Push and ParseConfig are static and need no running server.
 */
#include "tests/peers/FakeCredAgent.h"

#include "common/runtime/qrv_bytes.h"

#include <cstring>

namespace {

constexpr const char* kServedPipe = "QRVN_KaCred_Request";
constexpr const char* kAgentPipe = "QRVN_KaConfig_Request";
constexpr uint32_t kMagic = 0x9a7af0f1;
// Upper bound on one message: 64u << 20 is 67,108,864 bytes, and anything larger is dropped
// unread.
constexpr uint32_t kLargest = 64u << 20;

}  // namespace

bool FakeCredAgent::Start()
{
    m_stop = kestrin::Event::Create(true, false);
    m_pipe = kestrin::NamedPipeServer::Create(kServedPipe);
    // A failure here leaves m_thread null, so Stop and the destructor never touch the event and
    // only release the pipe.
    if (!m_stop || !m_pipe)
        return false;
    m_thread = kestrin::Thread::Start([this] { Run(); });
    return m_thread != nullptr;
}

void FakeCredAgent::Stop()
{
    // The thread is stopped before the pipe is released because Run keeps using m_pipe. Resetting
    // m_thread makes a second Stop, such as the destructor's, do nothing but the no-op pipe reset.
    if (m_thread) {
        m_stop->Set();
        m_thread->Join(kestrin::INFINITE);
        m_thread.reset();
    }
    m_pipe.reset();
}

void FakeCredAgent::Run()
{
    std::vector<uint8_t> buf;
    for (;;) {
        m_pipe->Listen();
        // The pipe is the first handle, so only a connection lets the loop go on; the stop event
        // or a failed wait ends the thread.
        const uint32_t r = kestrin::WaitForMultiple({m_pipe.get(), m_stop.get()}, kestrin::INFINITE);
        if (r != kestrin::WAIT_OBJECT_0)
            return;
        if (!m_pipe->ConnectResult())
            continue;
        // One message per connection, as the agent writes them.
        uint32_t peeked = 0, total = 0;
        uint8_t head[8];
        // A connection can arrive before its bytes do, so the pipe is peeked every 5 ms, at most
        // 200 times (about one second), until it reports a nonzero total.
        for (int i = 0; i < 200 && m_pipe->Peek(head, sizeof head, &peeked, &total) &&
                        total == 0;
             ++i)
            kestrin::Sleep(5);
        // An empty or oversized message is skipped, and the loop listens for the next connection.
        if (total == 0 || total > kLargest)
            continue;
        buf.resize(total);
        uint32_t got = 0;
        // Read may return fewer bytes than total, so got, not total, bounds the parsing below.
        if (!m_pipe->Read(buf.data(), total, &got, 5000))
            continue;
        Message m;
        // The type stays 0 when fewer than 5 bytes came or the magic differs, yet any bytes after
        // offset 5 are still kept as the payload.
        if (got >= 5 && qrv_load_le32(buf.data()) == kMagic)
            m.type = buf[4];
        if (got > 5)
            m.payload.assign(buf.begin() + 5, buf.begin() + got);
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back(std::move(m));
    }
}

bool FakeCredAgent::WaitFor(int type, size_t count, uint32_t timeoutMs) const
{
    // Polls Count every 10 ms rather than waiting on a signal, so a message can be noticed up to
    // 10 ms late.
    const uint64_t deadline = kestrin::GetTickCount64() + timeoutMs;
    while (Count(type) < count) {
        if (kestrin::GetTickCount64() >= deadline)
            return false;
        kestrin::Sleep(10);
    }
    return true;
}

size_t FakeCredAgent::Count(int type) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Message& m : m_messages)
        n += m.type == type;
    return n;
}

std::vector<FakeCredAgent::Message> FakeCredAgent::Messages() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}

void FakeCredAgent::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
}

std::vector<uint8_t> FakeCredAgent::Frame(uint8_t type, const std::vector<uint8_t>& payload)
{
    // Layout: 4-byte little-endian magic, the type byte, then the payload; an empty payload gives
    // a 5-byte frame.
    std::vector<uint8_t> out(5 + payload.size());
    qrv_store_le32(out.data(), kMagic);
    out[4] = type;
    if (!payload.empty())
        std::memcpy(out.data() + 5, payload.data(), payload.size());
    return out;
}

bool FakeCredAgent::SendRaw(const std::vector<uint8_t>& message)
{
    // Each call opens a new client connection and writes one message on it, which matches Run's
    // one-message-per-connection reading.
    auto client = kestrin::NamedPipeClient::Open(kAgentPipe);
    uint32_t written = 0;
    return client && client->Write(message.data(), static_cast<uint32_t>(message.size()), &written);
}

bool FakeCredAgent::RequestConfig() { return SendRaw(Frame(3, {})); }

bool FakeCredAgent::Push(const BloomFilter& pair)
{
    std::vector<uint8_t> payload(pair.SerializedSize(BloomFilter::kBoth));
    pair.Serialize(payload.data(), payload.size(), BloomFilter::kBoth);
    return SendRaw(Frame(5, payload));
}

bool FakeCredAgent::ParseConfig(const std::vector<uint8_t>& p, Config& out)
{
    // The fixed part is 18 bytes: debug level, flag, big-endian interval at offset 2, and three
    // big-endian lengths at offsets 6, 10 and 14.
    if (p.size() < 18)
        return false;
    out.debugLevel = p[0];
    out.flag = p[1];
    out.interval = qrv_load_be32(p.data() + 2);
    size_t off = 18;
    std::string* texts[3] = {&out.userName, &out.password, &out.cacheableDn};
    for (int i = 0; i < 3; ++i) {
        out.lengths[i] = qrv_load_be32(p.data() + 6 + 4 * i);
        // Each length counts its string's closing NUL, so it must be at least 1 and fit in what
        // remains. For example, lengths 5, 1 and 3 need a 27-byte payload holding a 4-character
        // name, an empty password and a 2-character DN.
        if (out.lengths[i] == 0 || out.lengths[i] > p.size() - off ||
            p[off + out.lengths[i] - 1] != 0)
            return false;
        texts[i]->assign(reinterpret_cast<const char*>(p.data()) + off, out.lengths[i] - 1);
        off += out.lengths[i];
    }
    // Bytes left over after the third string make the payload invalid.
    return off == p.size();
}
