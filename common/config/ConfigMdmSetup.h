#pragma once
// The MDM integration settings: the MDM vendor and HIP report interval ("mdm"), the MDM
// server's REST account ("api"), the event-notification listener ("eventnotification") and the
// addresses allowed to send notifications ("evtpermittedips"), all children of the MDM section.
#include <string>
#include <vector>

#include "common/config/ConfigXml.h"

namespace kestrin {

class CMarkup;

// The defaults of a new configuration, which a missing or empty value reads as.
inline constexpr char kMdmDefaultEventPort[] = "5011";
inline constexpr char kMdmDefaultHipInterval[] = "30";  // minutes

class CConfigMdmSetup {
public:
    // At most this many permitted addresses are read; further ones are skipped.
    static constexpr size_t kMaxPermittedIps = 5;

    CConfigMdmSetup() = default;
    CConfigMdmSetup(const CConfigMdmSetup&) = delete;
    CConfigMdmSetup& operator=(const CConfigMdmSetup&) = delete;
    virtual ~CConfigMdmSetup() = default;

    // Appends the section's child elements and stores (or deletes) the two passwords in the
    // credential store. An empty event port becomes "5011", in memory too. Returns 0.
    int ToXml(std::string& out);
    // Finds and reads the children of the MDM section element the reader stands in (entered).
    // With movePasswords set, each password the store accepted is blanked in the document (one
    // kept in the clear and refused by the store is protected in place); returns how many
    // passwords were changed in the document. The event port and the HIP interval left out or
    // empty (their element included) read as their defaults, noted in m_takenDefaults, and a
    // number without the blanks around it.
    int FromXml(CMarkup& xml, int movePasswords);

    std::string m_strVendor;  // empty: MDM integration is not configured
    std::string m_strApiUserName;
    std::string m_strApiPassword;  // plain; the file holds the protected form
    std::string m_strServerAddress;
    std::string m_strTenantCode;
    // SHA-256 fingerprint (hex) of a self-signed MDM server's certificate ("api"
    // "certificate-fingerprint"); empty: the certificate must chain to the system CA bundle or
    // the trust folder and name the host.
    std::string m_strCertFingerprint;
    std::string m_strEvtUserName;
    std::string m_strEvtPassword;  // plain; the file holds the protected form
    std::string m_strEvtPort;
    std::vector<std::string> m_permittedIps;
    std::string m_strHipInterval = kMdmDefaultHipInterval;
    // The settings the last FromXml took as their defaults ("element attribute", default taken).
    TakenDefaults m_takenDefaults;
};

}  // namespace kestrin
