// The device-management service's message layer: what idle gateway connections cost in memory,
// and how fast a HIP-info frame is composed, sent and read back over loopback TLS.
//
// Idle connections: a child process opens 512 TLS connections to a loopback listener of this
// process, which accepts them with one server context (as a service does) and gives each the two
// records a connection keeps (one for reading, one for writing). The growth of this process's
// heap is reported (heap_MiB, per_connection_KiB) with the records' own share (records_KiB);
// argument 1 lets OpenSSL release the buffers of idle connections (SSL_MODE_RELEASE_BUFFERS).
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/peers/TestCerts.h"
#include "tests/peers/TlsPair.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::TestCerts;
using kestrin::test::TlsPair;

namespace {

constexpr int kConnections = 512;

size_t HeapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// The child: connects every client, completes the handshakes, then waits until told to end.
[[noreturn]] void RunClients(uint16_t port, int goFd)
{
    SSL_CTX* ctx = TestCerts::Shared().NewClientCtx(true);
    std::vector<SSL*> clients;
    for (int i = 0; i < kConnections; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            _exit(1);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1)
            _exit(2);
        clients.push_back(ssl);
    }
    char c;
    (void)!read(goFd, &c, 1);
    _exit(0);
}

void BM_IdleConnections(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    const TestCerts& certs = TestCerts::Shared();
    for (auto _ : state) {
        SSL_CTX* ctx = certs.NewServerCtx(true);
        if (state.range(0))
            SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(lfd, kConnections) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            state.SkipWithError("listener");
            return;
        }
        int go[2];
        if (pipe(go) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        malloc_trim(0);
        const size_t before = HeapInUse();
        pid_t child = fork();
        if (child == 0)
            RunClients(ntohs(addr.sin_port), go[0]);
        qrv_alloc_stats stats{};
        std::vector<SSL*> conns;
        std::vector<qrv_user_msg*> records;
        for (int i = 0; i < kConnections; ++i) {
            int fd = accept(lfd, nullptr, nullptr);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                state.SkipWithError("handshake");
                break;
            }
            conns.push_back(ssl);
            records.push_back(qrv_mdm_msg_construct(&stats));
            records.push_back(qrv_mdm_msg_construct(&stats));
        }
        const size_t after = HeapInUse();
        state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
        state.counters["per_connection_KiB"] = static_cast<double>(after - before) / kConnections / 1024;
        state.counters["records_KiB"] = static_cast<double>(stats.m_allocated - stats.m_freed) / 1024;
        (void)!write(go[1], "x", 1);
        waitpid(child, nullptr, 0);
        for (qrv_user_msg* r : records)
            qrv_user_msg_destruct(r);
        for (SSL* ssl : conns) {
            close(SSL_get_fd(ssl));
            SSL_free(ssl);
        }
        close(go[0]);
        close(go[1]);
        close(lfd);
        SSL_CTX_free(ctx);
    }
}
BENCHMARK(BM_IdleConnections)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One HIP-info post with sixteen host-information items, composed and sent, then read back by
// the resumable reader on the other end.
void BM_HipInfoRoundTrip(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    TlsPair pair;
    qrv_alloc_stats stats{};
    qrv_user_msg* out = qrv_mdm_msg_construct(&stats);
    qrv_user_msg* in = qrv_mdm_msg_construct(&stats);
    int64_t bytes = 0;
    for (auto _ : state) {
        qrv_user_msg_reset(out);
        out->op = QRV_MDM_MSG_OP_POST;
        out->cmd = QRV_MDM_MSG_CMD_HIP_INFO;
        qrv_obj* p = qrv_obj_construct(&stats, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
        for (int i = 0; i < 16; ++i)
            qrv_obj_add_tag_value(p, ("item" + std::to_string(i)).c_str(), "value of a host-information item");
        qrv_user_msg_set_parameters_obj(out, p);
        qrv_user_msg_compose(out);
        std::thread reader([&] {
            int complete = 0;
            while (!complete && qrv_user_msg_recv(pair.client(), in, &complete, nullptr) == 0) {
            }
        });
        qrv_user_msg_send(pair.server(), out, 100, 0);
        reader.join();
        bytes += QRV_USER_MSG_HDR_SIZE + out->msg_len;
        qrv_user_msg_reset(in);
    }
    state.SetBytesProcessed(bytes);
    qrv_user_msg_destruct(out);
    qrv_user_msg_destruct(in);
}
BENCHMARK(BM_HipInfoRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
