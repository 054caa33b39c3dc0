#pragma once
// Parsing one syslog message with the parse profiles of the server that sent it. A FIELD
// profile finds fixed marker texts around the user name and the addresses; a REGEX profile
// applies its compiled expressions. The first profile that matches decides: a login goes into
// the caller's staging table, a logout removes the mapping at once.
#include "KaService/Service/ConfigServerService.h"
#include "KaService/Monitors/Syslog/SyslogStaging.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t KA_SYSLOG_MAX_USER_LEN = 63;
constexpr uint32_t KA_SYSLOG_MAX_ADDRS = 3;
// Longest address text taken from a message.
constexpr uint32_t KA_SYSLOG_MAX_ADDR_LEN = 63;

// profiles: the server's parse-profile references in configuration order. msg: NUL-terminated
// text of len bytes (the bytes may hold further NULs). lastActivity, when given, is set to now
// when a profile matched. Logins go to staging (names normalised with defaultDomain) with the
// timeout in seconds; logouts go to staging's host and to staging itself.
void KaSyslogParseMessage(const std::vector<CConfigSyslogParseProfileService>& profiles,
                          const char* msg, uint32_t len, uint32_t* lastActivity,
                          KaSyslogStaging* staging, uint32_t timeout, std::string defaultDomain,
                          uint32_t threadId);

// Matches re against *pos with *remaining as the subject length and gives the text of the
// highest-numbered group that took part (the whole match without groups), cut at a NUL byte;
// false when there is none. With advance, *pos moves to the end of that text and *remaining
// shrinks by as much.
bool qrv_kestrin_syslog_server_apply_regex_to_msg(const pcre* re, const pcre_extra* extra,
                                                  int advance, const char** pos,
                                                  uint32_t* remaining, std::string& out);
