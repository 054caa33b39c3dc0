// The DvService program's listing at an AirWatch server with Windows authentication (NTLM alone,
// or Negotiate and NTLM as IIS offers them) whose verdicts come from a real domain: Samba's domain controller (its NetBIOS domain beyond ASCII) judges every login through
// its own NTLM acceptor (tests/peers/MdmNtlmDomain.h). Names and passwords beyond ASCII log on,
// each on its own and all together, in each form of the account; a wrong password is refused
// and said at Warn, naming the server. The password is kept in the configuration's protected
// form, as the console writes it.
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/MdmNtlmDomain.h"
#include "tests/peers/SambaDcSuite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kestrin::test;

namespace {

class DvNtlmSambaTest : public SambaDcSuite<MdmNtlmDomain> {};

TEST_F(DvNtlmSambaTest, ListingLogsOnAsTheDomainJudges)
{
    auto transcript = std::make_shared<NtlmAuthTranscript>();
    FakeAirWatch aw;
    aw.tenantCode = "T1";
    aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    ASSERT_TRUE(aw.Start());
    for (const MdmNtlmOffer& offer : kMdmNtlmOffers)
    for (const MdmNtlmCase& c : kMdmNtlmCases) {
        SCOPED_TRACE(std::string(offer.what) + ", " + c.what + ": " + c.account);
        aw.AcceptNtlm(SambaNtlmAcceptor::Factory(s_domain.Dc()->Dir() + "etc/smb.conf", transcript), offer.schemes);
        DvTestDir dir;  // the install and system folders of this run
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetDword("DebugLevel", KA_LOG_LEVEL_INFO), 0u);
        aw.ClearRequests();
        const size_t verdictsBefore = transcript->Lines().size();
        std::string config =
            DvTestDir::SampleConfig(c.password, "evt-pw", true, "AirWatch", "127.0.0.1:" + std::to_string(aw.Port()));
        const size_t user = config.find("username=\"apiuser\"");
        ASSERT_NE(user, std::string::npos);
        config.replace(user, 18, std::string("username=\"") + c.account + "\"");
        const int pid = StartDvConsole(dir, config);
        ASSERT_GT(pid, 0) << dir.Log();
        EXPECT_TRUE(WaitFor([&] { return dir.Logged("GetAllDevicesFromMdm: End!"); }, 120000)) << dir.Log();
        EXPECT_EQ(InterruptDvService(pid), 0);

        const std::vector<std::string> verdicts = transcript->Lines();
        ASSERT_GT(verdicts.size(), verdictsBefore) << "the domain saw no authenticate message";
        EXPECT_EQ(verdicts.back().substr(0, 2), c.logsOn ? "AF" : "NA") << verdicts.back();
        bool listed = false;
        for (const FakeAirWatch::Request& r : aw.Requests())
            listed = listed || (r.path == FakeAirWatch::kDevicesPath && r.status == 200);
        EXPECT_EQ(listed, c.logsOn);
        const std::string log = dir.Log();
        EXPECT_EQ(log.find("The MDM server 127.0.0.1:" + std::to_string(aw.Port()) + " refused the login of " +
                           c.account + " for /API/mdm/devices/search") != std::string::npos,
                  !c.logsOn)
            << log;
        EXPECT_EQ(log.find("Cannot receive MDM response"), std::string::npos) << log;
        EXPECT_EQ(log.find(c.password), std::string::npos) << "a password is never logged";
    }
}

}  // namespace
