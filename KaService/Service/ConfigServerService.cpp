/*
 * Creates the run-time server and syslog profile records, reads one server entry's attributes and
 * parse-profile references from the XML reader, compiles a profile's three expressions with match
 * limits, and looks up syslog servers by address key. A parse-profile element copies its profile's
 * settings and holds one count on it. Moving an element moves that count, and the destructor gives
 * it back. FindSyslogServer takes a count on the server that ReleaseSyslogServer returns, and
 * whichever release drops the last count deletes the record.
 */
#include "KaService/Service/ConfigServerService.h"

#include "KaService/Service/KaConfig.h"
#include "common/config/ConfigXml.h"
#include "common/config/SyslogRegex.h"
#include "common/platform/Markup.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"

#include <algorithm>
#include <cstring>
#include <new>

using kestrin::CConfigServer;
using kestrin::CConfigSyslogParseProfile;
using kestrin::ServerTypeFromName;
using kestrin::SERVER_TYPE_SYSLOG;

CConfigServerService* CConfigServerService::CreateInstance()
{
    // Null on allocation failure instead of throwing, as with the other CreateInstance functions
    // here.
    return new (std::nothrow) CConfigServerService();
}

CConfigSyslogServerService* CConfigSyslogServerService::CreateInstance()
{
    return new (std::nothrow) CConfigSyslogServerService();
}

CConfigSyslogProfileService* CConfigSyslogProfileService::CreateInstance()
{
    return new (std::nothrow) CConfigSyslogProfileService();
}

namespace {

// Frees the study data before its pattern and nulls both pointers, so calling it again on the same
// pair does nothing.
void FreeCompiled(pcre*& re, pcre_extra*& extra)
{
    if (extra != nullptr)
        pcre_free_study(extra);
    if (re != nullptr)
        pcre_free(re);
    re = nullptr;
    extra = nullptr;
}

}  // namespace

CConfigSyslogProfileService::~CConfigSyslogProfileService()
{
    FreeCompiled(m_eventRe, m_eventExtra);
    FreeCompiled(m_addressRe, m_addressExtra);
    FreeCompiled(m_userRe, m_userExtra);
}

CConfigSyslogParseProfileService* CConfigSyslogParseProfileService::CreateInstance()
{
    return new (std::nothrow) CConfigSyslogParseProfileService();
}

CConfigSyslogParseProfileService::CConfigSyslogParseProfileService(
    CConfigSyslogProfileService* profile, int profileType)
    : m_pProfile(profile)
{
    m_profile = *profile;  // the settings only; the compiled members stay with the profile
    m_nProfileType = profileType;
    // Balanced by the fetch_sub in the destructor. A moved-from element holds null and gives
    // nothing back.
    profile->m_refCount.fetch_add(1);
}

CConfigSyslogParseProfileService::CConfigSyslogParseProfileService(
    CConfigSyslogParseProfileService&& other) noexcept
    : CConfigSyslogParseProfile(other), m_pProfile(other.m_pProfile)
{
    other.m_pProfile = nullptr;  // the reference moves with the element
}

CConfigSyslogParseProfileService::~CConfigSyslogParseProfileService()
{
    // The last reference frees the profile: when the holder has already gone and left it to
    // its users, this element was the last of them.
    if (m_pProfile != nullptr && m_pProfile->m_refCount.fetch_sub(1) == 1)
        delete m_pProfile;
    m_pProfile = nullptr;
}

int ReadSyslogServerEntry(CConfigServerService* server, kestrin::CMarkup& xml)
{
    server->m_strName = xml.GetAttrib("name");
    server->m_nType = ServerTypeFromName(xml.GetAttrib("type"));
    server->m_strAddress = xml.GetAttrib("address");
    server->m_strPort = kestrin::ReadNumberText(xml.GetAttrib("port"), "", "", nullptr);
    // Read before the children, so that it can serve as the fallback profile name below.
    std::string legacyProfile = xml.GetAttrib("syslog-profile");
    server->m_strDefaultDomain = xml.GetAttrib("default-domain");

    constexpr size_t kMax = CConfigServer::kMaxParseProfiles;
    // Starts the child search at the first child, whatever was searched in this entry before. The
    // reset after the loop does the same for later lookups.
    xml.ResetChildPos();
    while (xml.FindChildElem("syslog-parse-profile")) {
        // Children past the limit are not entered, and each one logs its own error line.
        if (server->m_profileNames.size() >= kMax) {
            KA_LOG_ERROR("Found more than allowed (%d) syslog-profiles for syslog server."
                         "(Keeping first %d syslog-profiles)\r\n",
                         static_cast<int>(kMax), static_cast<int>(kMax));
            continue;
        }
        xml.IntoElem();
        std::string name = xml.GetAttrib("profile-name");
        auto& names = server->m_profileNames;
        // Names compare exactly. The first occurrence keeps its profile type and later duplicates
        // are dropped.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            KA_LOG_ERROR("Found duplicate syslog-profile %s. Discarding it\n", name.c_str());
        } else {
            names.push_back(name);
            // Names and types are parallel vectors: index i of one belongs to index i of the
            // other.
            server->m_profileTypes.push_back(xml.GetAttrib("profile-type"));
        }
        xml.OutOfElem();
    }
    xml.ResetChildPos();

    // Other server types return here, so their m_addr stays all zero and no legacy profile is
    // added for them.
    if (server->m_nType != SERVER_TYPE_SYSLOG)
        return 0;
    uint8_t key[16];
    // The key is 16 bytes, the same size as the four words of m_addr it is copied into.
    if (qrv_prefix_from_address(key, server->m_strAddress.c_str()) != 0) {
        KA_LOG_ERROR("failed to store ip address (%s) in inx format\n",
                     server->m_strAddress.c_str());
        return -1;
    }
    memcpy(server->m_addr, key, sizeof(key));
    // The legacy attribute becomes the one profile, always used for login, only when no child
    // profile was kept.
    if (server->m_profileNames.empty()) {
        server->m_profileNames.push_back(legacyProfile);
        server->m_profileTypes.push_back("Login");
    }
    return 0;
}

