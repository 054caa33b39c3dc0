#pragma once
// CMarkup: a small XML document class that works directly on the document text.
//
// The document is kept as the text it was loaded from, with an index of its elements. Reading
// walks that index with three positions, as the configuration readers expect:
//   - the parent position: the element whose children are the current level (none = top level);
//   - the main position: the current element at that level;
//   - the child position: the current child of the main element.
// FindChildElem looks for the next child after the child position, IntoElem makes the found
// child the main element, OutOfElem goes back up, ResetChildPos starts the child search over.
//
// SetAttrib changes the bytes of that one attribute (or inserts it at the end of the start tag)
// and nothing else, so a document written back after a set differs only in that attribute.
//
// Values returned by GetAttrib / GetData have the five predefined entities ("&lt;", "&gt;",
// "&amp;", "&apos;", "&quot;") decoded; any other "&" is kept as it stands, and line breaks
// inside attribute values are kept (PEM certificates are stored in an attribute).
//
// A document that is not well formed (unbalanced or mismatched tags, an unterminated comment,
// tag or attribute) is refused by SetDoc / Load, which leave the object empty.
// One object is used by one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

class CMarkup {
public:
    CMarkup() = default;
    explicit CMarkup(std::string_view doc) { SetDoc(doc); }

    // Replaces the document; false (and an empty document) when it is not well formed.
    bool SetDoc(std::string_view doc);
    const std::string& GetDoc() const { return m_doc; }
    bool IsWellFormed() const { return m_wellFormed; }

    // Reads a file as the document: false when it cannot be read (last error set) or is not
    // well formed (last error ERROR_INVALID_DATA).
    bool Load(const std::string& path);
    // Writes the document text unchanged, through a temporary file and a rename; the file keeps
    // the given mode. False with the last error set on failure.
    bool Save(const std::string& path, unsigned mode = 0644) const;

    // Next element of the given name (any name when empty) after the main position at the
    // current level; it becomes the main position and the child position is reset.
    bool FindElem(std::string_view name = {});
    // Next child of the main element with the given name (any when empty) after the child
    // position. Without a main position the first element of the level is taken first.
    bool FindChildElem(std::string_view name = {});
    // The found child becomes the main element (without one: the main element becomes the
    // parent and the new level has no main position yet).
    bool IntoElem();
    // Back to the parent level: the parent becomes the main element and the element left
    // becomes the child position.
    bool OutOfElem();
    void ResetPos();
    void ResetMainPos();
    void ResetChildPos();

    std::string GetTagName() const;
    std::string GetChildTagName() const;
    // An attribute's decoded value; empty when the element or attribute is missing.
    std::string GetAttrib(std::string_view name) const;
    std::string GetChildAttrib(std::string_view name) const;
    bool HasAttrib(std::string_view name) const;
    // The decoded text of an element that has no child elements (CDATA taken as it stands,
    // comments left out); empty for an element with child elements.
    std::string GetData() const;
    std::string GetChildData() const;

    // Sets an attribute of the main element to the value (escaped as needed). An existing
    // attribute keeps its place and quote character; a new one is added at the end of the
    // start tag. False when there is no main element.
    bool SetAttrib(std::string_view name, std::string_view value);

    // Decodes the five predefined entities; any other "&" is kept.
    static std::string DecodeEntities(std::string_view text);
    // Escapes text for element content or an attribute delimited by quote ('&', '<', '>' and that
    // quote character).
    static std::string EscapeAttribValue(std::string_view value, char quote = '"');

private:
    struct Attr {
        size_t nameOff, nameLen;
        size_t valOff, valLen;  // between the quotes
    };
    struct Elem {
        size_t start = 0;       // '<' of the start tag
        size_t tagEnd = 0;      // just after the start tag's '>'
        size_t nameOff = 0, nameLen = 0;
        size_t insertAt = 0;    // where a new attribute goes (before "/>" or ">")
        size_t contentEnd = 0;  // '<' of the end tag (== tagEnd for an empty element)
        int parent = -1;
        int firstChild = -1;
        int nextSibling = -1;
        std::vector<Attr> attrs;
    };

    bool Parse();
    bool ParseStartTag(size_t& pos, Elem& el, bool& selfClosed);
    std::string_view Name(int i) const;
    const Attr* FindAttr(int i, std::string_view name) const;
    std::string ElemAttrib(int i, std::string_view name) const;
    std::string ElemData(int i) const;
    int FirstAt(int parent) const;
    static bool NameMatches(std::string_view have, std::string_view want);

    std::string m_doc;
    std::vector<Elem> m_elems;  // in document order
    bool m_wellFormed = false;
    int m_iPosParent = -1;
    int m_iPos = -1;
    int m_iPosChild = -1;
};

}  // namespace kestrin
