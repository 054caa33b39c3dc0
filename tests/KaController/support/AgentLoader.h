#pragma once
// The agent's own configuration loader run on an install folder's "KestrinAgentConfig.xml", so
// the console's tests can check that what the console wrote is what the agent reads. Header
// only: the tests that use it link the agent's core.
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "common/config/ConfigVMSource.h"

#include <memory>
#include <string>
#include <vector>

class AgentLoader {
public:
    explicit AgentLoader(const std::string& installDir)
    {
        m_svc.m_installDir = installDir;
        g_pCfg = CKaConfig::CreateInstance();
        g_VMSources = &m_vm;
        g_pKaService = &m_svc;
    }
    ~AgentLoader()
    {
        delete g_pCfg;
        g_pCfg = nullptr;
        g_VMSources = nullptr;
        g_pKaService = nullptr;
    }
    AgentLoader(const AgentLoader&) = delete;
    AgentLoader& operator=(const AgentLoader&) = delete;

    int Load() { return m_svc.LoadConfig(); }
    const CKaConfig& Cfg() const { return *g_pCfg; }
    size_t VmSources() const { return m_vm.sources.size(); }
    // The VM sources as the agent's loader handed them on (name, address, port, interval...).
    const std::vector<std::unique_ptr<kestrin::CConfigVMSource>>& Sources() const { return m_vm.sources; }

private:
    struct RecordingVMSources : CVMSourcesIf {
        int ParseSourceCfg(const kestrin::CConfigVMSource* cfg) override
        {
            auto copy = std::make_unique<kestrin::CConfigVMSource>();
            copy->CopyFrom(*cfg);
            sources.push_back(std::move(copy));
            return 0;
        }
        std::vector<std::unique_ptr<kestrin::CConfigVMSource>> sources;
    };
    CKaService m_svc;
    RecordingVMSources m_vm;
};