namespace {

// Compiles and studies one expression; false (logged with the message format) when it does
// not compile.
bool CompileOne(const std::string& text, const char* failFormat, const std::string& name,
                pcre*& re, pcre_extra*& extra)
{
    const char* error = nullptr;
    int offset = 0;
    // On failure the library reports an error text and the offset in the pattern. The message
    // format prints the offset first, then the error, then the profile name.
    re = kestrin::CompileSyslogRegex(text, &error, &offset);
    if (re == nullptr) {
        KA_LOG_ERROR(failFormat, offset, error != nullptr ? error : "", name.c_str());
        return false;
    }
    // The study data always exists, so that it can carry the match limits.
    const char* studyError = nullptr;
    // PCRE_STUDY_EXTRA_NEEDED makes pcre_study return a block even when it finds nothing to
    // optimise. If it still returns null, this function returns true with extra left null.
    extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &studyError);
    if (extra != nullptr) {
        // These flags make pcre_exec honour the two limit fields set below.
        extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        extra->match_limit = kSyslogRegexMatchLimit;
        extra->match_limit_recursion = kSyslogRegexRecursionLimit;
    }
    return true;
}

}  // namespace

int CompileSyslogProfileRegex(CConfigSyslogProfileService* profile)
{
    // FIELD profiles have no expressions to compile, so they succeed at once.
    if (profile->m_bFieldProfile != 0)
        return 1;
    const std::string& name = profile->m_strName;
    // Stops at the first failure. Patterns compiled before it stay in the profile, and the
    // profile's destructor frees them when the caller deletes it.
    if (!CompileOne(profile->m_strEvent,
                    "Event regex compilation failed at offset %d: %s for profile '%s'.\n", name,
                    profile->m_eventRe, profile->m_eventExtra))
        return 0;
    if (!CompileOne(profile->m_strAddressRegex,
                    "Address regex compilation failed at offset %d: %s for profile '%s'.\n",
                    name, profile->m_addressRe, profile->m_addressExtra))
        return 0;
    if (!CompileOne(profile->m_strUserNameRegex,
                    "Username regex compilation failed at offset %d: %s for profile '%s'.\n",
                    name, profile->m_userRe, profile->m_userExtra))
        return 0;
    return 1;
}

CConfigSyslogServerService* FindSyslogServer(const uint32_t addr[4])
{
    CKaConfig* cfg = g_pCfg;
    if (cfg == nullptr)
        return nullptr;
    for (CConfigSyslogServerService* server : cfg->m_syslogServerList) {
        // Compares all 16 bytes, so the caller must build an IPv4 peer's key in the same ::ffff:
        // form used for m_addr.
        if (memcmp(server->m_addr, addr, sizeof(server->m_addr)) == 0) {
            KA_LOG_DEBUG("Found Syslog Server (%s),  address is (%s)\n",
                         server->m_strName.c_str(), server->m_strAddress.c_str());
            // Taken before returning, so the record survives the holder dropping its own count
            // until the caller releases it.
            server->m_refCount.fetch_add(1);
            return server;
        }
    }
    return nullptr;
}

// Null is ignored. fetch_sub returns the prior count, so 1 means this call dropped the last one.
void ReleaseSyslogServer(CConfigSyslogServerService* server)
{
    // The last reference frees the server, when the holder left it to its users at its
    // deletion.
    if (server != nullptr && server->m_refCount.fetch_sub(1) == 1)
        delete server;
}
