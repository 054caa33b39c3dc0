#pragma once
// Error entries of an XML API reply payload.
#include <string>

// Appends one error entry to a reply payload: a general entry
// "    <general>\n      <entry message=\"...\"/>\n    </general>\n" when perEntry is 0, else an
// entry of the current section "      <entry ATTRS message=\"...\"/>\n". The message is
// XML-escaped here; attrs is written as given, so callers build it from escaped values
// (XmlApiAttr).
void XmlApiAddErrorEntry(std::string& reply, int perEntry, const char* message, const char* attrs);

// One attribute for an error entry's attribute text: name="value" with the value XML-escaped,
// so that a value taken from a request can never end the attribute or the element.
std::string XmlApiAttr(const char* name, const char* value);
