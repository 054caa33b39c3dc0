/*
 * Takes a syslog message and tries the server's parse profiles in order; the first profile that
 * matches yields a user name and its addresses, and no later profile is tried. Field profiles find
 * the event text, user prefix and address prefixes with bounded substring searches and cut each
 * field at a delimiter. Regex profiles run pcre patterns through
 * qrv_kestrin_syslog_server_apply_regex_to_msg, whose cursor moves forward only for address
 * patterns. Login profiles add the user's name and each usable address to the staging table.
 * Logout profiles remove them both from the host's mapping table and from staging.
 */
#include "KaService/Monitors/Syslog/KaSyslogParse.h"

#include "KaService/Service/IncExcNet.h"
#include "common/config/ConfigXml.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <ctime>

using kestrin::SYSLOG_PARSE_PROFILE_LOGOUT;

namespace {

// A message longer than this many bytes is left out of the debug log; a shorter one is printed
// whole.
constexpr uint32_t kShownMsgChars = 196;
constexpr int kOvectorInts = 30;
// With 30 ints pcre_exec returns at most 10 start/end pairs: the whole match and up to 9 groups.
constexpr int kOvectorPairs = kOvectorInts / 3;  // pcre keeps the last third for itself

// The end of the text that starts at p: its first NUL or limit.
const char* TextEnd(const char* p, const char* limit)
{
    const void* nul = memchr(p, '\0', static_cast<size_t>(limit - p));
    return nul != nullptr ? static_cast<const char*>(nul) : limit;
}

// The field after a marker: up to the first character of delim (none when delim is empty) or
// the end of the text.
const char* FieldEnd(const char* p, const char* limit, const std::string& delim)
{
    const char* end = TextEnd(p, limit);
    if (!delim.empty()) {
        // Only the delimiter's first character ends the field: with delimiter ", " the text
        // "bob,x" yields "bob".
        const void* d = memchr(p, delim[0], static_cast<size_t>(end - p));
        if (d != nullptr)
            return static_cast<const char*>(d);
    }
    return end;
}

// How many addresses a message carries: the leading decimal number of the setting, 0 for none,
// at most the three a message can hold.
uint32_t AddressesPerLog(const std::string& text)
{
    // For example, "2" gives 2, while "" and "-1" give 0; values above KA_SYSLOG_MAX_ADDRS are
    // clamped to it.
    int32_t n = kestrin::ConfigAtoi(text);
    if (n <= 0)
        return 0;
    return n > static_cast<int32_t>(KA_SYSLOG_MAX_ADDRS) ? KA_SYSLOG_MAX_ADDRS
                                                         : static_cast<uint32_t>(n);
}

enum class Verdict { kNoMatch, kMatch, kDrop };

void LogUserTooLong(const std::string& user)
{
    KA_LOG_ERROR("Username %s exceeds max length of limit of %u bytes\r\n", user.c_str(),
                 KA_SYSLOG_MAX_USER_LEN);
}

Verdict MatchField(const CConfigSyslogProfileService& p, const char* msg, uint32_t len,
                   std::string& user, std::vector<std::string>& addrs)
{
    const char* limit = msg + len;
    // The event and the user prefix are both searched from the message start, so their order in
    // the message does not matter.
    if (qrv_strnstr(msg, p.m_strEvent.c_str(), len) == nullptr)
        return Verdict::kNoMatch;
    const char* u = qrv_strnstr(msg, p.m_strUserNamePrefix.c_str(), len);
    if (u == nullptr)
        return Verdict::kNoMatch;
    u += p.m_strUserNamePrefix.size();
    if (u > limit)
        return Verdict::kNoMatch;
    const char* uEnd = FieldEnd(u, limit, p.m_strUserNameDelimiter);
    user.assign(u, uEnd);
    // An empty user lets the next profile try; an over-long user returns kDrop, which ends the
    // whole parse.
    if (user.empty()) {
        KA_LOG_DEBUG("Username is empty\r\n");
        return Verdict::kNoMatch;
    }
    if (user.size() > KA_SYSLOG_MAX_USER_LEN) {
        LogUserTooLong(user);
        return Verdict::kDrop;
    }

    const uint32_t perLog = AddressesPerLog(p.m_strAddressPerLog);
    const char* pos = msg;
    // Each search starts after the previous address and its delimiter, so with delimiter ";" the
    // text "ip=a;ip=b" yields "a" and then "b".
    for (uint32_t k = 0; k < perLog && pos < limit; ++k) {
        const char* a = qrv_strnstr(pos, p.m_strAddressPrefix.c_str(),
                                    static_cast<size_t>(limit - pos));
        if (a == nullptr)
            break;
        a += p.m_strAddressPrefix.size();
        if (a > limit)
            break;
        const char* aEnd = FieldEnd(a, limit, p.m_strAddressDelimiter);
        addrs.emplace_back(a, aEnd);
        // The field ran to the text end with no delimiter after it, so no further address can
        // follow.
        if (aEnd == TextEnd(aEnd, limit))
            break;
        pos = aEnd + p.m_strAddressDelimiter.size();
    }
    // A per-log count of 0 matches with no addresses: the caller then only updates activity and
    // logs the match.
    if (perLog > 0 && addrs.empty())
        return Verdict::kNoMatch;
    return Verdict::kMatch;
}

Verdict MatchRegex(const CConfigSyslogProfileService& p, const char* msg, uint32_t len,
                   std::string& user, std::vector<std::string>& addrs)
{
    const char* pos = msg;
    uint32_t remaining = len;
    std::string event;
    // Event and user patterns are run with advance 0, so both scan from the message start; only
    // address patterns move pos, so each further address is searched after the previous match.
    if (!qrv_kestrin_syslog_server_apply_regex_to_msg(p.m_eventRe, p.m_eventExtra, 0, &pos,
                                                      &remaining, event))
        return Verdict::kNoMatch;
    if (!qrv_kestrin_syslog_server_apply_regex_to_msg(p.m_userRe, p.m_userExtra, 0, &pos,
                                                      &remaining, user) ||
        user.empty())
        return Verdict::kNoMatch;
    if (user.size() > KA_SYSLOG_MAX_USER_LEN) {
        LogUserTooLong(user);
        return Verdict::kDrop;
    }
    const uint32_t perLog = AddressesPerLog(p.m_strAddressPerLog);
    for (uint32_t k = 0; k < perLog; ++k) {
        std::string addr;
        if (!qrv_kestrin_syslog_server_apply_regex_to_msg(p.m_addressRe, p.m_addressExtra, 1,
                                                          &pos, &remaining, addr))
            break;
        addrs.push_back(std::move(addr));
    }
    if (perLog > 0 && addrs.empty())
        return Verdict::kNoMatch;
    return Verdict::kMatch;
}

// A usable address: short enough and an IPv4 or IPv6 address.
bool IsUsableAddress(const std::string& addr)
{
    KaIpAddr parsed;
    return addr.size() <= KA_SYSLOG_MAX_ADDR_LEN && ParseIpAddress(addr.c_str(), &parsed) == 0;
}

}  // namespace

