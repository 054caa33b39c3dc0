#include "common/config/ConfigMdmIntegrator.h"

#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"
#include "common/runtime/qrv_string.h"

namespace kestrin {

namespace {

constexpr const char* kElement = "mdm-listening-port";

}  // namespace

int CConfigMdmIntegrator::ToXml(std::string& out) {
    if (m_strListeningPort.empty()) m_strListeningPort = kMdmDefaultListeningPort;
    out += '<';
    out += kElement;
    out += '>';
    out += qrv_xml_escape_str(m_strListeningPort);
    out += "</";
    out += kElement;
    out += ">\r\n";
    return 0;
}

int CConfigMdmIntegrator::FromXml(CMarkup& xml) {
    // A missing or empty port reads as the default: the gateway port is never left to the
    // system's choice. The port may stand on a line of its own between the tags.
    m_takenDefaults.clear();
    m_strListeningPort = ReadNumberText(xml.FindChildElem(kElement) ? xml.GetChildData() : std::string(),
                                        kMdmDefaultListeningPort, kElement, &m_takenDefaults);
    xml.ResetChildPos();
    return 0;
}

}  // namespace kestrin
