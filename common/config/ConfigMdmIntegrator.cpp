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
    // system's choice.
    m_strListeningPort = xml.FindChildElem(kElement) ? xml.GetChildData() : kMdmDefaultListeningPort;
    if (m_strListeningPort.empty()) m_strListeningPort = kMdmDefaultListeningPort;
    xml.ResetChildPos();
    return 0;
}

}  // namespace kestrin
