#pragma once
// What every configuration section class shares: writing one element per line, reading child
// elements and flag attributes, number texts, and passwords kept in protected form in the file
// and in the credential store.
//
// Writing: XmlOpenElem(out, "probing"), XmlAddAttr... for each attribute, XmlCloseElem(out)
// give `<probing wmi-enabled="0" interval="20"/>` and CR LF. Attribute values are XML-escaped
// (a quote or "<" in a DN or filter cannot break the file); the reader decodes them back.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin {

class CMarkup;

// ---- writing ----
void XmlOpenElem(std::string& out, std::string_view name);
void XmlAddAttr(std::string& out, std::string_view name, std::string_view value);
void XmlAddAttrInt(std::string& out, std::string_view name, int64_t value);
void XmlCloseElem(std::string& out);

// ---- reading ----
// Finds the first child of the name among all children of the current element and enters it;
// false when there is none. Leave with XmlLeaveElem, which also resets the child position so
// that the next search again runs over all children.
bool XmlEnterChild(CMarkup& xml, std::string_view name);
void XmlLeaveElem(CMarkup& xml);
// Runs `read` on the first child of the name, entered, and leaves it again; when there is no
// such child, runs `read` on null, so that the child's settings read as missing.
template <class F>
void XmlReadChild(CMarkup& xml, std::string_view name, F&& read)
{
    if (XmlEnterChild(xml, name)) {
        read(&xml);
        XmlLeaveElem(xml);
    } else {
        read(static_cast<CMarkup*>(nullptr));
    }
}
// An attribute of the current element; empty when missing or when there is no element (null).
std::string XmlAttr(const CMarkup* xml, std::string_view name);

// Flag attributes of the current element: "equals 1" (only "1" sets it) and "not 0" (only "0"
// clears it; missing or empty sets it).
int XmlFlagEquals1(const CMarkup& xml, std::string_view name);
int XmlFlagNot0(const CMarkup& xml, std::string_view name);
// Replaces `member` with the attribute's value only when that value is not empty.
void XmlTakeWhenNonEmpty(const CMarkup& xml, std::string_view name, std::string& member);

// ---- numbers and defaults ----
// The settings a reader took as their defaults because the file left them out or empty, each as
// (setting, default taken). The setting is "element attribute" for a section's child element,
// the attribute alone for an entry's own attribute, or the element alone for a text element.
using TakenDefaults = std::vector<std::pair<std::string, std::string>>;

// The one reading of a number setting (a port, an interval, a time-out, a count) on every
// program's path: the value without the blanks around it (space, tab, CR, LF: a number on its
// own line of a text element, or "27807 "), and `def` (the value a new configuration is written
// with) when nothing else is left. A default taken is noted in `taken`, when given, under
// `setting`; with an empty `def` (a setting whose default is empty) nothing is noted. Other
// text is kept as it stands: the setting's user judges it.
std::string ReadNumberText(std::string_view value, std::string_view def, std::string_view setting,
                           TakenDefaults* taken);

// The line a program logs, at Info, for one default taken by `owner` ("General", "VM source
// esx1"): "<owner> setting <setting> is missing or empty; its default <value> is used."
std::string TakenDefaultText(std::string_view owner, const std::pair<std::string, std::string>& taken);

// A decimal number text as the Windows conversion reads it: leading white space and a sign are
// accepted, the number ends at the first non-digit, a text without digits gives 0, and values
// beyond the 32-bit range give INT32_MAX or INT32_MIN (never a wrapped value).
int32_t ConfigAtoi(std::string_view text);

// ---- passwords ----
// The text to write for a password, storing its protected form in the credential store under
// the area and item (or deleting that credential when the password is empty). A password that
// cannot be protected (FindPasswordTextFault) is the text itself, written in the clear, and the
// credential is deleted, as it would win over the file's text. Empty when the password is empty
// or the key cannot be had; in the latter case the stored credential is left alone, so a key
// problem never throws a password away. When the store refuses the protected form (over its
// limits, or a failed write), the credential stored earlier is deleted, as it would win over the
// file's text, with a Warn naming the target (never the text); when the store cannot delete it
// either (its file system read-only or full), an Error says so instead. `stored` (optional) is
// set to 1 when the password is kept (protected or in the clear), else 0.
std::string ProtectAndStorePassword(const std::string& plain, int area, const std::string& item,
                                    int* stored = nullptr);

// Reads a password attribute of the current element:
//  1. a protected text is decrypted into `plain`; any other text is the password itself and
//     `plain` takes it as it stands, while its protected form is made;
//  2. the protected form goes to `enc` (optional) and to the credential store; when
//     `movePasswords` is set, the attribute is then blanked in the document when the store
//     accepted it, or, for a password that was in the clear, replaced by its protected form;
//     either change gives the result 1; a store that refuses it loses the credential stored
//     earlier (Warn), so the file's password is the one used; when that credential cannot be
//     deleted either, an Error says so, and the file's password is still the one used;
//  3. a non-empty credential in the store then wins, unless it is such an undeletable earlier
//     one: `enc` and `plain` are taken from it (a clear text found there is the password and is
//     stored protected in its place).
// A text that cannot be read (no key) is left in the document as it is. A clear password that
// cannot be protected stays in the document as it is, with a Warn line (the position and kind of
// the byte that keeps it so, never the text); `enc` and `plain` are the text, and the stored
// credential, which would win over it, is deleted. Returns 1 when the document was changed,
// else 0.
int ReadProtectedPassword(CMarkup& xml, std::string_view attr, int area, const std::string& item,
                          int movePasswords, std::string& plain, std::string* enc = nullptr);

// Whether the password ReadProtectedPassword last took for the area and item was read as a
// protected form (rather than as a password kept in the clear).
bool PasswordReadAsProtected(int area, const std::string& item);
// Forgets every such note, as at the program's start.
void ForgetPasswordsReadAsProtected();
// For a login or bind that the server refused with a configured password: when that password
// was read as a protected form, says so at Warn (a clear password can read as one, and then
// gives bytes nobody typed). `what` names the login, for instance "the vm-info-source vc1".
void WarnPasswordReadAsProtected(int area, const std::string& item, const char* what);

}  // namespace kestrin
