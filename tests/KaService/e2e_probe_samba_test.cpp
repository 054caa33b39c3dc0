// NTLM judged by a real domain: a Samba domain controller (tests/peers/SambaDc.h) with the
// probes' accounts. The real KaService program probes a client machine whose WinRM listener
// offers only Negotiate and Kerberos and hands the probe's NTLM tokens to Samba's own acceptor
// (ntlm_auth, which has the controller's winbind check them); and winbind's privileged pipe,
// through which the relay has logons checked, is tried from an account that may not use it.
#include "KaService/DevLink/NtlmWinbind.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/FirewallTable.h"
#include "tests/KaService/support/ProbeSetup.h"
#include "tests/peers/OtherUserPeer.h"
#include "tests/peers/SambaDcSuite.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace kestrin::test;

namespace {

const char kProbePassword[] = "Probe-Pass1!";
// A password with a character beyond the basic plane (U+1D11E, musical symbol G clef): its
// UTF-16 form holds a surrogate pair.
const char kClefPassword[] = "Pass-\U0001D11E-1";
// Accounts whose names hold lower-case letters beyond ASCII: the NTLMv2 key takes the name
// upper-cased as the domain upper-cases it.
const char kNamesPassword[] = "Names-Pass1!";

SambaDcOptions ProbeDomain()
{
    SambaDcOptions options;
    options.users = {{"svc-probe", kProbePassword, false}, {"svc-clef", kClefPassword, false},
                     {"jörg", kNamesPassword, false},  {"élodie", kNamesPassword, false},
                     {"νίκος", kNamesPassword, false}, {"жанна", kNamesPassword, false}};
    return options;
}

class E2eSambaNtlm : public SambaDcSuite<ProbeDomain> {};

// The probe of a machine on which KTEST\zoe works, for one account: its NTLM answer logs on
// at Samba's acceptor (the machine's user becomes the mapping), or it is refused.
TEST_F(E2eSambaNtlm, ProbeLogsOnAtSambasAcceptorWithTheRightPasswordOnly)
{
    ClientMachines machines({"10.77.0.61"}, {"127.0.0.61"});
    FakeWinRm& fake = machines.fake;
    ASSERT_TRUE(fake.Started());
    auto transcript = std::make_shared<NtlmAuthTranscript>();
    fake.SetAcceptor(SambaNtlmAcceptor::Factory(s_domain.Dc()->Dir() + "etc/smb.conf", transcript));
    fake.SetMachine("127.0.0.61", WinRmMachine{{"KTEST\\Zoe"}, 0, ""});

    const struct {
        const char* what;
        ProbeAccount account;
        bool logsOn;
    } cases[] = {
        {"DOMAIN\\user", {"svc-probe", "KTEST", kProbePassword}, true},
        {"user@domain", {"svc-probe@ktest.example", "", kProbePassword}, true},
        {"beyond the basic plane", {"KTEST\\svc-clef", "", kClefPassword}, true},
        {"wrong password", {"svc-probe", "KTEST", "Probe-Pass2!"}, false},
        {"German", {"jörg", "KTEST", kNamesPassword}, true},
        {"French", {"élodie", "KTEST", kNamesPassword}, true},
        {"Greek", {"KTEST\\νίκος", "", kNamesPassword}, true},
        {"Cyrillic", {"жанна", "KTEST", kNamesPassword}, true},
        {"non-ASCII name, wrong password", {"jörg", "KTEST", "Names-Pass2!"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t verdictsBefore = transcript->Lines().size();
        const int failuresBefore = fake.AuthFailures();
        AgentProcess agent;
        agent.WriteConfig(ProbeConfig(agent.Port(), true, fake.Port(), "3", c.account));
        ASSERT_TRUE(agent.Start()) << agent.Why();
        auto fw = agent.ConnectFirewall();
        ASSERT_NE(fw, nullptr) << agent.Why();
        ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP, "",
                             "<ips><member>10.77.0.61</member></ips>"));
        if (c.logsOn) {
            FirewallTable table(*fw);
            EXPECT_TRUE(table.ReadUntilMapped({"10.77.0.61"}, 30000)) << agent.Why();
            EXPECT_EQ(table.mappings["10.77.0.61"], "ktest\\zoe");
        } else {
            EXPECT_TRUE(agent.Logged("Probing IP 10.77.0.61 with WMI failed", 1, 30000)) << agent.Why();
            EXPECT_GT(fake.AuthFailures(), failuresBefore);
        }
        const std::vector<std::string> lines = transcript->Lines();
        ASSERT_GT(lines.size(), verdictsBefore) << "Samba's acceptor saw no authenticate message";
        EXPECT_EQ(lines.back().substr(0, 2), c.logsOn ? "AF" : "NA") << lines.back();
        EXPECT_EQ(agent.Stop(), 0) << agent.Why();
    }
    EXPECT_EQ(fake.NtlmSchemeRefusals(), 0);
}

// winbind answers every account on its ordinary pipe, but checks logons only over its
// privileged pipe (here in the controller's private folder, which only root may enter): an
// account without the privileged pipe's group is told so, naming the group.
TEST_F(E2eSambaNtlm, PrivilegedPipeIsCheckedAndTheMissingGroupNamed)
{
    CWinbindDomain asRoot;
    NtlmDomainNames names;
    std::string why, advice;
    ASSERT_TRUE(asRoot.Ping(&names));
    EXPECT_EQ(names.netbios, "KTEST");
    EXPECT_TRUE(asRoot.CanAuthenticate(&why, &advice)) << why;

    // The same calls from the other user, in a child: 1 = ping answered, 2 = logons may be
    // checked, 4 = the refusal names the group.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUserUid) != 0 || setuid(kOtherUserUid) != 0)
            _exit(99);
        CWinbindDomain other;
        NtlmDomainNames seen;
        std::string reason, fix;
        int result = other.Ping(&seen) ? 1 : 0;
        if (other.CanAuthenticate(&reason, &fix))
            result |= 2;
        if (reason.find("privileged pipe") != std::string::npos &&
            fix.find("(uid 65534) to the group winbindd_priv") != std::string::npos &&
            fix.find("restart the agent") != std::string::npos)
            result |= 4;
        _exit(result);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1 | 4);
}

}  // namespace
