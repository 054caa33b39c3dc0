#pragma once
// The security-log format table: where user, domain and client address stand in each logon
// event of a domain controller's Security log. Indices count from 0 in the event's data values
// (or a legacy record's insertion strings). Eight built-in rows, then the configuration's
// custom formats; the readers use the first row of an event id.
//
// Written only while the Active Directory monitor initialises, before any reader thread runs;
// read without a lock afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CKaConfig;

struct SecurityLogFormat {
    uint32_t m_eventId = 0;  // 0 ends the table
    std::string m_name;
    uint32_t m_userIndex = 0;
    uint32_t m_domainIndex = 0;
    uint32_t m_addressIndex = 0;
    uint32_t m_highestIndex = 0;  // the largest of the three
};

// Rows in use at most; the table keeps one more as its end.
constexpr size_t KA_SECURITY_LOG_MAX_FORMATS = 150;

// Puts the built-in rows back and appends the custom formats of the configuration (an entry
// whose event id converts to 0 is skipped). Returns the number of custom entries considered.
int KaADCompleteFormatTable(const CKaConfig& cfg);

// The first row of the event id, or null.
const SecurityLogFormat* KaADFindFormat(uint32_t eventId);

// The rows in use, in table order.
const std::vector<SecurityLogFormat>& KaADFormats();

// The XPath query that selects every event id of the table:
// "*[System[(EventID=4624 or EventID=4768 ...)]]".
std::string KaADBuildEventQuery();
