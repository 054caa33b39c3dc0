// Fuzz target for a syslog UDP datagram: split into messages and parsed with one FIELD and one
// REGEX login profile and a FIELD logout profile, into a staging table of a host that writes
// every mapping it is given into an update message, which a strict XML parser must read.
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Monitors/Syslog/KaSyslogParse.h"
#include "KaService/Monitors/Syslog/SyslogDatagram.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg.h"
#include "tests/peers/XmlStrict.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class NullHost : public CKaSyslogHost {
public:
    int AddEntry(const char* address, const char* name, const std::string&, uint32_t timestamp,
                 uint32_t timeout, uint32_t) override
    {
        static qrv_alloc_stats stats{};
        CMsgUids* msg = CMsgUids::CreateInstance();
        if (msg == nullptr || msg->Init(&stats) != 0)
            abort();
        // The parser lets through only names an update message can carry.
        if (msg->AddEntry(address, name, timestamp, timeout, 1, 1) != 0 || msg->Compose() != 0)
            abort();
        const qrv_user_msg* m = msg->GetMsg();
        if (!kestrin::test::XmlDocumentProblem(std::string(m->body, m->body_len - 1)).empty())
            abort();
        msg->Release();
        return 0;
    }
    int AddDelEntry(const char*, const char*) override { return -1; }
    std::string NormalizeUser(const char* name, const std::string& domain) override
    {
        return domain + "\\" + name;
    }
    int PostServerStatus(const std::string&, const char*) override { return 0; }
};

CConfigSyslogProfileService* Profile(int field, const char* event, const char* user,
                                     const char* addr, const char* perLog)
{
    CConfigSyslogProfileService* p = CConfigSyslogProfileService::CreateInstance();
    p->m_strName = field ? "field" : "regex";
    p->m_bFieldProfile = field;
    p->m_strEvent = event;
    if (field) {
        p->m_strUserNamePrefix = user;
        p->m_strUserNameDelimiter = " ";
        p->m_strAddressPrefix = addr;
        p->m_strAddressDelimiter = " ";
    } else {
        p->m_strUserNameRegex = user;
        p->m_strAddressRegex = addr;
    }
    p->m_strAddressPerLog = perLog;
    CompileSyslogProfileRegex(p);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullHost host;
    static std::vector<CConfigSyslogParseProfileService>* refs = [] {
        g_debugLevel = 0;
        auto* v = new std::vector<CConfigSyslogParseProfileService>();
        v->emplace_back(Profile(1, "Logout", "user=", "ip=", "3"), 1);
        v->emplace_back(Profile(0, "Login", "(user|uid)=(\\w*)", "src=([0-9a-f:.]+)", "3"), 0);
        v->emplace_back(Profile(1, "", "u=", "", "2"), 0);
        return v;
    }();
    if (size > 65535)
        return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    KaSyslogStaging staging(&host, 64);
    KaSyslogSplitDatagram(buf.data(), static_cast<uint32_t>(size),
                          [&](const char* m, uint32_t n) {
                              KaSyslogParseMessage(*refs, m, n, nullptr, &staging, 60, "d", 1);
                          });
    staging.Flush(true, 1);
    return 0;
}
