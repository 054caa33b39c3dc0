#pragma once
// Fakes for the configuration tests: a credential store in memory that can refuse writes and
// counts its calls, and a domain-controller locator that answers from a table at once.
#include "common/platform/CredStore.h"
#include "common/platform/DcLocator.h"

#include <map>
#include <string>

class FakeCredStore : public kestrin::ICredStore {
public:
    uint32_t Write(const std::string& target, const std::string& blob) override;
    uint32_t Read(const std::string& target, std::string& blob) override;
    uint32_t Delete(const std::string& target) override;

    std::map<std::string, std::string> creds;
    bool refuseWrites = false;
    int writes = 0, reads = 0, deletes = 0;
};

class FakeDcLocator : public kestrin::IDcLocator {
public:
    uint32_t DsGetDcName(const std::string& domain, unsigned flags, kestrin::DcInfo& out) override;

    std::map<std::string, std::string> flatNames;  // domain -> flat name
    int calls = 0;
};

#include "tests/config/support/TempSystem.h"

// A temporary system folder (for the key file) with the fake store and locator installed and
// the NetBIOS lookup's retry sleep made instant; NetbiosSleeps() counts the sleeps.
class ConfigFixture : public TempSystemTest {
protected:
    void SetUp() override;
    void TearDown() override;
    static int NetbiosSleeps();

    FakeCredStore m_store;
    FakeDcLocator m_locator;
};
