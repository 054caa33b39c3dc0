#pragma once
// The name tables that turn server and VM-source type codes into the words of the
// configuration file and back, and the "yes" test of the VM-source flags.
#include <string>
#include <string_view>

namespace kestrin {

// Server types as stored in CConfigServer::m_nType.
enum : int {
    SERVER_TYPE_UNKNOWN = 0,
    SERVER_TYPE_ACTIVE_DIRECTORY = 1,
    SERVER_TYPE_EXCHANGE = 2,
    SERVER_TYPE_EDIRECTORY = 3,
    SERVER_TYPE_SYSLOG = 4,
};

// VM-source types as stored in CConfigVMSource::m_nType.
enum : int {
    VMSOURCE_TYPE_UNKNOWN = 0,
    VMSOURCE_TYPE_ESXI = 1,
    VMSOURCE_TYPE_VCENTER = 2,
};

// 1 to 4 for the exact (case-sensitive) names of the table, 0 for anything else.
int ServerTypeFromName(std::string_view name);
// The table's name of a code; "unknown" for 0 and any code not listed.
const char* ServerTypeToName(int type);

// 1 or 2 for the exact (case-sensitive) names of the table, 0 for anything else.
int VMSourceTypeFromName(std::string_view name);
// The table's name of a code; "unknown" for 0 and any code not listed.
const char* VMSourceTypeToName(int type);

// True when the text is "yes" in any mix of capitals ("y" or " yes" are not). The console's
// readers use this; the agent's VM-source reader accepts only the exact "yes".
bool IsTextYes(std::string_view text);

}  // namespace kestrin
