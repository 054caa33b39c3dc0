#pragma once
// The server certificate (the "servercert" element) that the agent's firewall link presents
// instead of the installed certificate file when one is set, with the pass phrase of its key.
#include <string>

namespace kestrin {

class CMarkup;

class CConfigServerCert {
public:
    CConfigServerCert() = default;
    CConfigServerCert(const CConfigServerCert&) = delete;
    CConfigServerCert& operator=(const CConfigServerCert&) = delete;
    virtual ~CConfigServerCert() = default;

    // An object with every text empty; null when it cannot be made.
    static CConfigServerCert* CreateInstance();

    // Appends the two-line "servercert" element and stores the protected pass phrase in the
    // credential store (or deletes it when the pass phrase is empty); returns 0.
    int ToXml(std::string& out) const;
    // Reads the attributes of the "servercert" element the reader stands in (entered). With
    // movePasswords set, a pass phrase that the store accepted is blanked in the document (or,
    // kept in the clear and refused by the store, protected in place) and 1 is returned; else 0.
    int FromXml(CMarkup& xml, int movePasswords);

    std::string m_strName;
    std::string m_strSubjectCn;
    std::string m_strSubjAltName;
    std::string m_strExpiry;
    std::string m_strIssuer;
    std::string m_strCert;      // PEM chain and encrypted key, line breaks included
    std::string m_strPassword;  // plain pass phrase; the file holds the protected form
};

}  // namespace kestrin
