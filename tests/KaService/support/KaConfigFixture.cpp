/*
 * SetUp points the global configuration, VM-sources and service pointers at objects the fixture
 * owns, and TearDown resets each of them. Load writes the configuration file into the temporary
 * folder and asks the service to read it.
 */
#include "tests/KaService/support/KaConfigFixture.h"

void KaConfigFixture::SetUp()
{
    // The system directory is the "system/" subfolder of the install folder; Path already ends in
    // a slash.
    setenv("KESTRIN_SYSTEM_DIR", (dir.Path() + "system/").c_str(), 1);
    svc.m_installDir = dir.Path();
    g_pCfg = CKaConfig::CreateInstance();
    g_VMSources = &vm;
    g_pKaService = &svc;
}

void KaConfigFixture::TearDown()
{
    delete g_pCfg;
    g_pCfg = nullptr;
    g_VMSources = nullptr;
    g_pKaService = nullptr;
    unsetenv("KESTRIN_SYSTEM_DIR");
}

int KaConfigFixture::Load(const std::string& text)
{
    dir.Write("KestrinAgentConfig.xml", text);
    return svc.LoadConfig();
}

std::string KaConfigFixture::Doc(const std::string& sections)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n" + sections +
           "</kestrin-agent-config>\r\n";
}

std::string KaConfigFixture::Repeat(const std::string& line, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string l = line;
        size_t pos;
        // Every "%d" in the line is replaced, so "<a id=\"%d\"/>" with n=2 gives id 0 and id 1 on
        // two CRLF-ended lines.
        while ((pos = l.find("%d")) != std::string::npos)
            l.replace(pos, 2, std::to_string(i));
        out += l + "\r\n";
    }
    return out;
}
