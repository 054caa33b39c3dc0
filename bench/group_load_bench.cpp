// Twenty firewalls each register a group query over the benchmark directory (100,000 users,
// 10,000 groups, 1.2 million memberships) with the real KaService program at once. Reported:
//  - the time to the first complete result and to the last (counters first_result_s,
//    all_results_s); every reply is checked: the same result digest for all twenty, every
//    group in groups_info, and the 100,000 members of a group that nests "Domain Users";
//  - meanwhile, that the agent's other work is not starved: a syslog login sent during the
//    runs reaches a connected firewall (syslog_update_ms) and a firewall connecting during
//    the runs receives the full table of 1,000 mappings (full_table_ms), each against the
//    same measure taken before the queries (..._idle_ms).
// One iteration; run it alone on a quiet machine for figures.
#include "bench/group_directory.h"
#include "common/runtime/KaLog.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/SyslogSender.h"
#include "tests/peers/FakeFirewall.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrin::test;
using Clock = std::chrono::steady_clock;

// Twenty firewalls each register their own query, told apart by QueryId(i).
constexpr int kFirewalls = 20;
// The table is filled with this many syslog logins before any measure is taken; the two later
// logins use kMappings and kMappings + 1 as their numbers.
constexpr int kMappings = 1000;

// Elapsed milliseconds since `since`, read from the steady clock so that wall-clock changes cannot
// skew a measure.
double Ms(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string Ip(int i)
{
    return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The agent's "ISE login" profile matches this line by Passed-Authentication and takes the user
// name and Framed-IP-Address from it, so login i maps user<i> to Ip(i).
std::string Login(int i)
{
    return "<181>ise: Passed-Authentication: UserName=user" + std::to_string(i) +
           ", Framed-IP-Address=" + Ip(i) + ", NAS=1";
}

// Thirty-two zero-padded hex digits plus the terminator: i = 0 gives thirty-one zeros and then 1,
// so each firewall's id is distinct.
std::string QueryId(int i)
{
    char id[33];
    snprintf(id, sizeof id, "%032x", i + 1);
    return id;
}

std::string QueryParams(const Slapd& slapd)
{
    const TestDirectory& d = slapd.Directory();
    return "<name>hq</name><query><update_interval>3600</update_interval><servers><entry name=\"127.0.0.1\"><port>" +
           std::to_string(slapd.LdapPort()) + "</port></entry></servers><bind_dn>" + TestBindDn(d) +
           "</bind_dn><bind_password>" + d.bindPassword + "</bind_password><base>" + d.suffix +
           "</base><ldap_type>active-directory</ldap_type><server_digest>s1</server_digest>"
           "<attributes><entry name=\"USER_EMAIL_ATTR\"><member>mail</member></entry></attributes></query>";
}

// Counts occurrences that do not overlap, because each search resumes past the previous match:
// Count("aaaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Reads a firewall's updates until it holds every address of `want`; false at the deadline.
bool ReadAddresses(FakeFirewall& fw, std::set<std::string> want, int timeoutMs)
{
    // The deadline is fixed once, so timeoutMs bounds the whole wait rather than each read.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!want.empty()) {
        // Each read gets only the time that is left, so it cannot block past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        auto msg = fw.ReadUntil(QRV_USER_MSG_CMD_USER_IP, static_cast<int>(left));
        if (!msg)
            return false;
        // Only additions remove an address from `want`, which is a copy and leaves the caller's
        // set as it was. Removals in the same update are ignored.
        for (const FwUidEntry& e : ParseUidEntries(*msg))
            if (e.add)
                want.erase(e.ip);
    }
    return true;
}

// Each message is one datagram on a fresh loopback socket. If the connect fails, the login is
// dropped without notice and the ReadAddresses that follows fails at its deadline.
void SendUdp(int port, const std::string& text)
{
    int fd = ConnectLoopback(AF_INET, SOCK_DGRAM, port);
    if (fd >= 0) {
        SendAll(fd, text);
        close(fd);
    }
}

void BM_TwentyQueriesAtOnce(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_ERROR;
    // The directory is started before the loop, so its setup is not part of the single iteration's
    // time.
    std::unique_ptr<Slapd> slapd = kestrin::bench::StartGroupDirectory();
    for (auto _ : state) {
        AgentProcess agent;
        // The port is free for both TCP and UDP, and the agent's syslog listener is put on it.
        const int syslogPort = FreeStreamAndDatagramPort();
        agent.WriteConfig(
            "<general-settings>\n<listening-port>" + std::to_string(agent.Port()) +
            "</listening-port>\n<syslog-listening enabled=\"1\" syslog-port=\"" + std::to_string(syslogPort) +
            "\"/>\n</general-settings>\n<syslog-profiles>\n<regex-identifier name=\"ISE login\" description=\"\" "
            "event-regex=\"Passed-Authentication\" address-regex=\"Framed-IP-Address=([0-9a-fA-F.:]+)\" "
            "username-regex=\"UserName=([^,]+)\"/>\n</syslog-profiles>\n<server-settings>\n<server-entry "
            "name=\"ise\" type=\"syslog\" address=\"127.0.0.1\" port=\"\" syslog-profile=\"ISE login\" "
            "default-domain=\"corp\"/>\n</server-settings>\n");
        agent.SetLogValue("SendInterval", 10);
        // Waiting for the syslog service's start line means the logins sent next find a listener.
        if (!agent.Start() || !agent.Logged("Kestrin Syslog service started.\r\n")) {
            state.SkipWithError(("agent: " + agent.Why()).c_str());
            break;
        }
        // A firewall that follows the table; the table gets kMappings logins.
        auto watcher = agent.ConnectFirewall();
        // `all` collects every address the table must hold, which is what a newly connected
        // firewall has to receive in full.
        std::set<std::string> all;
        for (int i = 0; i < kMappings; ++i) {
            SendUdp(syslogPort, Login(i));
            all.insert(Ip(i));
        }
        // The watcher must see all 1,000 additions before any measure is taken.
        if (!watcher || !ReadAddresses(*watcher, all, 60000)) {
            state.SkipWithError("the table was not filled");
            break;
        }
        // Idle measures: one more login, and a new firewall's full table.
        auto t = Clock::now();
        SendUdp(syslogPort, Login(kMappings));
        all.insert(Ip(kMappings));
        // The idle update time runs from sending one more login until the watcher reports its
        // address.
        const bool idleUpdate = ReadAddresses(*watcher, {Ip(kMappings)}, 30000);
        const double syslogIdle = Ms(t);
        t = Clock::now();
        auto late = agent.ConnectFirewall();
        // The table now holds 1,001 addresses, and the new firewall must receive every one of
        // them.
        const bool idleTable = late && ReadAddresses(*late, all, 30000);
        const double tableIdle = Ms(t);
        // Disconnecting the late firewall keeps it out of the load phase.
        late.reset();

        // The twenty queries, at once.
        std::vector<std::unique_ptr<FakeFirewall>> fws;
        // All firewalls are connected before `start`, so connect time is not part of
        // first_result_s or all_results_s.
        for (int i = 0; i < kFirewalls; ++i)
            fws.push_back(agent.ConnectFirewall());
        const auto start = Clock::now();
        for (int i = 0; i < kFirewalls; ++i) {
            if (!fws[i] || !fws[i]->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(*slapd), "",
                                         true, QueryId(i).c_str())) {
                state.SkipWithError("a firewall could not register its query");
                return;
            }
        }
        // The agent's other work meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        t = Clock::now();
        SendUdp(syslogPort, Login(kMappings + 1));
        all.insert(Ip(kMappings + 1));
        const bool loadUpdate = ReadAddresses(*watcher, {Ip(kMappings + 1)}, 60000);
        const double syslogLoad = Ms(t);
        t = Clock::now();
        late = agent.ConnectFirewall();
        // By now the full table holds 1,002 addresses.
        const bool loadTable = late && ReadAddresses(*late, all, 60000);
        const double tableLoad = Ms(t);
        late.reset();

        // Every query's result.
        std::vector<std::string> digests(kFirewalls);
        // `info` keeps the body of the first complete reply, and groups are counted from it.
        std::string info;
        double first = 0;
        double last = 0;
        int done = 0;
        const auto deadline = start + std::chrono::minutes(15);
        while (done < kFirewalls && Clock::now() < deadline) {
            for (int i = 0; i < kFirewalls; ++i) {
                // A firewall whose digest is already set has finished and is not polled again.
                if (!digests[i].empty())
                    continue;
                fws[i]->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, QueryId(i).c_str());
                auto r = fws[i]->ReadUntil(QRV_USER_MSG_CMD_GROUP, 60000);
                // A reply that reports failure ends the benchmark at once. A missing reply is
                // retried on the next pass.
                if (r && !r->Success()) {
                    state.SkipWithError(("get group: " + r->Param("error") + "; " + agent.Why()).c_str());
                    return;
                }
                // Prefixing "0" lets a missing finish_ts parse as 0 instead of throwing: ""
                // becomes "0", which is 0, and "17" becomes "017", which is 17. Zero means the
                // query has not finished yet.
                if (!r || std::stoul("0" + r->Param("finish_ts")) == 0)
                    continue;
                digests[i] = r->Param("result_digest");
                // Completion times are taken when a finished reply is polled, so they include up
                // to one pass of polling plus the 200 ms pause.
                const double s = Ms(start) / 1000;
                if (done++ == 0) {
                    first = s;
                    info = r->Body();
                }
                last = s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const size_t groups = Count(info, "<entry name=");
        bool sameDigests = true;
        for (const std::string& d : digests)
            sameDigests = sameDigests && d.size() == 32 && d == digests[0];
        // Domain Users is nested into nest0, and every user is in Domain Users through
        // primaryGroupID, so nest0 should list all 100,000 users.
        fws[0]->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP_USERS,
                     "<group>cn=nest0,ou=groups," + slapd->Directory().suffix + "</group>", "", true,
                     QueryId(0).c_str());
        auto nest = fws[0]->ReadUntil(QRV_USER_MSG_CMD_GROUP_USERS, 60000);
        const size_t nested = nest && nest->Success() ? Count(nest->Body(), "<entry name=") : 0;
        // The reply must hold at least the 10,000 plain groups plus the ten nest groups, and it
        // may list more.
        const bool correct = done == kFirewalls && sameDigests &&
                             groups >= kestrin::bench::kGroups + kestrin::bench::kNested && nested == kestrin::bench::kUsers;
        // The counters are recorded even when the run is then marked as failed.
        state.counters["groups"] = static_cast<double>(groups);
        state.counters["nested_members"] = static_cast<double>(nested);

        state.counters["first_result_s"] = first;
        state.counters["all_results_s"] = last;
        state.counters["syslog_update_idle_ms"] = syslogIdle;
        state.counters["syslog_update_ms"] = syslogLoad;
        state.counters["full_table_idle_ms"] = tableIdle;
        state.counters["full_table_ms"] = tableLoad;
        if (!correct || !idleUpdate || !idleTable || !loadUpdate || !loadTable) {
            // The message names failed queries, differing digests and missing load measures. A
            // failed idle measure makes the run fail without being named.
            state.SkipWithError(("results: " + std::to_string(done) + " of " + std::to_string(kFirewalls) +
                                 (sameDigests ? "" : ", digests differ") + ", " + std::to_string(groups) +
                                 " groups, " + std::to_string(nested) + " members of nest0" +
                                 (loadUpdate ? "" : ", syslog update missing") + (loadTable ? "" : ", full table missing"))
                                    .c_str());
        }
        // The firewalls and the watcher disconnect before the agent is stopped.
        fws.clear();
        watcher.reset();
        agent.Stop();
    }
}
// A single iteration reported in seconds of wall time, because the work runs in the agent process,
// not on this thread.
BENCHMARK(BM_TwentyQueriesAtOnce)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
