#pragma once
// The port on which the device-management service serves gateways and the console (the text
// element "mdm-listening-port" of the MDM section).
#include <string>

#include "common/config/ConfigXml.h"

namespace kestrin {

class CMarkup;

// The gateway port of a new configuration, which a missing or empty value reads as.
inline constexpr char kMdmDefaultListeningPort[] = "5008";

class CConfigMdmIntegrator {
public:
    CConfigMdmIntegrator() = default;
    CConfigMdmIntegrator(const CConfigMdmIntegrator&) = delete;
    CConfigMdmIntegrator& operator=(const CConfigMdmIntegrator&) = delete;
    virtual ~CConfigMdmIntegrator() = default;

    // Appends the element line; an empty port becomes "5008" first, in memory too. Returns 0.
    int ToXml(std::string& out);
    // Reads the element among the children of the MDM section the reader stands in (entered);
    // a missing or empty element gives "5008", noted in m_takenDefaults, and a port without the
    // blanks around it. Returns 0.
    int FromXml(CMarkup& xml);

    std::string m_strListeningPort = kMdmDefaultListeningPort;
    // The default the last FromXml took, when it took one ("mdm-listening-port", "5008").
    TakenDefaults m_takenDefaults;
};

}  // namespace kestrin
