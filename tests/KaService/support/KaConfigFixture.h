#pragma once
// A loaded agent configuration for tests: a temporary install folder, the configuration
// holder in g_pCfg, a service object and a VM-sources stand-in that counts the entries it was
// given, all released at the end.
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <string>

// Counts the vmsource entries it is handed, as if it kept each one.
class CountingVMSources : public CVMSourcesIf {
public:
    int ParseSourceCfg(const kestrin::CConfigVMSource*) override
    {
        ++m_count;
        return 0;
    }
    size_t GetSourceCount() const override { return m_count; }
    int SchedTick() override
    {
        ++m_ticks;
        return 0;
    }
    size_t m_count = 0;
    std::atomic<int> m_ticks{0};
};

class KaConfigFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the configuration file with the text and loads it; the result of LoadConfig.
    int Load(const std::string& text);
    // A whole file: the declaration and the root element around the sections.
    static std::string Doc(const std::string& sections);
    // n copies of the element line, each with "%d" in it replaced by its index.
    static std::string Repeat(const std::string& line, int n);

    KaTestDir dir;
    CKaService svc;
    CountingVMSources vm;
};
