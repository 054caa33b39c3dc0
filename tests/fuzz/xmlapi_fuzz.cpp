// Feeds arbitrary bytes to the XML API framing, in reads of varying size as a connection would
// receive them, and every framed request to the request processor (mapping table, store, group
// files in a temporary folder). Framing must stay within its limits and forward only what
// precedes each request's end. Whatever the processor accepts must come out as documents a
// strict XML parser reads: the reply, the update messages of the mappings, the registration
// files, the group and HIP-report files.
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/KaService.h"
#include "KaService/XmlApi/OpenLdap.h"
#include "KaService/XmlApi/RegIps.h"
#include "common/platform/Files.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg.h"
#include "tests/peers/XmlStrict.h"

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

void MustParse(const std::string& text)
{
    if (!kestrin::test::XmlDocumentProblem(text).empty())
        abort();
}

// Writes every mapping of the table into update messages and checks each.
void CheckMappings(World& w)
{
    CMsgUids* msg = CMsgUids::CreateInstance();
    if (msg == nullptr || msg->Init(&w.stats) != 0)
        abort();
    auto flush = [&] {
        if (msg->GetAddCount() == 0)
            return;
        if (msg->Compose() != 0)
            abort();
        const qrv_user_msg* m = msg->GetMsg();
        MustParse(std::string(m->body, m->body_len - 1));
        msg->Clear();
    };
    CUserIpMap& map = w.svc.m_userIpMap;
    for (qrv_cache* table : {map.m_cache, map.m_machineCache}) {
        qrv_hash_iter* iter = qrv_cache_iter_ll_construct(table);
        while (qrv_hash_entry* e = qrv_hash_iter_next(iter)) {
            auto* item = static_cast<CUserIpItem*>(qrv_cache_entry_node(e)->m_value);
            int rc = msg->AddEntry(item->Address().c_str(), item->Name(),
                                   item->m_timestamp, item->m_timeout, 1, 1);
            if (rc == -1) {
                flush();
                rc = msg->AddEntry(item->Address().c_str(), item->Name(),
                                   item->m_timestamp, item->m_timeout, 1, 1);
            }
            if (rc != 0)
                abort();  // the table took a mapping no update message can carry
        }
        qrv_hash_iter_destruct(iter);
    }
    flush();
    msg->Release();
}

// Checks and removes every file of a folder.
void CheckFiles(const std::string& dir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string text;
        if (kestrin::ReadWholeFile(entry.path().string(), text) == 0)
            MustParse(text);
        std::filesystem::remove(entry.path(), ec);
    }
}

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
                std::string payload = "  <payload>\n";
                int rc = XmlApiProcessUidMessage(&world.ctx, request.c_str(), payload, 0, 0, nullptr);
                payload += "  </payload>\n";
                MustParse(XmlApiBuildReply(rc == 0 ? 0 : 1, payload));
            },
            [](int code) {
                if (code != 1 && code != 2)
                    abort();
            });
        if (framer.m_received.size() > KA_XMLAPI_MAX_REQUEST + step)
            abort();
    }
    CheckMappings(world);
    CheckFiles(world.ctx.m_dynGroupsDir);
    CheckFiles(world.ctx.m_hipReportsDir);
    qrv_kestrin_xmlapi_regip_save(world.ctx.m_regIps);
    for (const char* file : {"reg_ips.xml", "reg_ips-dump.xml"}) {
        std::string text;
        if (kestrin::ReadWholeFile(world.dir + file, text) != 0)
            abort();
        MustParse(text);
    }
    qrv_kestrin_xmlapi_regip_clear(world.ctx.m_regIps);
    return 0;
}
