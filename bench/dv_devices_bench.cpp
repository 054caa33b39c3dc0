// The device-management service's device list: a whole list of 100,000 devices sent to one
// gateway over the real gateway link (get devices to the last frame read), against the same
// bytes written over a plain TLS connection in the same run; and AddDevice's rate on an idle
// map against its rate while a gateway receives the list again and again.
//
// The gateway side reads raw frames (header, message text, body) without parsing them, so the
// figures compare the service's work with TLS alone.
#include "DvService/DeviceMap/DevicesMap.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeGateway.h"
#include "tests/peers/TlsPair.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::FakeGateway;
using kestrin::test::PeerRead;
using kestrin::test::PeerWrite;
using kestrin::test::TestCerts;
using kestrin::test::TlsPair;

namespace {

constexpr int kDevices = 100000;
constexpr uint32_t kFrames = (kDevices + 30) / 31;

// Reads one frame raw; its bytes appended to out when given. False on a short read.
bool ReadFrame(SSL* ssl, std::string* out)
{
    uint8_t hdr[QRV_USER_MSG_HDR_SIZE];
    if (PeerRead(ssl, hdr, sizeof(hdr)) != sizeof(hdr))
        return false;
    uint32_t msglen = 0;
    memcpy(&msglen, hdr + 12, 4);
    msglen = ntohl(msglen);
    std::string text(msglen, '\0');
    if (PeerRead(ssl, text.data(), msglen) != msglen)
        return false;
    size_t bodyLen = 0;
    const size_t at = text.find("<body_len>");
    if (at != std::string::npos)
        bodyLen = std::stoul(text.substr(at + 10));
    std::string body(bodyLen, '\0');
    if (PeerRead(ssl, body.data(), bodyLen) != bodyLen)
        return false;
    if (out != nullptr)
        out->append(reinterpret_cast<const char*>(hdr), sizeof(hdr)).append(text).append(body);
    return true;
}

// The service's globals with a started gateway link and a map of 100,000 devices.
class Service {
public:
    Service()
    {
        g_debugLevel = KA_LOG_LEVEL_ERROR;
        g_evStop = kestrin::Event::Create(true, false).release();
        g_smMDMGwStop = kestrin::Semaphore::Create(0, TLS_LINK_MAX_CONNECTIONS).release();
        g_pDvService = CDvService::CreateInstance();
        if (g_pDvService == nullptr || g_pDvService->Init() != 0)
            throw std::runtime_error("service");
        g_pDvService->m_devicesMap.Init("DevicesMap.txt", g_pDvService->m_allocStats);
        for (int i = 0; i < kDevices; ++i)
            g_pDvService->m_devicesMap.AddDevice("udid-" + std::to_string(i) + "-0123456789abcdef", "CORP\\user" +
                                                 std::to_string(i), "iPhone of user " + std::to_string(i), "Apple",
                                                 "0123456789abcdef0123456789abcdef", "yes", "2026-12-14T10:00:00",
                                                 nullptr);
        m_link = CDvGwLink::CreateInstance();
        g_pDvGwLink = m_link;
        m_link->Init();
        m_link->m_portOverride = "0";
        if (m_link->Start() != 0)
            throw std::runtime_error("link");
    }
    ~Service()
    {
        m_link->Stop();
        m_link->Cleanup();
        delete m_link;
        g_pDvGwLink = nullptr;
        delete g_pDvService;
        g_pDvService = nullptr;
    }
    std::unique_ptr<FakeGateway> Gateway()
    {
        auto gw = std::make_unique<FakeGateway>();
        if (!gw->Connect("127.0.0.1", m_link->GetListeningPort(), &TestCerts::Shared().client,
                         TestCerts::Shared().ca.cert, 0, 0, "127.0.0.2"))
            throw std::runtime_error("connect");
        return gw;
    }
    // Asks for the list and reads all its frames raw (their bytes into out when given).
    static bool ReadList(FakeGateway& gw, std::string* out)
    {
        if (!gw.Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "x", false))
            return false;
        for (uint32_t i = 0; i < kFrames; ++i)
            if (!ReadFrame(gw.Ssl(), out))
                return false;
        return true;
    }

private:
    DvTestDir m_dir;
    CDvGwLink* m_link = nullptr;
};

Service& TheService()
{
    static Service service;
    return service;
}

// The bytes of one whole list as the link sends them.
const std::string& ListBytes()
{
    static const std::string bytes = [] {
        auto gw = TheService().Gateway();
        std::string out;
        if (!Service::ReadList(*gw, &out))
            throw std::runtime_error("list");
        return out;
    }();
    return bytes;
}

void BM_GetAllDevicesToGateway(benchmark::State& state)
{
    auto gw = TheService().Gateway();
    for (auto _ : state) {
        if (!Service::ReadList(*gw, nullptr)) {
            state.SkipWithError("list not read");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ListBytes().size()));
}
BENCHMARK(BM_GetAllDevicesToGateway)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames over a plain TLS connection: one write per frame, read frame by frame.
void BM_SameBytesOverPlainTls(benchmark::State& state)
{
    const std::string& bytes = ListBytes();
    std::vector<std::pair<size_t, size_t>> frames;
    for (size_t at = 0; at < bytes.size();) {
        uint32_t msglen = 0;
        memcpy(&msglen, bytes.data() + at + 12, 4);
        const std::string text = bytes.substr(at + QRV_USER_MSG_HDR_SIZE, ntohl(msglen));
        const size_t b = text.find("<body_len>");
        const size_t len = QRV_USER_MSG_HDR_SIZE + text.size() + (b != std::string::npos ? std::stoul(text.substr(b + 10)) : 0);
        frames.emplace_back(at, len);
        at += len;
    }
    TlsPair pair;
    for (auto _ : state) {
        std::thread writer([&] {
            for (const auto& f : frames)
                PeerWrite(pair.server(), bytes.data() + f.first, f.second);
        });
        for (size_t i = 0; i < frames.size(); ++i)
            ReadFrame(pair.client(), nullptr);
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SameBytesOverPlainTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// AddDevice of changing devices; argument 1: while a gateway receives the list without pause.
void BM_AddDevice(benchmark::State& state)
{
    TheService();
    CDevicesMap& map = g_pDvService->m_devicesMap;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lists{0};
    std::thread reader;
    std::unique_ptr<FakeGateway> gw;
    if (state.range(0) == 1) {
        gw = TheService().Gateway();
        reader = std::thread([&] {
            while (!stop.load() && Service::ReadList(*gw, nullptr))
                ++lists;
        });
    }
    int64_t n = 0;
    for (auto _ : state) {
        const std::string id = "udid-" + std::to_string(n % kDevices) + "-0123456789abcdef";
        map.AddDevice(id, "CORP\\user", "iPhone", "Apple", std::to_string(n), "yes", "2026-12-14T10:00:00", nullptr);
        ++n;
    }
    stop = true;
    if (reader.joinable())
        reader.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["lists"] = static_cast<double>(lists.load());
}
BENCHMARK(BM_AddDevice)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
