#pragma once
// What a firewall's XML parser would say of a document the agent sent: pugixml reads the
// structure, and the checks pugixml leaves out (it is not a validating parser) are made here:
// every character must be one XML 1.0 allows, in well-formed UTF-8; there is exactly one
// element at the top; no element names an attribute twice.
#include <string>

namespace kestrin::test {

// "" when text is such a document, else what is wrong with it (and where).
std::string XmlDocumentProblem(const std::string& text);

}  // namespace kestrin::test
