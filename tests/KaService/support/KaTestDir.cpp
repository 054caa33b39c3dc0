/*
 * Makes a unique temporary folder with mkdtemp and publishes it in KESTRIN_INSTALL_DIR. It also
 * raises debug logging to verbose. Every file helper resolves names inside this folder. The
 * destructor removes the folder and the variable.
 */
#include "tests/KaService/support/KaTestDir.h"

#include "common/runtime/KaLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

KaTestDir::KaTestDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kasvc-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so tmpl holds the real name
    // afterwards. Failure throws, because no test can run without the folder.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl + "/";
    setenv("KESTRIN_INSTALL_DIR", m_path.c_str(), 1);
    g_debugLevel = KA_LOG_LEVEL_VERBOSE;
}

KaTestDir::~KaTestDir()
{
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
    unsetenv("KESTRIN_INSTALL_DIR");
}

void KaTestDir::Write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string KaTestDir::Read(const std::string& name) const
{
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void KaTestDir::ClearLog() const
{
    std::error_code ec;
    std::filesystem::remove(File("KaDebug.log"), ec);
}
