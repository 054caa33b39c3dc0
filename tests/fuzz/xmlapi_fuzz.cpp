// Feeds arbitrary bytes to the XML API framing, in reads of varying size as a connection would
// receive them, and every framed request to the request processor (mapping table, store, group
// files in a temporary folder). Framing must stay within its limits and forward only what
// precedes each request's end.
#include "KaService/Service/KaService.h"
#include "KaService/XmlApi/OpenLdap.h"
#include "KaService/XmlApi/RegIps.h"
#include "common/runtime/KaLog.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

struct World {
    World()
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        char tmpl[] = "/tmp/xmlapi_fuzz_XXXXXX";
        dir = std::string(mkdtemp(tmpl)) + "/";
        std::filesystem::create_directories(dir + "dyngroups");
        std::filesystem::create_directories(dir + "hip-reports");
        svc.m_installDir = dir;
        svc.m_userIpMap.Init("", "", "", &stats, 1024);
        g_pKaService = &svc;
        ctx.m_alloc = &stats;
        ctx.m_installDir = dir;
        ctx.m_dynGroupsDir = dir + "dyngroups";
        ctx.m_hipReportsDir = dir + "hip-reports";
        ctx.m_regIps = qrv_kestrin_xmlapi_regip_construct(&stats, dir);
    }
    ~World()
    {
        svc.m_userIpMap.Cleanup();
        qrv_kestrin_xmlapi_regip_destruct(ctx.m_regIps);
        g_pKaService = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    qrv_alloc_stats stats{};
    CKaService svc;
    XmlApiContext ctx;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    XmlApiFramer framer;
    size_t pos = 0;
    size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    while (pos < size) {
        size_t n = std::min(step, size - pos);
        // A read contributes up to its first zero byte, as on a connection.
        std::string chunk(reinterpret_cast<const char*>(data) + pos, n);
        framer.m_received.append(chunk.c_str());
        pos += n;
        framer.Take(
            [&](const std::string& request, size_t forwardLen) {
                if (forwardLen > framer.m_received.size() ||
                    framer.m_received.compare(forwardLen - request.size(), request.size(),
                                              request) != 0 ||
                    request.rfind("</uid-message>") != request.size() - 14)
                    abort();
                std::string reply;
                XmlApiProcessUidMessage(&world.ctx, request.c_str(), reply, 0, 0, nullptr);
            },
            [](int code) {
                if (code != 1 && code != 2)
                    abort();
            });
        if (framer.m_received.size() > KA_XMLAPI_MAX_REQUEST + step)
            abort();
    }
    qrv_kestrin_xmlapi_regip_clear(world.ctx.m_regIps);
    return 0;
}
