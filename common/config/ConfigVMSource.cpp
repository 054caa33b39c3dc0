/*
 * Writes and reads one VMware source entry and the container of all entries. The password sits in
 * the credential store keyed by the source's name. ToXml and FromXml record that name in
 * m_strStoredName. WriteList uses it to delete credentials under names that renamed sources no
 * longer carry, and DeleteStoredPassword uses it to drop a removed source's credential. Numbers
 * read as empty fall back to Defaults().
 */
#include "common/config/ConfigVMSource.h"

#include "common/config/ConfigCreate.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/Markup.h"

namespace kestrin {

namespace {

constexpr const char* kContainer = "vmmonitor-settings";
constexpr const char* kEntry = "vmsource-entry";

const char* YesNo(int flag) { return flag ? "yes" : "no"; }

// The agent compares the flag words byte for byte.
int IsExactYes(const std::string& text) { return text == "yes" ? 1 : 0; }

}  // namespace

CConfigVMSource* CConfigVMSource::CreateInstance() { return NewConfigObject<CConfigVMSource>(); }

int CConfigVMSource::ToXml(std::string& out) {
    // The store is updated under the current name before the entry is appended. An empty result,
    // from an empty password or a failed protection, leaves the attribute out.
    const std::string protectedForm =
        ProtectAndStorePassword(m_strPassword, CRED_AREA_VMSRC, m_strName);
    // WriteList's stale check depends on this: once written, the source counts as stored under its
    // current name.
    m_strStoredName = m_strName;
    m_bStored = true;

    XmlOpenElem(out, kEntry);
    XmlAddAttr(out, "name", m_strName);
    XmlAddAttr(out, "type", VMSourceTypeToName(m_nType));
    XmlAddAttr(out, "address", m_strAddress);
    XmlAddAttr(out, "port", m_strPort);
    XmlAddAttr(out, "username", m_strUserName);
    if (!protectedForm.empty()) XmlAddAttr(out, "password", protectedForm);
    XmlAddAttr(out, "update-interval", m_strUpdateInterval);
    // Any nonzero flag is written as "yes", which IsExactYes reads back as 1.
    XmlAddAttr(out, "disabled", YesNo(m_bDisabled));
    XmlAddAttr(out, "timeout-enabled", YesNo(m_bTimeoutEnabled));
    XmlAddAttr(out, "timeout-interval", m_strTimeoutInterval);
    // An absent fingerprint reads back as empty, so leaving it out keeps the round trip.
    if (!m_strCertFingerprint.empty()) XmlAddAttr(out, "certificate-fingerprint", m_strCertFingerprint);
    XmlCloseElem(out);
    return 0;
}

const CConfigVMSource& CConfigVMSource::Defaults() {
    // A function-local static is built once, on the first call, from the member initializers.
    static const CConfigVMSource defaults;
    return defaults;
}

int CConfigVMSource::FromXml(CMarkup& xml, int movePasswords) {
    const CConfigVMSource& defaults = Defaults();
    m_takenDefaults.clear();
    // A number left out or empty is the new source's: an empty port would otherwise be dialled
    // as port 0, an empty time-out age every machine out at every poll.
    auto number = [&](const char* attr, const std::string& def) {
        return ReadNumberText(xml.GetAttrib(attr), def, attr, &m_takenDefaults);
    };
    m_strName = xml.GetAttrib("name");
    m_nType = VMSourceTypeFromName(xml.GetAttrib("type"));
    m_strAddress = xml.GetAttrib("address");
    m_strPort = number("port", defaults.m_strPort);
    m_strUserName = xml.GetAttrib("username");
    // The credential is looked up under the name just read, so the name must be read before the
    // password.
    const int moved = ReadProtectedPassword(xml, "password", CRED_AREA_VMSRC, m_strName,
                                            movePasswords, m_strPassword);
    // The name is recorded even when no password was found. A later rename can then still delete a
    // credential stored under it.
    m_strStoredName = m_strName;
    m_bStored = true;
    m_strUpdateInterval = number("update-interval", defaults.m_strUpdateInterval);
    m_strTimeoutInterval = number("timeout-interval", defaults.m_strTimeoutInterval);
    // "Yes" or " yes" read as 0.
    m_bDisabled = IsExactYes(xml.GetAttrib("disabled"));
    m_bTimeoutEnabled = IsExactYes(xml.GetAttrib("timeout-enabled"));
    m_strCertFingerprint = xml.GetAttrib("certificate-fingerprint");
    return moved;
}

void CConfigVMSource::DeleteStoredPassword() {
    // A second call does nothing, because the recorded name is cleared below.
    if (!m_bStored) return;
    DeleteStaleCredential(CRED_AREA_VMSRC, m_strStoredName);
    m_bStored = false;
    m_strStoredName.clear();
}

// Deletion must run before the ToXml calls below, because ToXml overwrites m_strStoredName with
// the new name. Example: a source renamed from "esx1" to "esx2" still records "esx1". Its
// credential is deleted unless another source in the list is now named "esx1"; in that case the
// credential now belongs to that source.
void CConfigVMSource::WriteList(std::string& out, const std::vector<CConfigVMSource*>& sources) {
    auto nameInUse = [&sources](const std::string& name) {
        for (const CConfigVMSource* s : sources) {
            if (s != nullptr && s->m_strName == name) return true;
        }
        return false;
    };
    for (CConfigVMSource* s : sources) {
        // Skips null entries, sources never read or written, and sources whose name is unchanged.
        if (s == nullptr || !s->m_bStored || s->m_strStoredName == s->m_strName) continue;
        if (!nameInUse(s->m_strStoredName)) DeleteStaleCredential(CRED_AREA_VMSRC, s->m_strStoredName);
    }

    out += '<';
    out += kContainer;
    out += ">\r\n";
    for (CConfigVMSource* s : sources) {
        // Null entries are skipped here too, so the container holds one line per non-null source.
        if (s != nullptr) s->ToXml(out);
    }
    out += "</";
    out += kContainer;
    out += ">\r\n";
}

}  // namespace kestrin
