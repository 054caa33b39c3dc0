#pragma once
// One VMware ESXi host or vCenter server whose virtual machines the agent follows (an entry of
// "vmmonitor-settings"). Its password lives in the credential store under the source's name.
#include <string>
#include <vector>

#include "common/config/ConfigTypeNames.h"
#include "common/config/ConfigXml.h"

namespace kestrin {

class CMarkup;

class CConfigVMSource {
public:
    CConfigVMSource() = default;
    CConfigVMSource(const CConfigVMSource&) = delete;
    // Takes every field of `other` (an editor applies its working copy with it).
    void CopyFrom(const CConfigVMSource& other) { *this = other; }
    virtual ~CConfigVMSource() = default;

    // A source with the defaults; null when it cannot be made.
    static CConfigVMSource* CreateInstance();

    // Appends the "vmsource-entry" line and stores the protected password under the source's
    // current name (or deletes that credential when the password is empty); returns 0.
    // A credential left under an earlier name is not touched here: see WriteList.
    int ToXml(std::string& out);
    // Reads the entry element the reader stands in (entered). With movePasswords set, a
    // password that the store accepted is blanked in the document (or, kept in the clear and
    // refused by the store, protected in place) and 1 is returned; else 0.
    // The flags count as set only for the exact text "yes", as the agent reads them. A port or
    // interval left out or empty reads as its default (443, 5, 2: a new source's values), noted
    // in m_takenDefaults, and a number without the blanks around it.
    int FromXml(CMarkup& xml, int movePasswords);

    // A source as it is made new: every setting at its default.
    static const CConfigVMSource& Defaults();

    // Deletes the credential of a source that is being removed from the configuration.
    void DeleteStoredPassword();

    // Writes the "vmmonitor-settings" container with every source in list order. Before that
    // it deletes the credentials left under the earlier names of renamed sources (a name no
    // source of the list now carries), so renaming does not leave passwords behind.
    static void WriteList(std::string& out, const std::vector<CConfigVMSource*>& sources);

    int m_nType = VMSOURCE_TYPE_UNKNOWN;
    std::string m_strName;
    std::string m_strAddress;
    int m_bDisabled = 0;
    std::string m_strPort = "443";
    std::string m_strUserName;
    std::string m_strPassword;  // plain; the file holds the protected form
    int m_bTimeoutEnabled = 0;
    std::string m_strUpdateInterval = "5";
    std::string m_strTimeoutInterval = "2";
    // SHA-256 fingerprint of the server's certificate ("certificate-fingerprint", hex digits
    // with or without colons): a self-signed host is trusted by it instead of by the trust
    // folder. Empty for hosts whose certificate chains to a trusted CA.
    std::string m_strCertFingerprint;
    // The settings the last FromXml took as their defaults because the entry left them out or
    // empty: the attribute and the default taken.
    TakenDefaults m_takenDefaults;

private:
    // The name under which this source's password was last read from or written to the
    // credential store (empty when neither happened). Not written to the file.
    std::string m_strStoredName;
    bool m_bStored = false;
private:
    CConfigVMSource& operator=(const CConfigVMSource&) = default;
};

}  // namespace kestrin
