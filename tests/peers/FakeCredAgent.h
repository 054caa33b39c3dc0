#pragma once
// A stand-in for the credential agent: it serves the credential agent's pipe, records every
// message the agent writes there (fetch requests, check requests, configurations), and talks
// to the agent's own pipe (configuration requests, Bloom-filter pushes).
#include "KaService/Credentials/BloomFilter.h"
#include "common/platform/NamedPipe.h"
#include "common/platform/Sync.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeCredAgent {
public:
    struct Message {
        int type = 0;                  // 0 when the header was not a valid one
        std::vector<uint8_t> payload;  // the bytes after the header
    };
    // A configuration payload taken apart.
    struct Config {
        uint8_t debugLevel = 0;
        uint8_t flag = 0;
        uint32_t interval = 0;
        uint32_t lengths[3] = {};  // the three length fields
        std::string userName, password, cacheableDn;
    };

    FakeCredAgent() = default;
    ~FakeCredAgent() { Stop(); }
    FakeCredAgent(const FakeCredAgent&) = delete;
    FakeCredAgent& operator=(const FakeCredAgent&) = delete;

    // Serves "QRVN_KaCred_Request" on a thread of its own. False when the pipe cannot be made.
    bool Start();
    void Stop();

    // Waits until at least count messages of the type have come; false on time-out.
    bool WaitFor(int type, size_t count, uint32_t timeoutMs) const;
    size_t Count(int type) const;
    std::vector<Message> Messages() const;
    void Clear();

    // Writes to the agent's pipe "QRVN_KaConfig_Request": type 3, a push of both versions of
    // the pair, or any bytes as one message. False when the pipe cannot be opened or written.
    static bool RequestConfig();
    static bool Push(const BloomFilter& pair);
    static bool SendRaw(const std::vector<uint8_t>& message);
    // A message: magic, type and payload.
    static std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload);

    static bool ParseConfig(const std::vector<uint8_t>& payload, Config& out);

private:
    void Run();

    std::unique_ptr<kestrin::NamedPipeServer> m_pipe;
    std::unique_ptr<kestrin::Event> m_stop;
    std::unique_ptr<kestrin::Thread> m_thread;
    mutable std::mutex m_lock;  // guards m_messages
    std::vector<Message> m_messages;
};
