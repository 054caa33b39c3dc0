// The NTLM login over HTTP that every client of the system runs: which replies end it, which
// start it over (a bare offer, an answer that went out on a new connection), the bound on its
// requests, and the challenge read from the WWW-Authenticate values.
#include "common/platform/HttpNtlm.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using kestrin::HttpAuthLeg;
using kestrin::HttpNtlmResult;

namespace {

// Tokens that say which leg they are: "NEG" and "AUTH(<challenge>)"; "bad" cannot be answered.
class ScriptedInitiator : public kestrin::INtlmInitiator {
public:
    std::string NegotiateToken() override { return "NEG"; }
    std::string AuthenticateToken(const std::string& challenge) override
    {
        return challenge == "bad" ? std::string() : "AUTH(" + challenge + ")";
    }
};

// One scripted reply: no reply at all (the transfer failed), or a status with its offers and
// whether the request had to open a connection.
struct Reply {
    bool replied;
    long status;
    std::vector<std::string> challenges;
    bool newConnection;
};

const Reply kChallenge{true, 401, {"NTLM CH1"}, false};
const Reply kBare{true, 401, {"NTLM"}, false};
const Reply kOk{true, 200, {}, false};

}  // namespace

TEST(HttpNtlm, LoginOutcomes)
{
    const struct {
        const char* what;
        std::vector<Reply> replies;
        HttpNtlmResult result;
        long status;            // of the last reply
        size_t requests;        // sent
    } cases[] = {
        {"challenge, then let in", {kChallenge, kOk}, HttpNtlmResult::Replied, 200, 2},
        {"let in without a challenge", {kOk}, HttpNtlmResult::Replied, 200, 1},
        {"refused on the connection of the challenge", {kChallenge, kBare}, HttpNtlmResult::Replied, 401, 2},
        {"answer on a new connection, then a whole login",
         {kChallenge, {true, 401, {"NTLM"}, true}, kChallenge, kOk},
         HttpNtlmResult::Replied,
         200,
         4},
        {"every answer on a new connection",
         {kChallenge, {true, 401, {"NTLM"}, true}, kChallenge, {true, 401, {"NTLM"}, true}},
         HttpNtlmResult::Incomplete,
         401,
         4},
        {"bare offers only", {kBare, kBare, kBare, kBare, kBare}, HttpNtlmResult::Incomplete, 401, 4},
        {"a challenge as the bound's last request", {kBare, kBare, kBare, kChallenge}, HttpNtlmResult::Incomplete, 401, 4},
        {"an unreadable challenge", {{true, 401, {"NTLM bad"}, false}}, HttpNtlmResult::Unusable, 401, 1},
        {"no reply to the answer", {kChallenge, {false, 0, {}, false}}, HttpNtlmResult::NoReply, 401, 2},
        {"a challenge among other offers",
         {{true, 401, {"Basic realm=\"x\"", "ntlm  CH2", "Negotiate"}, false}, kOk},
         HttpNtlmResult::Replied,
         200,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<Reply> script(c.replies.begin(), c.replies.end());
        std::vector<std::string> sent;
        ScriptedInitiator ntlm;
        HttpAuthLeg leg;
        std::string why;
        const HttpNtlmResult result = kestrin::HttpNtlmLogin(
            "NTLM", ntlm, 4,
            [&](const std::string& authorization, HttpAuthLeg& l) {
                sent.push_back(authorization);
                if (script.empty()) {
                    ADD_FAILURE() << "more requests than scripted";
                    return false;
                }
                const Reply r = script.front();
                script.pop_front();
                if (!r.replied)
                    return false;
                l.status = r.status;
                l.challenges = r.challenges;
                l.newConnection = r.newConnection;
                return true;
            },
            leg, why);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(leg.status, c.status);
        EXPECT_EQ(sent.size(), c.requests);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], "Authorization: NTLM NEG");
        if (sent.size() > 1 && c.replies[0].challenges == kChallenge.challenges) {
            EXPECT_EQ(sent[1], "Authorization: NTLM AUTH(CH1)");
        }
        EXPECT_EQ(why.empty(), result == HttpNtlmResult::Replied || result == HttpNtlmResult::NoReply) << why;
    }
}

TEST(HttpNtlm, SchemeTokens)
{
    const std::vector<std::string> offers = {"Basic realm=\"a b\"", "NTLMX tok0", "ntlm\tTOK1", "Negotiate TOK2, NTLM"};
    EXPECT_EQ(kestrin::HttpSchemeToken(offers, "NTLM"), "TOK1");
    EXPECT_EQ(kestrin::HttpSchemeToken(offers, "Negotiate"), "TOK2");
    EXPECT_EQ(kestrin::HttpSchemeToken({"NTLM", "NTLM ,x"}, "NTLM"), "");
    EXPECT_TRUE(kestrin::HttpOffersScheme({"NTLM"}, "ntlm"));
    EXPECT_FALSE(kestrin::HttpOffersScheme({"NTLMX"}, "NTLM"));
    std::string value;
    EXPECT_TRUE(kestrin::HttpHeaderValue("www-authenticate:  NTLM abc \r\n", "WWW-Authenticate", value));
    EXPECT_EQ(value, "NTLM abc");
    EXPECT_FALSE(kestrin::HttpHeaderValue("WWW-Authenticate-X: y", "WWW-Authenticate", value));
}
