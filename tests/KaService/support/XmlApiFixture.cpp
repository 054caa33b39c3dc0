/*
 * Sets up and tears down the global state an XML API server needs, creates and destroys that
 * server, and reads back what the recording links received. SetUp installs the globals before any
 * server exists: the system folder variable, the configuration and the service with its mapping
 * table. MakeServer and DropServer can then replace the server while those stay in place. TearDown
 * drops the server first and releases the globals after it.
 */
#include "tests/KaService/support/XmlApiFixture.h"

#include "common/runtime/MsgLogs.h"
#include "common/platform/Sync.h"
#include "tests/peers/TestCerts.h"

#include <openssl/ssl.h>

int RecordingLogLink::SendLogs(CMsgLogs* pLogs)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* body = pLogs->GetBody();
        m_bodies.emplace_back(body != nullptr ? body : "");
    }
    // The message is destroyed only after its body has been copied; SendLogs disposes of every
    // message and always returns 0.
    pLogs->Destroy();
    return 0;
}

std::vector<std::string> RecordingLogLink::Bodies()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bodies;
}

void XmlApiFixture::SetUp()
{
    setenv("KESTRIN_SYSTEM_DIR", (dir.Path() + "system/").c_str(), 1);
    svc.m_installDir = dir.Path();
    ASSERT_EQ(0, svc.m_userIpMap.Init("", "", "", nullptr, 4096));
    g_pCfg = CKaConfig::CreateInstance();
    g_pCfg->m_general.m_bXmlApiEnabled = 1;
    g_pCfg->m_general.m_strXmlApiPort = "0";
    g_pKaService = &svc;
}

void XmlApiFixture::TearDown()
{
    DropServer();
    svc.m_userIpMap.Cleanup();
    delete g_pCfg;
    g_pCfg = nullptr;
    g_pKaService = nullptr;
    unsetenv("KESTRIN_SYSTEM_DIR");
}

void XmlApiFixture::MakeServer(bool start)
{
    DropServer();
    server = COpenLdap::CreateInstance();
    ASSERT_NE(nullptr, server);
    server->m_installDir = dir.Path();
    ASSERT_EQ(0, server->Init());
    g_pOpenLdap = server;
    if (start) {
        SSL_CTX* ctx = kestrin::test::TestCerts::Shared().NewServerCtx(true);
        server->SetTlsContext(ctx);
        SSL_CTX_free(ctx);
    }
    // Start makes the folders; a server that does not listen still needs them.
    if (!start)
        g_pCfg->m_general.m_bXmlApiEnabled = 0;
    ASSERT_EQ(0, server->Start());
    // The flag is set back to enabled whichever way Start ran, so later code sees the XML API as
    // enabled.
    g_pCfg->m_general.m_bXmlApiEnabled = 1;
}

void XmlApiFixture::DropServer()
{
    if (server == nullptr)
        return;
    server->Stop();
    server->Cleanup();
    // The global is cleared before the delete, so nothing can reach the freed server through
    // g_pOpenLdap.
    g_pOpenLdap = nullptr;
    delete server;
    server = nullptr;
}

int XmlApiFixture::Process(const std::string& doc, std::string* reply, int cacheFile,
                           const char* source)
{
    std::string payload;
    // Processing runs with thread id 0, and the reply is copied out only when the caller asks for
    // it.
    int rc = server->ProcessUidMessage(doc.c_str(), payload, 0, cacheFile, source);
    if (reply != nullptr)
        *reply = payload;
    return rc;
}

std::vector<std::string> XmlApiFixture::Statuses()
{
    std::lock_guard<std::mutex> guard(devLink.lock);
    std::vector<std::string> out;
    for (const auto& [name, status] : devLink.serverStatuses)
        out.push_back(name + "|" + status);
    return out;
}

bool XmlApiFixture::WaitStatus(const std::string& text)
{
    // 1000 passes of 10 ms give about 10 s; each pass reads a fresh copy of the statuses under
    // devLink.lock and matches on a substring.
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& s : Statuses()) {
            if (s.find(text) != std::string::npos)
                return true;
        }
        kestrin::Sleep(10);
    }
    return false;
}
