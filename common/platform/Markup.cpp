/*
 * Parses and edits a small XML-like document, keeping the text in m_doc and an index of its
 * elements in m_elems. Parse builds one Elem per start tag in document order, holding offsets into
 * m_doc plus parent, first-child and next-sibling links. Three cursors, m_iPosParent, m_iPos and
 * m_iPosChild, hold element indexes, with -1 for none: FindElem steps m_iPos among the children of
 * m_iPosParent, FindChildElem steps m_iPosChild under m_iPos, and IntoElem and OutOfElem shift all
 * three one level. SetAttrib edits the text and re-parses, so every stored offset follows the
 * edit.
 */
#include "common/platform/Markup.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"

namespace kestrin {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameChar(char c)
{
    // Every byte other than whitespace, a tag delimiter, a quote, '=' or NUL counts as a name
    // character, so names may hold ':', '-', '.' or non-ASCII bytes.
    return !IsSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' &&
           c != '\0';
}

bool StartsWith(std::string_view text, size_t pos, std::string_view what)
{
    // pos must not exceed text.size(), which every caller keeps. Near the end the compared part is
    // shorter than what, so the result is false.
    return text.compare(pos, what.size(), what) == 0;
}

}  // namespace

// Escapes the markup characters, but only the quote kind that delimits the value: with quote '"',
// the value a"b'c becomes a&quot;b'c, so the value can never end its own attribute.
std::string CMarkup::EscapeAttribValue(std::string_view value, char quote)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += quote == '"' ? "&quot;" : "\""; break;
        case '\'': out += quote == '\'' ? "&apos;" : "'"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string CMarkup::DecodeEntities(std::string_view text)
{
    static constexpr struct {
        std::string_view entity;
        char ch;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    out.reserve(text.size());
    // Only the five predefined entities are decoded, and anything else after '&', such as a
    // numeric reference, is copied as is. The pass is single, so "&amp;lt;" gives "&lt;".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                if (StartsWith(text, i, e.entity)) {
                    out.push_back(e.ch);
                    // Skips the rest of the entity; the loop's ++i then moves past its last
                    // character.
                    i += e.entity.size() - 1;
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

bool CMarkup::SetDoc(std::string_view doc)
{
    m_doc.assign(doc);
    ResetPos();
    m_wellFormed = Parse();
    // On a malformed document both the text and the index are emptied, so later lookups find
    // nothing instead of reading stale offsets.
    if (!m_wellFormed) {
        m_doc.clear();
        m_elems.clear();
    }
    return m_wellFormed;
}

bool CMarkup::Load(const std::string& path)
{
    std::string text;
    if (ReadWholeFile(path, text) != 0) {
        // The old document is cleared, and the last error stays the one ReadWholeFile set.
        SetDoc({});
        return false;
    }
    if (!SetDoc(text)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

bool CMarkup::Save(const std::string& path, unsigned mode) const
{
    // Writes m_doc as it stands. After a failed SetDoc or Load, m_doc is empty and Save writes an
    // empty file.
    return ReplaceFile(path, m_doc.data(), m_doc.size(), mode) == 0;
}

// Parses the start tag whose '<' is at pos; on success pos moves past its '>' or '/>'. Each
// attribute value ends at the next matching quote, so '>' or the other quote kind may appear
// inside it.
bool CMarkup::ParseStartTag(size_t& pos, Elem& el, bool& selfClosed)
{
    const size_t n = m_doc.size();
    el.start = pos;
    size_t p = pos + 1;
    el.nameOff = p;
    while (p < n && IsNameChar(m_doc[p]))
        ++p;
    el.nameLen = p - el.nameOff;
    // A '<' followed directly by whitespace, '>' or another delimiter does not start an element.
    if (el.nameLen == 0)
        return false;
    // insertAt follows the end of the last attribute and is where SetAttrib adds a new one. For <a
    // x='1' />, it is just after the quote that closes '1'.
    el.insertAt = p;
    for (;;) {
        while (p < n && IsSpace(m_doc[p]))
            ++p;
        if (p >= n)
            return false;
        if (m_doc[p] == '>') {
            selfClosed = false;
            el.tagEnd = p + 1;
            break;
        }
        if (m_doc[p] == '/') {
            if (p + 1 >= n || m_doc[p + 1] != '>')
                return false;
            selfClosed = true;
            el.tagEnd = p + 2;
            break;
        }
        Attr a{};
        a.nameOff = p;
        while (p < n && IsNameChar(m_doc[p]))
            ++p;
        a.nameLen = p - a.nameOff;
        // Every attribute needs a name, '=' and a quoted value, so a bare word such as <a checked>
        // fails the parse.
        if (a.nameLen == 0)
            return false;
        while (p < n && IsSpace(m_doc[p]))
            ++p;
        if (p >= n || m_doc[p] != '=')
            return false;
        ++p;
        while (p < n && IsSpace(m_doc[p]))
            ++p;
        if (p >= n || (m_doc[p] != '"' && m_doc[p] != '\''))
            return false;
        char quote = m_doc[p++];
        size_t close = m_doc.find(quote, p);
        if (close == std::string::npos)
            return false;
        a.valOff = p;
        a.valLen = close - p;
        p = close + 1;
        el.insertAt = p;
        el.attrs.push_back(a);
    }
    pos = el.tagEnd;
    return true;
}

bool CMarkup::Parse()
{
    m_elems.clear();
    const size_t n = m_doc.size();
    // The stack and the per-element last child let each new element be linked to its parent or
    // previous sibling as soon as its start tag is read. Indexes follow start-tag order, so index
    // 0 is the first top-level element.
    std::vector<int> open;       // stack of open elements
    std::vector<int> lastChild;  // per element: its last child so far
    int lastTop = -1;
    size_t pos = 0;
    if (StartsWith(m_doc, 0, "\xEF\xBB\xBF"))
        pos = 3;
    while (pos < n) {
        if (m_doc[pos] != '<') {
            size_t next = m_doc.find('<', pos);
            if (next == std::string::npos)
                next = n;
            // Outside every element only whitespace may appear, so text before or after the root
            // makes the document malformed.
            if (open.empty()) {
                for (size_t i = pos; i < next; ++i)
                    if (!IsSpace(m_doc[i]))
                        return false;
            }
            pos = next;
            continue;
        }
        if (StartsWith(m_doc, pos, "<!--")) {
            size_t end = m_doc.find("-->", pos + 4);
            if (end == std::string::npos)
                return false;
            pos = end + 3;
        } else if (StartsWith(m_doc, pos, "<![CDATA[")) {
            size_t end = m_doc.find("]]>", pos + 9);
            // CDATA is accepted only inside an element.
            if (open.empty() || end == std::string::npos)
                return false;
            pos = end + 3;
        } else if (StartsWith(m_doc, pos, "<?")) {
            size_t end = m_doc.find("?>", pos + 2);
            if (end == std::string::npos)
                return false;
            pos = end + 2;
        } else if (StartsWith(m_doc, pos, "<!")) {
            // A declaration such as DOCTYPE, possibly with an internal subset in brackets; it
            // belongs before the root element, never inside one.
            if (!open.empty())
                return false;
            // Brackets of an internal subset are counted and quoted text is skipped, so a '>'
            // inside either does not end the declaration.
            int depth = 0;
            char quote = 0;
            size_t p = pos + 2;
            for (; p < n; ++p) {
                char c = m_doc[p];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            if (p >= n)
                return false;
            pos = p + 1;
        } else if (StartsWith(m_doc, pos, "</")) {
            size_t p = pos + 2;
            size_t nameOff = p;
            while (p < n && IsNameChar(m_doc[p]))
                ++p;
            std::string_view name(m_doc.data() + nameOff, p - nameOff);
            while (p < n && IsSpace(m_doc[p]))
                ++p;
            // The end tag must name the innermost open element exactly, with case counted;
            // <a><b></a> fails here.
            if (p >= n || m_doc[p] != '>' || open.empty() || Name(open.back()) != name)
                return false;
            // contentEnd is the '<' of the end tag, so the content spans tagEnd to contentEnd.
            m_elems[static_cast<size_t>(open.back())].contentEnd = pos;
            open.pop_back();
            pos = p + 1;
        } else {
            Elem el;
            bool selfClosed = false;
            if (!ParseStartTag(pos, el, selfClosed))
                return false;
            int idx = static_cast<int>(m_elems.size());
            el.parent = open.empty() ? -1 : open.back();
            // A self-closed element has no content, so its contentEnd stays at tagEnd.
            el.contentEnd = el.tagEnd;
            if (el.parent < 0) {
                // Top-level elements are chained as siblings through lastTop, so more than one
                // top-level element is accepted.
                if (lastTop >= 0)
                    m_elems[static_cast<size_t>(lastTop)].nextSibling = idx;
                lastTop = idx;
            } else {
                int& last = lastChild[static_cast<size_t>(el.parent)];
                if (last >= 0)
                    m_elems[static_cast<size_t>(last)].nextSibling = idx;
                else
                    m_elems[static_cast<size_t>(el.parent)].firstChild = idx;
                last = idx;
            }
            m_elems.push_back(std::move(el));
            // lastChild grows in step with m_elems, so the new element's slot exists before any
            // child of it arrives.
            lastChild.push_back(-1);
            if (!selfClosed)
                open.push_back(idx);
        }
    }
    // Fails when an element is still open, or when the document holds no element at all, such as a
    // document of only a comment.
    return open.empty() && !m_elems.empty();
}

std::string_view CMarkup::Name(int i) const
{
    const Elem& e = m_elems[static_cast<size_t>(i)];
    return std::string_view(m_doc).substr(e.nameOff, e.nameLen);
}

bool CMarkup::NameMatches(std::string_view have, std::string_view want)
{
    // An empty name matches any element, so FindElem() takes the next element whatever its name.
    return want.empty() || have == want;
}

int CMarkup::FirstAt(int parent) const
{
    if (parent < 0)
        return m_elems.empty() ? -1 : 0;
    return m_elems[static_cast<size_t>(parent)].firstChild;
}

bool CMarkup::FindElem(std::string_view name)
{
    if (m_elems.empty())
        return false;
    // The search resumes after the current main position, so repeated FindElem("item") calls visit
    // each matching sibling in turn and return false after the last. A match clears the child
    // position.
    int i = m_iPos < 0 ? FirstAt(m_iPosParent) : m_elems[static_cast<size_t>(m_iPos)].nextSibling;
    for (; i >= 0; i = m_elems[static_cast<size_t>(i)].nextSibling) {
        if (NameMatches(Name(i), name)) {
            m_iPos = i;
            m_iPosChild = -1;
            return true;
        }
    }
    return false;
}

bool CMarkup::FindChildElem(std::string_view name)
{
    // With no main position it first takes the first element of the current level, so a child
    // search works right after SetDoc.
    if (m_iPos < 0 && !FindElem())
        return false;
    int i = m_iPosChild < 0 ? m_elems[static_cast<size_t>(m_iPos)].firstChild
                            : m_elems[static_cast<size_t>(m_iPosChild)].nextSibling;
    for (; i >= 0; i = m_elems[static_cast<size_t>(i)].nextSibling) {
        if (NameMatches(Name(i), name)) {
            m_iPosChild = i;
            return true;
        }
    }
    return false;
}

bool CMarkup::IntoElem()
{
    if (m_iPos < 0)
        return false;
    // The main position becomes the parent and the child position becomes the main one. With no
    // child position the new level starts before its first element, so FindElem then finds the
    // first.
    m_iPosParent = m_iPos;
    m_iPos = m_iPosChild;  // -1 when there was no child position
    m_iPosChild = -1;
    return true;
}

bool CMarkup::OutOfElem()
{
    if (m_iPosParent < 0)
        return false;
    // The element being left becomes the child position, so a later FindChildElem continues after
    // it.
    m_iPosChild = m_iPos;
    m_iPos = m_iPosParent;
    m_iPosParent = m_elems[static_cast<size_t>(m_iPos)].parent;
    return true;
}

void CMarkup::ResetPos()
{
    m_iPosParent = m_iPos = m_iPosChild = -1;
}

void CMarkup::ResetMainPos()
{
    m_iPos = m_iPosChild = -1;
}

void CMarkup::ResetChildPos()
{
    m_iPosChild = -1;
}

std::string CMarkup::GetTagName() const
{
    return m_iPos < 0 ? std::string() : std::string(Name(m_iPos));
}

std::string CMarkup::GetChildTagName() const
{
    return m_iPosChild < 0 ? std::string() : std::string(Name(m_iPosChild));
}

const CMarkup::Attr* CMarkup::FindAttr(int i, std::string_view name) const
{
    if (i < 0)
        return nullptr;
    std::string_view doc(m_doc);
    for (const Attr& a : m_elems[static_cast<size_t>(i)].attrs)
        if (doc.substr(a.nameOff, a.nameLen) == name)
            return &a;  // of two attributes of one name the first counts
    return nullptr;
}

std::string CMarkup::ElemAttrib(int i, std::string_view name) const
{
    const Attr* a = FindAttr(i, name);
    if (!a)
        return std::string();
    return DecodeEntities(std::string_view(m_doc).substr(a->valOff, a->valLen));
}

std::string CMarkup::GetAttrib(std::string_view name) const
{
    return ElemAttrib(m_iPos, name);
}

std::string CMarkup::GetChildAttrib(std::string_view name) const
{
    return ElemAttrib(m_iPosChild, name);
}

bool CMarkup::HasAttrib(std::string_view name) const
{
    return FindAttr(m_iPos, name) != nullptr;
}

std::string CMarkup::ElemData(int i) const
{
    if (i < 0)
        return std::string();
    const Elem& e = m_elems[static_cast<size_t>(i)];
    // Text is returned only for an element with no child elements; an element holding any child
    // yields an empty string even when it also holds text.
    if (e.firstChild >= 0)
        return std::string();
    std::string_view doc(m_doc);
    std::string out;
    size_t pos = e.tagEnd;
    // CDATA is copied without decoding, comments and processing instructions are dropped, and
    // other text is entity-decoded. <v>a&amp;<![CDATA[&lt;]]></v> gives "a&&lt;".
    while (pos < e.contentEnd) {
        if (StartsWith(doc, pos, "<![CDATA[")) {
            size_t end = doc.find("]]>", pos + 9);
            out.append(doc.substr(pos + 9, end - pos - 9));
            pos = end + 3;
        } else if (StartsWith(doc, pos, "<!--")) {
            pos = doc.find("-->", pos + 4) + 3;
        } else if (StartsWith(doc, pos, "<?")) {
            pos = doc.find("?>", pos + 2) + 2;
        } else {
            size_t next = doc.find('<', pos + 1);
            if (next == std::string::npos || next > e.contentEnd)
                next = e.contentEnd;
            out += DecodeEntities(doc.substr(pos, next - pos));
            pos = next;
        }
    }
    return out;
}

std::string CMarkup::GetData() const
{
    return ElemData(m_iPos);
}

std::string CMarkup::GetChildData() const
{
    return ElemData(m_iPosChild);
}

bool CMarkup::SetAttrib(std::string_view name, std::string_view value)
{
    if (m_iPos < 0 || name.empty())
        return false;
    // Only names made of name characters are accepted, so the inserted text cannot break the tag.
    for (char c : name)
        if (!IsNameChar(c))
            return false;
    if (const Attr* a = FindAttr(m_iPos, name)) {
        // The byte before the value is its opening quote, and the new value is escaped for that
        // same quote so the attribute keeps its delimiters.
        char quote = m_doc[a->valOff - 1];
        m_doc.replace(a->valOff, a->valLen, EscapeAttribValue(value, quote));
    } else {
        std::string text = " ";
        text.append(name);
        text += "=\"";
        text += EscapeAttribValue(value, '"');
        text += '"';
        // A new attribute goes at insertAt, after the last attribute and before any space and the
        // '>' or '/>', so <a x='1'/> becomes <a x='1' y="v"/>.
        m_doc.insert(m_elems[static_cast<size_t>(m_iPos)].insertAt, text);
    }
    // The element structure is unchanged, so the positions (indexes in document order) stay
    // valid across the re-index.
    int parent = m_iPosParent, main = m_iPos, child = m_iPosChild;
    size_t count = m_elems.size();
    // Every offset after the edit has shifted, so the index is rebuilt from the edited text rather
    // than patched.
    m_wellFormed = Parse();
    if (!m_wellFormed || m_elems.size() != count) {
        // Cannot happen for an escaped value; keep the object consistent regardless.
        ResetPos();
        return false;
    }
    m_iPosParent = parent;
    m_iPos = main;
    m_iPosChild = child;
    return true;
}

}  // namespace kestrin
