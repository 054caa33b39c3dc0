/*
 * Implements the configuration tests' doubles: a map-backed credential store that counts every
 * call and can refuse writes, and a domain locator answering from a table. It also holds the
 * fixture that installs both, plus a counting NetBIOS sleep, before each test and uninstalls them
 * afterwards.
 */
#include "tests/config/support/ConfigFakes.h"

#include "common/config/ConfigXml.h"
#include "common/platform/LastError.h"

using namespace kestrin;

// The call is counted even when refused. A refusal returns ERROR_ACCESS_DENIED and leaves creds
// unchanged.
uint32_t FakeCredStore::Write(const std::string& target, const std::string& blob)
{
    ++writes;
    if (refuseWrites)
        return ERROR_ACCESS_DENIED;
    creds[target] = blob;
    return 0;
}

uint32_t FakeCredStore::Read(const std::string& target, std::string& blob)
{
    ++reads;
    auto it = creds.find(target);
    // On a miss the output is cleared and ERROR_NOT_FOUND is returned.
    blob = it == creds.end() ? std::string() : it->second;
    return it == creds.end() ? static_cast<uint32_t>(ERROR_NOT_FOUND) : 0u;
}

uint32_t FakeCredStore::Delete(const std::string& target)
{
    ++deletes;
    // Deleting an absent target returns ERROR_NOT_FOUND.
    return creds.erase(target) ? 0u : static_cast<uint32_t>(ERROR_NOT_FOUND);
}

// The flags are ignored, and only the domain is looked up.
uint32_t FakeDcLocator::DsGetDcName(const std::string& domain, unsigned, DcInfo& out)
{
    ++calls;
    auto it = flatNames.find(domain);
    if (it == flatNames.end())
        return ERROR_NO_SUCH_DOMAIN;
    out.domainName = it->second;
    return 0;
}

#include "common/config/NetbiosDomain.h"

namespace {
int g_netbiosSleeps = 0;
// Stands in for the retry sleep, so lookups do not wait and the count shows how many retries ran.
void CountSleep(uint32_t)
{
    ++g_netbiosSleeps;
}
}  // namespace

void ConfigFixture::SetUp()
{
    TempSystemTest::SetUp();
    g_netbiosSleeps = 0;
    SetCredStore(&m_store);
    SetDcLocator(&m_locator);
    SetNetbiosLookupSleep(CountSleep);
    // Each test starts as a program does: no password yet read as a protected form.
    ForgetPasswordsReadAsProtected();
}

void ConfigFixture::TearDown()
{
    // Uninstalls in the reverse order of SetUp, before the folder is removed.
    SetNetbiosLookupSleep(nullptr);
    SetDcLocator(nullptr);
    SetCredStore(nullptr);
    TempSystemTest::TearDown();
}

int ConfigFixture::NetbiosSleeps()
{
    return g_netbiosSleeps;
}
