#include "common/config/ConfigXml.h"

#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/Markup.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <climits>
#include <mutex>
#include <set>
#include <utility>

namespace kestrin {

void XmlOpenElem(std::string& out, std::string_view name)
{
    out.push_back('<');
    out.append(name);
}

void XmlAddAttr(std::string& out, std::string_view name, std::string_view value)
{
    out.push_back(' ');
    out.append(name);
    out += "=\"";
    out += qrv_xml_escape_str(value);
    out.push_back('"');
}

void XmlAddAttrInt(std::string& out, std::string_view name, int64_t value)
{
    XmlAddAttr(out, name, std::to_string(value));
}

void XmlCloseElem(std::string& out)
{
    out += "/>\r\n";
}

bool XmlEnterChild(CMarkup& xml, std::string_view name)
{
    if (!xml.FindChildElem(name)) {
        xml.ResetChildPos();
        return false;
    }
    return xml.IntoElem();
}

void XmlLeaveElem(CMarkup& xml)
{
    xml.OutOfElem();
    xml.ResetChildPos();
}

std::string XmlAttr(const CMarkup* xml, std::string_view name)
{
    return xml != nullptr ? xml->GetAttrib(name) : std::string();
}

int XmlFlagEquals1(const CMarkup& xml, std::string_view name)
{
    return xml.GetAttrib(name) == "1" ? 1 : 0;
}

int XmlFlagNot0(const CMarkup& xml, std::string_view name)
{
    return xml.GetAttrib(name) == "0" ? 0 : 1;
}

void XmlTakeWhenNonEmpty(const CMarkup& xml, std::string_view name, std::string& member)
{
    std::string value = xml.GetAttrib(name);
    if (!value.empty())
        member = std::move(value);
}

int32_t ConfigAtoi(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit)
            value = limit;  // saturate and keep consuming digits
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string ReadNumberText(std::string_view value, std::string_view def, std::string_view setting,
                           TakenDefaults* taken)
{
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = value.find_first_not_of(kBlanks);
    if (first != std::string_view::npos)
        return std::string(value.substr(first, value.find_last_not_of(kBlanks) - first + 1));
    if (taken != nullptr && !def.empty())
        taken->emplace_back(std::string(setting), std::string(def));
    return std::string(def);
}

std::string TakenDefaultText(std::string_view owner, const std::pair<std::string, std::string>& taken)
{
    std::string text(owner);
    text += " setting " + taken.first + " is missing or empty; its default " + taken.second + " is used.";
    return text;
}

namespace {

enum class StoreResult {
    Stored,        // the store holds the protected form
    Refused,       // refused; no credential is left under the target
    RefusedStale,  // refused, and the credential stored earlier could not be deleted
};

// Stores a protected form. When the store refuses it (over the store's limits, such as the
// protected form of a long API token, or a failed write), the credential stored earlier is
// deleted: it would win over the file, which keeps the new password. A store that cannot be
// written at all (its file system read-only or full) refuses that delete too; the earlier
// credential then stays, and the readers must not take it in place of the file's password.
StoreResult StoreProtectedPassword(int area, const std::string& item, const std::string& protectedText)
{
    if (WriteCredential(area, item, protectedText) != 0)
        return StoreResult::Stored;
    // A store that cannot be written may hold this very text already: nothing is stale then.
    std::string held;
    if (ReadCredential(area, item, held) != 0 && held == protectedText)
        return StoreResult::Stored;
    std::string target;
    CredTargetName(area, item, target);
    if (const uint32_t err = DeleteCredential(area, item); err != 0) {
        KA_LOG_ERROR("The credential store refused the password %s and could not delete the credential stored "
                     "earlier (error %u); the file's password is used\r\n",
                     LogName(target).c_str(), static_cast<unsigned>(err));
        return StoreResult::RefusedStale;
    }
    KA_LOG_WARN("The credential store refused the password %s; the file keeps it and the credential "
                "stored earlier is deleted\r\n",
                LogName(target).c_str());
    return StoreResult::Refused;
}

}  // namespace

std::string ProtectAndStorePassword(const std::string& plain, int area, const std::string& item,
                                    int* stored)
{
    std::string text = plain;
    int kept = 0;
    if (plain.empty()) {
        DeleteStaleCredential(area, item);
    } else {
        const int rc = EncryptPassword(text);
        if (rc == 0 && !text.empty()) {
            StoreProtectedPassword(area, item, text);  // refused: the file keeps it
            kept = 1;
        } else if (rc == 1) {
            // Written in the clear; a credential stored earlier would win over it when read.
            DeleteStaleCredential(area, item);
            kept = 1;
        } else {
            text.clear();
        }
    }
    if (stored)
        *stored = kept;
    return text;
}

namespace {

// The passwords read as protected forms, by area and item. The lock guards the set alone and
// is taken with no other held.
std::mutex g_readAsProtectedLock;
std::set<std::pair<int, std::string>> g_readAsProtected;

void NoteReadAsProtected(int area, const std::string& item, bool readAsProtected)
{
    std::lock_guard<std::mutex> guard(g_readAsProtectedLock);
    if (readAsProtected)
        g_readAsProtected.emplace(area, item);
    else
        g_readAsProtected.erase({area, item});
}

// How a password text found in the file or the store was taken.
enum class TakenAs {
    Protected,   // a protected form; `plain` is the password it holds
    Clear,       // the password itself; `protectedText` is its protected form, empty when the
                 // key cannot be had now
    KeptClear,   // the password itself, which cannot be protected and stays as it stands
    Unreadable,  // no key: which of the two the text is cannot be told
};

// Turns a password text as found into the password and its protected form. `where` names the
// place for the log line of a password that stays in the clear, which gives the position of
// the byte that keeps it so and what that byte is, never the text.
TakenAs TakePasswordText(const std::string& text, int area, const std::string& item, const char* where,
                         std::string& plain, std::string& protectedText)
{
    plain = text;
    protectedText.clear();
    const int rc = DecryptPassword(plain);
    if (rc < 0)
        return TakenAs::Unreadable;
    if (rc == 0) {
        protectedText = text;
        return TakenAs::Protected;
    }
    std::string made = text;
    const int madeRc = EncryptPassword(made);
    if (madeRc == 1) {
        size_t at = 0;
        const PasswordTextFault fault = FindPasswordTextFault(text, &at);
        std::string target;
        CredTargetName(area, item, target);
        KA_LOG_WARN("The password %s stays in the clear in the %s: its byte %zu is %s\r\n",
                    LogName(target).c_str(), where, at + 1, PasswordTextFaultName(fault));
        return TakenAs::KeptClear;
    }
    if (madeRc == 0 && !made.empty()) {
        protectedText = std::move(made);
        KA_LOG_INFO("A password kept in the clear is stored protected\r\n");
    }
    return TakenAs::Clear;  // without a protected form usable as it stands
}

}  // namespace

int ReadProtectedPassword(CMarkup& xml, std::string_view attr, int area, const std::string& item,
                          int movePasswords, std::string& plain, std::string* enc)
{
    int changed = 0;
    plain.clear();
    const std::string text = xml.GetAttrib(attr);
    std::string protectedText;
    TakenAs taken = TakenAs::Clear;
    bool storedIsStale = false;  // the store holds an earlier password it could not delete
    if (!text.empty()) {
        taken = TakePasswordText(text, area, item, "configuration file", plain, protectedText);
        if (taken == TakenAs::Unreadable) {
            KA_LOG_WARN("The password attribute %.*s cannot be read now and is left as it is\r\n",
                        static_cast<int>(attr.size()), attr.data());
        } else if (taken == TakenAs::KeptClear) {
            // The file keeps it as it is; a credential stored earlier would win over it.
            if (enc)
                *enc = text;
            DeleteStaleCredential(area, item);
        } else if (!protectedText.empty()) {
            if (enc)
                *enc = protectedText;
            // Only a protected text the store accepted leaves the file; a clear one that the
            // store refused is replaced in the file by its protected form.
            const StoreResult result = StoreProtectedPassword(area, item, protectedText);
            storedIsStale = result == StoreResult::RefusedStale;
            if (result == StoreResult::Stored) {
                if (movePasswords) {
                    xml.SetAttrib(attr, "");
                    changed = 1;
                }
            } else if (movePasswords && protectedText != text) {
                xml.SetAttrib(attr, protectedText);
                changed = 1;
            }
        } else if (enc) {
            *enc = text;
        }
    }
    bool readAsProtected = !text.empty() && taken == TakenAs::Protected;
    std::string stored;
    if (taken != TakenAs::KeptClear && !storedIsStale && ReadCredential(area, item, stored) != 0) {
        std::string storedPlain, storedProtected;
        const TakenAs storedTaken =
            TakePasswordText(stored, area, item, "credential store", storedPlain, storedProtected);
        if (storedTaken != TakenAs::Unreadable) {
            if (!storedProtected.empty() && storedProtected != stored)
                WriteCredential(area, item, storedProtected);  // a clear text left by an earlier version
            plain = std::move(storedPlain);
            // What the file's text put into the store above keeps the file's verdict.
            if (stored != protectedText)
                readAsProtected = storedTaken == TakenAs::Protected;
            if (enc)
                *enc = storedProtected.empty() ? stored : storedProtected;
        }
    }
    NoteReadAsProtected(area, item, readAsProtected && !plain.empty());
    return changed;
}

bool PasswordReadAsProtected(int area, const std::string& item)
{
    std::lock_guard<std::mutex> guard(g_readAsProtectedLock);
    return g_readAsProtected.count({area, item}) != 0;
}

void ForgetPasswordsReadAsProtected()
{
    std::lock_guard<std::mutex> guard(g_readAsProtectedLock);
    g_readAsProtected.clear();
}

void WarnPasswordReadAsProtected(int area, const std::string& item, const char* what)
{
    if (PasswordReadAsProtected(area, item)) {
        // Two lines, each with the login's name capped, so that both reach the log whole.
        const std::string name = LogName(what);
        KA_LOG_WARN("The password for %s was refused; it was read from the configuration as a protected "
                    "form\r\n",
                    name.c_str());
        KA_LOG_WARN("If the password for %s was entered in the clear, enter it again in the console\r\n",
                    name.c_str());
    }
}

}  // namespace kestrin
