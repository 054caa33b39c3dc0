/*
 * Only the factory is defined here; the record's members take their defaults from the header.
 */
#include "common/config/ConfigSyslogParseProfile.h"

#include "common/config/ConfigCreate.h"

namespace kestrin {

CConfigSyslogParseProfile* CConfigSyslogParseProfile::CreateInstance() {
    return NewConfigObject<CConfigSyslogParseProfile>();
}

}  // namespace kestrin
