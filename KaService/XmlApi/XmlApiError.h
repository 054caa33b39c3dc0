#pragma once
// Error entries of an XML API reply payload.
#include <string>

// Appends one error entry to a reply payload: a general entry
// "    <general>\n      <entry message=\"...\"/>\n    </general>\n" when perEntry is 0, else an
// entry of the current section "      <entry ATTRS message=\"...\"/>\n". The message is
// XML-escaped here; attrs is written as given, so callers build it from escaped values
// (XmlApiAttr). Bytes and characters XML does not allow (a refused value quoted back to its
// sender) are written as U+FFFD, so the reply always parses.
void XmlApiAddErrorEntry(std::string& reply, int perEntry, const char* message, const char* attrs);

// One attribute for an error entry's attribute text: name="value" with the value XML-escaped
// (and characters XML does not allow as U+FFFD), so that a value taken from a request can never
// end the attribute or the element, nor spoil the reply.
std::string XmlApiAttr(const char* name, const char* value);
