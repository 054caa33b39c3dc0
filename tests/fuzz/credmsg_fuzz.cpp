// Fuzz target for the credential-agent pipe reader: the input is the byte stream a client
// writes into the agent's served pipe (length-framed messages). Every message read is parsed
// as the credential thread does, a push into a Bloom filter pair.
#include "KaService/Credentials/KaCredMsg.h"
#include "common/platform/NamedPipe.h"
#include "common/runtime/KaLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    // What fits into the socket's buffer is written; the writer then goes away.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fds[1], data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(fds[1]);

    auto pipe = kestrin::NamedPipeServer::Adopt(fds[0]);
    if (!pipe)
        return 0;
    qrv_alloc_stats stats{};
    KaCredMsg msg(&stats);
    msg.m_peekSleepMs = 0;
    for (int i = 0; i < 8; ++i) {
        if (msg.Read(*pipe) != 0)
            break;
        if (msg.m_received < KaCredMsg::kHeaderSize)
            abort();
        uint32_t len = 0;
        const uint8_t* payload = msg.Payload(len);
        if (len != msg.m_payloadLen || (len && !payload))
            abort();
        if (msg.m_type == KA_CRED_MSG_BF_PUSH)
            msg.m_bloom.Deserialize(payload, len);
    }
    return 0;
}
