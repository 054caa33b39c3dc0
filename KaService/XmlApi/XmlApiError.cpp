/*
 * Builds the error entries and attribute text of XML API reply payloads, escaping each message and
 * each attribute value so that text quoted back from a request cannot break the reply document.
 */
#include "KaService/XmlApi/XmlApiError.h"

#include "common/runtime/qrv_string.h"

void XmlApiAddErrorEntry(std::string& reply, int perEntry, const char* message, const char* attrs)
{
    std::string escaped;
    qrv_xml_escape_replace_append(escaped, message != nullptr ? message : "");
    if (perEntry == 0) {
        reply += "    <general>\n      <entry message=\"";
        reply += escaped;
        reply += "\"/>\n    </general>\n";
        return;
    }
    reply += "      <entry ";
    reply += attrs != nullptr ? attrs : "";
    reply += " message=\"";
    reply += escaped;
    reply += "\"/>\n";
}

std::string XmlApiAttr(const char* name, const char* value)
{
    std::string out(name);
    out += "=\"";
    qrv_xml_escape_replace_append(out, value != nullptr ? value : "");
    out += '"';
    return out;
}