bool qrv_kestrin_syslog_server_apply_regex_to_msg(const pcre* re, const pcre_extra* extra,
                                                  int advance, const char** pos,
                                                  uint32_t* remaining, std::string& out)
{
    if (re == nullptr)
        return false;
    int ovector[kOvectorInts];
    // pcre_exec takes an int length, so longer subjects are clamped to INT32_MAX.
    int subjectLen = *remaining > INT32_MAX ? INT32_MAX : static_cast<int>(*remaining);
    int rc = pcre_exec(re, extra, *pos, subjectLen, 0, 0, ovector, kOvectorInts);
    if (rc == PCRE_ERROR_NOMATCH)
        return false;
    if (rc < 0) {
        KA_LOG_INFO("%s: regex matching error %d\n", "qrv_kestrin_syslog_server_apply_regex_to_msg",
                    rc);
        return false;
    }
    // rc 0 means the ovector was too small for every group; the last pair it holds is used.
    if (rc == 0) {
        KA_LOG_INFO("%s: ovector only has room for %d captured substrings\n",
                    "qrv_kestrin_syslog_server_apply_regex_to_msg", kOvectorPairs - 1);
        rc = kOvectorPairs;
    }
    // The highest-numbered captured pair is taken: "user=(\w+)" on "user=bob" returns rc 2, and
    // pair 1 spans "bob"; with rc 1 the whole match is used. A group that did not take part has
    // start -1 and fails.
    const int start = ovector[2 * (rc - 1)];
    const int end = ovector[2 * (rc - 1) + 1];
    if (start < 0 || end < start)
        return false;
    const char* s = *pos + start;
    // The value stops at its first NUL, if any.
    const void* nul = memchr(s, '\0', static_cast<size_t>(end - start));
    out.assign(s, nul != nullptr ? static_cast<const char*>(nul) : *pos + end);
    // The cursor moves past the end of the whole match, not just the end of the captured group.
    if (advance) {
        *pos += end;
        *remaining -= static_cast<uint32_t>(end);
    }
    return true;
}

