#pragma once
// Points the debug log at a temporary install folder for one test and reads back what was
// logged. The log level is raised to Verbose for the test and restored afterwards.
#include "common/runtime/KaLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrin::test {

class LogCapture {
public:
    explicit LogCapture(uint32_t level = KA_LOG_LEVEL_VERBOSE) : m_oldLevel(g_debugLevel.load())
    {
        char tmpl[] = "/tmp/kestrin-log-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        if (const char* old = std::getenv("KESTRIN_INSTALL_DIR"))
            m_oldDir = old;
        setenv("KESTRIN_INSTALL_DIR", m_dir.c_str(), 1);
        g_debugLevel = level;
    }
    ~LogCapture()
    {
        g_debugLevel = m_oldLevel;
        if (m_oldDir.empty())
            unsetenv("KESTRIN_INSTALL_DIR");
        else
            setenv("KESTRIN_INSTALL_DIR", m_oldDir.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Everything logged so far.
    std::string Text() const
    {
        std::ifstream in(m_dir + "/KaDebug.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t Count(const std::string& text) const
    {
        std::string all = Text();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    }

private:
    uint32_t m_oldLevel;
    std::string m_dir;
    std::string m_oldDir;
};

}  // namespace kestrin::test
