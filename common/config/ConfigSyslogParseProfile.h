#pragma once
// A syslog profile in its use by one syslog server: the profile and whether it recognises
// logins or logouts. In the file a server's parse profiles are only name and type pairs of its
// "server-entry" (CConfigServer); this record pairs the loaded profile with that use.
#include "common/config/ConfigSyslogProfile.h"

namespace kestrin {

enum : int {
    SYSLOG_PARSE_PROFILE_LOGIN = 0,
    SYSLOG_PARSE_PROFILE_LOGOUT = 1,
};

class CConfigSyslogParseProfile {
public:
    CConfigSyslogParseProfile() = default;
    CConfigSyslogParseProfile(const CConfigSyslogParseProfile&) = default;
    CConfigSyslogParseProfile& operator=(const CConfigSyslogParseProfile&) = default;
    virtual ~CConfigSyslogParseProfile() = default;

    // A login record with an empty REGEX profile; null when it cannot be made.
    static CConfigSyslogParseProfile* CreateInstance();

    CConfigSyslogProfile m_profile;
    int m_nProfileType = SYSLOG_PARSE_PROFILE_LOGIN;
};

}  // namespace kestrin