void KaSyslogParseMessage(const std::vector<CConfigSyslogParseProfileService>& profiles,
                          const char* msg, uint32_t len, uint32_t* lastActivity,
                          KaSyslogStaging* staging, uint32_t timeout, std::string defaultDomain,
                          uint32_t threadId)
{
    if (profiles.empty()) {
        KA_LOG_ERROR("Syslog message parser: given profile is NULL\r\n");
        return;
    }
    if (len > kShownMsgChars)
        KA_LOG_DEBUG("Syslog: Msg will not be displayed in debug log, length exceeds characters "
                     "allowed.\r\n");
    else
        KA_LOG_DEBUG("Syslog: Msg is '%s'\r\n", msg);

    std::string user;
    std::vector<std::string> addrs;
    // The matchers append to user and addrs, so both are cleared before each profile.
    for (const CConfigSyslogParseProfileService& ref : profiles) {
        const CConfigSyslogProfileService* profile = ref.m_pProfile;
        if (profile == nullptr)
            continue;
        user.clear();
        addrs.clear();
        Verdict v = profile->m_bFieldProfile != 0 ? MatchField(*profile, msg, len, user, addrs)
                                                  : MatchRegex(*profile, msg, len, user, addrs);
        if (v == Verdict::kDrop)
            return;
        if (v == Verdict::kNoMatch) {
            if (profile->m_bFieldProfile == 0)
                KA_LOG_DEBUG("Syslog: Msg (%s) NOT Matched profile (%s) with event type (%d)\r\n",
                             msg, profile->m_strName.c_str(), ref.m_nProfileType);
            continue;
        }

        // Activity is recorded on any match, even when staging is null or every address is
        // rejected below.
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        if (lastActivity != nullptr)
            *lastActivity = now;
        for (const std::string& addr : addrs)
            KA_LOG_DEBUG("Syslog: Discovered User (%s), Address (%s) in tId (%d)\r\n",
                         user.c_str(), addr.c_str(), static_cast<int>(threadId));
        KA_LOG_DEBUG("Syslog: Msg (%s) Matched profile (%s) with event type (%d)\r\n", msg,
                     profile->m_strName.c_str(), ref.m_nProfileType);
        if (staging == nullptr)
            return;
        // The sender's address is easy to forge: a name the mapping table and the firewalls'
        // documents cannot carry skips the message.
        if (!qrv_xml_name_valid(user)) {
            KA_LOG_DEBUG("Syslog: skipping user (%s): not UTF-8 text XML allows, or holding "
                         "'|', CR or LF\r\n",
                         user.c_str());
            return;
        }
        CKaSyslogHost* host = staging->Host();
        const std::string name = host != nullptr ? host->NormalizeUser(user.c_str(), defaultDomain)
                                                 : user;
        for (const std::string& addr : addrs) {
            if (!IsUsableAddress(addr)) {
                KA_LOG_DEBUG("Syslog: skipping address (%.63s) of user (%s): not an IP "
                             "address\r\n",
                             addr.c_str(), user.c_str());
                continue;
            }
            // Any non-logout profile type stages a login with this time and the connection's
            // timeout.
            if (ref.m_nProfileType != SYSLOG_PARSE_PROFILE_LOGOUT) {
                if (staging->Add(addr.c_str(), name, now, timeout) != 0)
                    KA_LOG_ERROR("Failed to add mapping (%s) - (%s)\r\n", addr.c_str(),
                                 user.c_str());
                continue;
            }
            // The staged login of the same address goes too, even when the mapping table had
            // one: it would otherwise be moved into the table after this logout.
            int fromTable = host != nullptr ? host->AddDelEntry(addr.c_str(), name.c_str()) : -1;
            int fromStaging = staging->Remove(addr.c_str(), name);
            // An error is logged only when both the table and the staging removal return non-zero.
            if (fromTable != 0 && fromStaging != 0)
                KA_LOG_ERROR("Failed to delete mapping (%s) - (%s)\r\n", addr.c_str(),
                             user.c_str());
        }
        return;
    }
}
