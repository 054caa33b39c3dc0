/*
 * Writes and reads one syslog parse profile element. On write, m_bFieldProfile chooses the regex
 * or field attribute set; on read, the caller's bField chooses it. Each written value passes
 * through XmlEscape. After the XML reader's own decoding, FromXml applies XmlUnescape, so both
 * functions depend on the order of kEntityPairs.
 */
#include "common/config/ConfigSyslogProfile.h"

#include "common/config/ConfigCreate.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kRegexElement = "regex-identifier";
constexpr const char* kFieldElement = "field-identifier";
constexpr const char* kDefaultAddressPerLog = "1";

// Builds a new string left to right: each stretch before a match is copied, then `to`. The search
// resumes after the match, so inserted text is never rescanned. For example, "a<b" with "<" to
// "&lt;" gives "a&lt;b".
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// The replacement pairs, applied one after the other in this order by XmlEscape (character
// to entity) and by XmlUnescape (entity to character). The order is part of the stored format.
struct EntityPair {
    std::string_view ch;
    std::string_view entity;
};
// Because "&" comes last, '<' becomes "&lt;" and then "&amp;lt;". On reading, the XML reader turns
// that back into "&lt;", and XmlUnescape's "&lt;" step gives '<'.
constexpr EntityPair kEntityPairs[] = {
    {"\"", "&quot;"}, {"'", "&apos;"}, {"<", "&lt;"}, {">", "&gt;"}, {"&", "&amp;"},
};

}  // namespace

std::string XmlEscape(const std::string& text) {
    std::string out = text;
    for (const EntityPair& p : kEntityPairs) ReplaceAll(out, p.ch, p.entity);
    return out;
}

std::string XmlUnescape(const std::string& text) {
    std::string out = text;
    for (const EntityPair& p : kEntityPairs) ReplaceAll(out, p.entity, p.ch);
    return out;
}

CConfigSyslogProfile* CConfigSyslogProfile::CreateInstance() {
    return NewConfigObject<CConfigSyslogProfile>();
}

int CConfigSyslogProfile::ToXml(std::string& out) const {
    // XmlEscape already leaves no quote, "<" or "&" unescaped: the value goes in as it is.
    auto attr = [&out](const char* name, const std::string& value) {
        out += ' ';
        out += name;
        out += "=\"";
        out += XmlEscape(value);
        out += '"';
    };
    // Any nonzero m_bFieldProfile writes the field form.
    if (m_bFieldProfile == 0) {
        XmlOpenElem(out, kRegexElement);
        attr("name", m_strName);
        attr("description", m_strDescription);
        attr("event-regex", m_strEvent);
        attr("address-regex", m_strAddressRegex);
        attr("username-regex", m_strUserNameRegex);
    } else {
        XmlOpenElem(out, kFieldElement);
        attr("name", m_strName);
        attr("description", m_strDescription);
        attr("event-string", m_strEvent);
        attr("address-delimiter", m_strAddressDelimiter);
        attr("address-prefix", m_strAddressPrefix);
        attr("username-delimiter", m_strUserNameDelimiter);
        attr("username-prefix", m_strUserNamePrefix);
        attr("address-per-log", m_strAddressPerLog);
    }
    // Both forms are self-closing elements without children.
    XmlCloseElem(out);
    return 0;
}

int CConfigSyslogProfile::FromXml(CMarkup& xml, int bField) {
    // The list is cleared so it holds only what this read took as defaults.
    m_takenDefaults.clear();
    auto read = [&xml](const char* name) { return XmlUnescape(xml.GetAttrib(name)); };
    m_strName = read("name");
    m_strDescription = read("description");
    // The caller's bField picks the attribute set, not the element's name. Any nonzero value reads
    // the field form and stores 1.
    if (bField == 0) {
        // This branch leaves the field-only members (delimiters and prefixes) as they were before
        // the read. The field branch likewise leaves the regex members unchanged.
        m_bFieldProfile = 0;
        m_strEvent = read("event-regex");
        m_strAddressRegex = read("address-regex");
        m_strUserNameRegex = read("username-regex");
    } else {
        m_bFieldProfile = 1;
        m_strEvent = read("event-string");
        m_strAddressDelimiter = read("address-delimiter");
        m_strAddressPrefix = read("address-prefix");
        m_strUserNameDelimiter = read("username-delimiter");
        m_strUserNamePrefix = read("username-prefix");
        // ReadNumberText trims blanks, so " 3 " becomes "3". An empty or missing value becomes "1"
        // and is recorded as ("address-per-log", "1").
        m_strAddressPerLog =
            ReadNumberText(read("address-per-log"), kDefaultAddressPerLog, "address-per-log", &m_takenDefaults);
    }
    // A regular-expression profile carries no count of its own: it takes one address a log.
    if (m_strAddressPerLog.empty()) m_strAddressPerLog = std::string(kDefaultAddressPerLog);
    // A missing attribute reads as an empty text; it is never an error.
    return 0;
}

}  // namespace kestrin
