#pragma once
// CConfigGeneral: the general-settings section of "KestrinAgentConfig.xml" (the account the agent
// works under, the monitors and their intervals, client probing, the mapping time-out, the
// listening ports, the XML API, syslog listening, the IP cache, incremental group queries, the
// debug-log size, the eDirectory search and the two credential-agent settings).
//
// Texts are UTF-8 and move between the file and the members unchanged. Passwords are plain in
// memory; the file and the credential store hold their protected forms.
#include <cstdint>
#include <string>

#include "common/config/ConfigXml.h"

namespace kestrin {

class CMarkup;

class CConfigGeneral {
public:
    static constexpr uint32_t DEFAULT_LOG_FILE_SIZE = 52428800;  // 50 MiB

    CConfigGeneral();
    virtual ~CConfigGeneral() = default;
    CConfigGeneral(const CConfigGeneral&) = delete;
    // Takes every field of `other` (an editor applies its working copy with it).
    void CopyFrom(const CConfigGeneral& other) { *this = other; }

    // Appends the section's child elements, one per line; stores or deletes the two passwords
    // in the credential store. Returns 0.
    int ToXml(std::string& out);

    // Reads the section's children; `xml` is placed on the general-settings element. With
    // `movePasswords` set (the agent), a password that the credential store accepted is blanked
    // in the document (or, kept in the clear and refused by the store, protected in place); the
    // result is the number of passwords so changed, 0 without `movePasswords`.
    // A setting that its element leaves out or empty, or whose element the section leaves out,
    // reads as its default (the value of a new configuration) on every program's path, and a
    // number without the blanks around it; m_takenDefaults then names each default taken.
    int FromXml(CMarkup& xml, int movePasswords);

    // A configuration as it is made new: every setting at its default.
    static const CConfigGeneral& Defaults();

    // The settings the last FromXml took as their defaults because the file left them out or
    // empty: the setting ("element attribute", or "listening-port") and the default taken.
    TakenDefaults m_takenDefaults;

    std::string m_strUserName;
    std::string m_strDnsDomain;
    std::string m_strNetbiosDomain;
    std::string m_strPassword;
    std::string m_strPasswordEnc;
    int m_bPasswordStored = 0;
    int m_bSecurityLogEnabled = 1;
    std::string m_strSecurityLogInterval = "1";
    int m_bSessionEnabled = 0;
    std::string m_strSessionInterval = "10";
    int m_bWmiEnabled = 0;
    std::string m_strProbeInterval = "20";
    std::string m_strInitRetryDelay = "3";
    // How probes reach the clients' WS-Management service: its HTTPS port, and whether the
    // client's certificate must chain to the trust folder and name the client's address.
    std::string m_strWinRmPort = "5986";
    int m_bProbeVerifyCert = 1;
    int m_bTimeoutEnabled = 1;
    std::string m_strEntryTimeout = "45";
    std::string m_strListeningPort = "5007";
    int m_bXmlApiEnabled = 0;
    std::string m_strSyslogPort = "514";
    int m_bSyslogEnabled = 0;
    std::string m_strXmlApiPort = "5006";
    std::string m_strBaseDn;
    std::string m_strBindDn;
    std::string m_strBindPassword;
    std::string m_strBindPasswordEnc;
    std::string m_strEdirInterval = "30";
    std::string m_strSearchFilter = "(objectClass=Person)";
    std::string m_strLoginNameAttr = "uniqueID";
    std::string m_strLoginAddressAttr = "networkAddress";
    std::string m_strLoginTimeAttr = "loginTime";
    std::string m_strDomainPrefix;
    int m_bUseSsl = 1;
    int m_bVerifyCertificate = 0;
    int32_t m_nSearchRevertTime = 0;
    int m_bIpCacheEnabled = 1;
    int m_bMachineEvent = 0;
    int m_bIncrementalGroupQuery = 1;
    uint32_t m_nLogFileSize = DEFAULT_LOG_FILE_SIZE;
    int m_bCredPathEnabled = 0;
    std::string m_strCredPath;
    int m_bCredRodcEnabled = 0;
    std::string m_strCacheableDn;
    std::string m_strRodcInterval;
    int32_t m_nAutoDiscoverPolicy = 0;
private:
    CConfigGeneral& operator=(const CConfigGeneral&) = default;
    // Each reads an attribute of `element`, entered in `xml`, or null when the section leaves the
    // element out: a missing or empty attribute, and every attribute of a missing element, reads
    // as the member's default and is noted in m_takenDefaults.
    // A text attribute as it stands.
    void ReadText(const CMarkup* xml, const char* element, const char* attr, std::string CConfigGeneral::*member);
    // A number attribute, without the blanks around it.
    void ReadNumber(const CMarkup* xml, const char* element, const char* attr, std::string CConfigGeneral::*member);
    // A flag attribute read "not 0" or "equals 1".
    void ReadFlag(const CMarkup* xml, const char* element, const char* attr, int CConfigGeneral::*member,
                  bool not0);
};

}  // namespace kestrin
