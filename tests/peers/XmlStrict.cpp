/*
 * Decides whether text would pass a strict XML parser and, if not, says why. XmlDocumentProblem
 * runs its checks in order and stops at the first complaint. FirstForbidden first walks the raw
 * bytes as UTF-8. pugixml then parses the structure. Last come a count of top-level elements and
 * DuplicateAttribute's recursive walk, which cover what pugixml accepts without checking.
 */
#include "tests/peers/XmlStrict.h"

#include <pugixml.hpp>

#include <cstdint>
#include <set>
#include <string_view>

namespace kestrin::test {

namespace {

// The offset of the first byte that is not part of a character XML 1.0 allows, or npos.
size_t FirstForbidden(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = s[i];
        size_t len = 1;
        if (cp >= 0x80) {
            // Lead bytes C0 and C1 could only start overlong forms, F5 and up would go past
            // U+10FFFF, and 80 to BF are continuation bytes, so all of these end the scan at i.
            if (cp >= 0xC2 && cp <= 0xDF)
                len = 2;
            else if (cp >= 0xE0 && cp <= 0xEF)
                len = 3;
            else if (cp >= 0xF0 && cp <= 0xF4)
                len = 4;
            else
                return i;
            if (i + len > n)
                return i;
            // Keeps only the lead byte's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for
            // three, 0x07 for four.
            cp &= 0xFFu >> (len + 1);
            for (size_t k = 1; k < len; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    return i;
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that a three-byte
            // form needs.
            if (cp < shortest[len])
                return i;
        }
        // Surrogates fail here: ED A0 80 decodes to 0xD800. So do U+FFFE, U+FFFF and F4 90 80 80,
        // which is above 0x10FFFF.
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed)
            return i;
        i += len;
    }
    return std::string_view::npos;
}

// Depth first, with a node's own attributes before its children, so the first duplicate in
// document order is the one named.
std::string DuplicateAttribute(const pugi::xml_node& node)
{
    std::set<std::string> names;
    for (const pugi::xml_attribute& a : node.attributes())
        if (!names.insert(a.name()).second)
            return std::string("element <") + node.name() + "> names attribute " + a.name() + " twice";
    for (const pugi::xml_node& child : node.children()) {
        std::string why = DuplicateAttribute(child);
        if (!why.empty())
            return why;
    }
    return std::string();
}

}  // namespace

std::string XmlDocumentProblem(const std::string& text)
{
    const size_t bad = FirstForbidden(text);
    if (bad != std::string_view::npos)
        return "byte " + std::to_string(bad) + " is not a character XML allows";
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size());
    if (!result)
        return std::string("pugixml: ") + result.description() + " at " +
               std::to_string(result.offset);
    // doc.children() also yields the declaration, comments and processing instructions; only
    // element nodes count, so both zero and two elements are refused.
    int elements = 0;
    for (const pugi::xml_node& top : doc.children())
        elements += top.type() == pugi::node_element ? 1 : 0;
    if (elements != 1)
        return std::to_string(elements) + " elements at the top";
    return DuplicateAttribute(doc);
}

}  // namespace kestrin::test
