/*
 * Reads and writes the general-settings section. ToXml writes the child elements in a fixed order,
 * and each of the two passwords goes through ProtectAndStorePassword just before its element.
 * FromXml walks the same children. ReadText, ReadNumber and ReadFlag take a pointer to a member,
 * so one helper serves every field: a value the file leaves out comes from the same member of the
 * static Defaults() object and is noted in m_takenDefaults. The authentication, log-file and
 * credential elements are read by hand and keep the current value when empty.
 */
#include "common/config/ConfigGeneral.h"

#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/config/NetbiosDomain.h"
#include "common/platform/Markup.h"
#include "common/runtime/qrv_string.h"

#include <algorithm>
#include <cstdlib>

namespace kestrin {

namespace {

// 4095 × 1048576 = 4293918720 still fits below 2^32; 4096 MiB would equal 2^32 and wrap to 0.
constexpr uint32_t kMiB = 1048576;
// The largest size in whole MiB that a 32-bit count of bytes holds.
constexpr int32_t kMaxLogFileMiB = 4095;

std::string Env(const char* name)
{
    // An unset variable reads as an empty string, never null.
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The installing user's account, "user@domain" from the environment; the user alone without a
// domain, and no account at all without a user (never a bare "@").
std::string DefaultUserName()
{
    const std::string user = Env("USERNAME");
    const std::string domain = Env("USERDNSDOMAIN");
    if (user.empty())
        return std::string();
    return domain.empty() ? user : user + "@" + domain;
}

}  // namespace

CConfigGeneral::CConfigGeneral() : m_strUserName(DefaultUserName()) {}

int CConfigGeneral::ToXml(std::string& out)
{
    const std::string noItem;
    // An empty protected text leaves the password attribute out of the element; m_bPasswordStored
    // receives the store's outcome.
    std::string password =
        ProtectAndStorePassword(m_strPassword, CRED_AREA_AUTHENTICATION, noItem, &m_bPasswordStored);
    XmlOpenElem(out, "authentication");
    XmlAddAttr(out, "username", m_strUserName);
    XmlAddAttr(out, "dnsdomain", m_strDnsDomain);
    XmlAddAttr(out, "netbiosdomain", m_strNetbiosDomain);
    if (!password.empty())
        XmlAddAttr(out, "password", password);
    XmlCloseElem(out);

    XmlOpenElem(out, "server-monitor");
    XmlAddAttrInt(out, "security-log-enabled", m_bSecurityLogEnabled);
    XmlAddAttr(out, "security-log-interval", m_strSecurityLogInterval);
    XmlAddAttrInt(out, "session-enabled", m_bSessionEnabled);
    XmlAddAttr(out, "session-interval", m_strSessionInterval);
    XmlAddAttr(out, "edir-interval", m_strEdirInterval);
    XmlCloseElem(out);

    XmlOpenElem(out, "probing");
    XmlAddAttrInt(out, "wmi-enabled", m_bWmiEnabled);
    XmlAddAttr(out, "interval", m_strProbeInterval);
    XmlAddAttr(out, "init-retry-delay", m_strInitRetryDelay);
    XmlAddAttr(out, "winrm-port", m_strWinRmPort);
    XmlAddAttrInt(out, "verify-certificate", m_bProbeVerifyCert);
    XmlCloseElem(out);

    XmlOpenElem(out, "timeout");
    XmlAddAttrInt(out, "enabled", m_bTimeoutEnabled);
    XmlAddAttr(out, "entry-timeout", m_strEntryTimeout);
    XmlCloseElem(out);

    // The port is a text element rather than an attribute, so it is escaped here directly instead
    // of going through XmlAddAttr.
    out += "<listening-port>" + qrv_xml_escape_str(m_strListeningPort) + "</listening-port>\r\n";

    XmlOpenElem(out, "xml-api");
    XmlAddAttrInt(out, "enabled", m_bXmlApiEnabled);
    XmlAddAttr(out, "xml-api-port", m_strXmlApiPort);
    XmlCloseElem(out);

    XmlOpenElem(out, "syslog-listening");
    XmlAddAttrInt(out, "enabled", m_bSyslogEnabled);
    XmlAddAttr(out, "syslog-port", m_strSyslogPort);
    XmlCloseElem(out);

    XmlOpenElem(out, "ip-cache");
    XmlAddAttrInt(out, "enabled", m_bIpCacheEnabled);
    XmlCloseElem(out);

    // Only the non-default value is written; a reader keeps its default of 1 otherwise.
    if (m_bIncrementalGroupQuery == 0)
        out += "<incremental-group-query enabled=\"0\"/>\r\n";

    // The size is written in whole MiB by shifting out 20 bits; for example, 104857600 bytes is
    // written as 100, and any remainder below 1 MiB is dropped.
    if (m_nLogFileSize != DEFAULT_LOG_FILE_SIZE) {
        XmlOpenElem(out, "log-file");
        XmlAddAttrInt(out, "size", m_nLogFileSize >> 20);
        XmlCloseElem(out);
    }

    std::string bindPassword =
        ProtectAndStorePassword(m_strBindPassword, CRED_AREA_EDIRECTORY, noItem);
    XmlOpenElem(out, "edirectory");
    XmlAddAttr(out, "base-dn", m_strBaseDn);
    XmlAddAttr(out, "bind-dn", m_strBindDn);
    if (!bindPassword.empty())
        XmlAddAttr(out, "bind-password", bindPassword);
    XmlAddAttr(out, "search-filter", m_strSearchFilter);
    XmlAddAttr(out, "domain-prefix", m_strDomainPrefix);
    XmlAddAttr(out, "login-name-attribute", m_strLoginNameAttr);
    XmlAddAttr(out, "login-address-attribute", m_strLoginAddressAttr);
    XmlAddAttr(out, "login-time-attribute", m_strLoginTimeAttr);
    XmlAddAttrInt(out, "use-ssl", m_bUseSsl);
    XmlAddAttrInt(out, "verify-certificate", m_bVerifyCertificate);
    // A revert time of 0 leaves the attribute out of the element.
    if (m_nSearchRevertTime != 0)
        XmlAddAttrInt(out, "search-revert-time", m_nSearchRevertTime);
    XmlCloseElem(out);

    XmlOpenElem(out, "credentials_path");
    XmlAddAttrInt(out, "enabled", m_bCredPathEnabled);
    XmlAddAttr(out, "path", m_strCredPath);
    XmlCloseElem(out);

    XmlOpenElem(out, "credentials_rodc");
    XmlAddAttrInt(out, "enabled", m_bCredRodcEnabled);
    XmlAddAttr(out, "interval", m_strRodcInterval);
    XmlAddAttrInt(out, "auto-discover-replication-policy", m_nAutoDiscoverPolicy);
    XmlAddAttr(out, "cacheable-dn", m_strCacheableDn);
    XmlCloseElem(out);
    return 0;
}

// The object is a function-local static, built once on the first call by the same constructor. Its
// user name therefore comes from the environment as it stood at that first call.
const CConfigGeneral& CConfigGeneral::Defaults()
{
    static const CConfigGeneral defaults;
    return defaults;
}

void CConfigGeneral::ReadText(const CMarkup* xml, const char* element, const char* attr,
                              std::string CConfigGeneral::*member)
{
    // With the element missing, xml is null and every attribute reads as empty; for example, a
    // missing search-filter becomes "(objectClass=Person)" and is noted as "edirectory
    // search-filter".
    std::string value = XmlAttr(xml, attr);
    if (value.empty()) {
        value = Defaults().*member;
        m_takenDefaults.emplace_back(std::string(element) + " " + attr, value);
    }
    this->*member = std::move(value);
}

void CConfigGeneral::ReadNumber(const CMarkup* xml, const char* element, const char* attr,
                                std::string CConfigGeneral::*member)
{
    // ReadNumberText does the trimming, falls back to the default on empty input, and appends the
    // note itself.
    this->*member = ReadNumberText(XmlAttr(xml, attr), Defaults().*member, std::string(element) + " " + attr,
                                   &m_takenDefaults);
}

void CConfigGeneral::ReadFlag(const CMarkup* xml, const char* element, const char* attr,
                              int CConfigGeneral::*member, bool not0)
{
    const int flag = Defaults().*member;
    if (XmlAttr(xml, attr).empty()) {
        this->*member = flag;
        // The default is noted as its decimal text, such as "1".
        m_takenDefaults.emplace_back(std::string(element) + " " + attr, std::to_string(flag));
    } else {
        // Which reader runs depends on not0: XmlFlagNot0 when it is set, XmlFlagEquals1 otherwise.
        this->*member = not0 ? XmlFlagNot0(*xml, attr) : XmlFlagEquals1(*xml, attr);
    }
}

int CConfigGeneral::FromXml(CMarkup& xml, int movePasswords)
{
    using G = CConfigGeneral;
    const std::string noItem;
    int result = 0;
    // Cleared first so the list names only the defaults taken by this load.
    m_takenDefaults.clear();
    // Without an authentication element, these members keep their current values and no default is
    // noted.
    if (XmlEnterChild(xml, "authentication")) {
        XmlTakeWhenNonEmpty(xml, "username", m_strUserName);
        XmlTakeWhenNonEmpty(xml, "dnsdomain", m_strDnsDomain);
        std::string netbios = xml.GetAttrib("netbiosdomain");
        // An empty NetBIOS name is derived from the DNS domain just read, so the DNS domain must
        // be read before this step.
        m_strNetbiosDomain = netbios.empty() ? GetNetbiosDomainName(m_strDnsDomain) : netbios;
        // result counts the passwords that ReadProtectedPassword changed in the document.
        result += ReadProtectedPassword(xml, "password", CRED_AREA_AUTHENTICATION, noItem,
                                        movePasswords, m_strPassword, &m_strPasswordEnc);
        XmlLeaveElem(xml);
    }
    // From here on a setting that an element leaves out or empty, or whose element is left out
    // whole, reads as its default, the value a new configuration is written with (an empty
    // interval, time-out or port would otherwise mean 0: never expire, probe without pause,
    // listen where the system chooses).
    XmlReadChild(xml, "server-monitor", [&](const CMarkup* e) {
        ReadFlag(e, "server-monitor", "security-log-enabled", &G::m_bSecurityLogEnabled, true);
        ReadNumber(e, "server-monitor", "security-log-interval", &G::m_strSecurityLogInterval);
        ReadFlag(e, "server-monitor", "session-enabled", &G::m_bSessionEnabled, true);
        ReadNumber(e, "server-monitor", "session-interval", &G::m_strSessionInterval);
        ReadNumber(e, "server-monitor", "edir-interval", &G::m_strEdirInterval);
    });
    XmlReadChild(xml, "probing", [&](const CMarkup* e) {
        ReadFlag(e, "probing", "wmi-enabled", &G::m_bWmiEnabled, false);
        ReadNumber(e, "probing", "interval", &G::m_strProbeInterval);
        ReadNumber(e, "probing", "init-retry-delay", &G::m_strInitRetryDelay);
        ReadNumber(e, "probing", "winrm-port", &G::m_strWinRmPort);
        // Verification stays on unless the file switches it off.
        ReadFlag(e, "probing", "verify-certificate", &G::m_bProbeVerifyCert, true);
    });
    XmlReadChild(xml, "timeout", [&](const CMarkup* e) {
        ReadFlag(e, "timeout", "enabled", &G::m_bTimeoutEnabled, false);
        ReadNumber(e, "timeout", "entry-timeout", &G::m_strEntryTimeout);
    });
    // A text element: the port may stand on a line of its own between the tags.
    m_strListeningPort = ReadNumberText(xml.FindChildElem("listening-port") ? xml.GetChildData() : std::string(),
                                        Defaults().m_strListeningPort, "listening-port", &m_takenDefaults);
    // FindChildElem moved the child position to listening-port; resetting it keeps the lookups
    // that follow from starting after that element.
    xml.ResetChildPos();
    XmlReadChild(xml, "xml-api", [&](const CMarkup* e) {
        ReadFlag(e, "xml-api", "enabled", &G::m_bXmlApiEnabled, false);
        ReadNumber(e, "xml-api", "xml-api-port", &G::m_strXmlApiPort);
    });
    XmlReadChild(xml, "syslog-listening", [&](const CMarkup* e) {
        ReadFlag(e, "syslog-listening", "enabled", &G::m_bSyslogEnabled, false);
        ReadNumber(e, "syslog-listening", "syslog-port", &G::m_strSyslogPort);
    });
    XmlReadChild(xml, "ip-cache",
                 [&](const CMarkup* e) { ReadFlag(e, "ip-cache", "enabled", &G::m_bIpCacheEnabled, false); });
    // The next three elements are written only with a value other than their default (or never):
    // left out, they take no default of their own to report.
    if (XmlEnterChild(xml, "machine-event")) {
        // The element is entered here, so the reader itself is passed in place of a child pointer.
        ReadFlag(&xml, "machine-event", "enabled", &G::m_bMachineEvent, false);
        XmlLeaveElem(xml);
    }
    if (XmlEnterChild(xml, "incremental-group-query")) {
        ReadFlag(&xml, "incremental-group-query", "enabled", &G::m_bIncrementalGroupQuery, false);
        XmlLeaveElem(xml);
    }
    if (XmlEnterChild(xml, "log-file")) {
        // A size without digits or not above 0 is not usable and keeps the current size; sizes
        // beyond what 32 bits of bytes hold are capped rather than wrapped.
        int32_t mib = ConfigAtoi(xml.GetAttrib("size"));
        // The multiplication is done in uint32_t; for example, "100" gives 104857600 bytes, "8000"
        // is capped to 4095 and gives 4293918720, and "0" or text with no digits keeps the current
        // size.
        if (mib > 0)
            m_nLogFileSize = static_cast<uint32_t>(std::min(mib, kMaxLogFileMiB)) * kMiB;
        XmlLeaveElem(xml);
    }
    XmlReadChild(xml, "edirectory", [&](CMarkup* e) {
        // These attributes have no default, so they are set only when the element exists. The
        // ReadText and ReadFlag calls below run even for a null e, so they can still supply their
        // defaults.
        if (e != nullptr) {
            m_strBaseDn = e->GetAttrib("base-dn");
            m_strBindDn = e->GetAttrib("bind-dn");
            result += ReadProtectedPassword(*e, "bind-password", CRED_AREA_EDIRECTORY, noItem, movePasswords,
                                            m_strBindPassword, &m_strBindPasswordEnc);
            m_strDomainPrefix = e->GetAttrib("domain-prefix");
            m_nSearchRevertTime = ConfigAtoi(e->GetAttrib("search-revert-time"));
        }
        ReadText(e, "edirectory", "search-filter", &G::m_strSearchFilter);
        ReadText(e, "edirectory", "login-name-attribute", &G::m_strLoginNameAttr);
        ReadText(e, "edirectory", "login-address-attribute", &G::m_strLoginAddressAttr);
        ReadText(e, "edirectory", "login-time-attribute", &G::m_strLoginTimeAttr);
        ReadFlag(e, "edirectory", "use-ssl", &G::m_bUseSsl, false);
        ReadFlag(e, "edirectory", "verify-certificate", &G::m_bVerifyCertificate, false);
    });
    if (XmlEnterChild(xml, "credentials_path")) {
        // An absent enabled attribute leaves the current flag as it is rather than clearing it.
        if (!xml.GetAttrib("enabled").empty())
            m_bCredPathEnabled = XmlFlagEquals1(xml, "enabled");
        XmlTakeWhenNonEmpty(xml, "path", m_strCredPath);
        XmlLeaveElem(xml);
    }
    if (XmlEnterChild(xml, "credentials_rodc")) {
        if (!xml.GetAttrib("enabled").empty())
            m_bCredRodcEnabled = XmlFlagEquals1(xml, "enabled");
        XmlTakeWhenNonEmpty(xml, "cacheable-dn", m_strCacheableDn);
        // A number with an empty default: taken when something is left of it.
        const std::string interval = ReadNumberText(xml.GetAttrib("interval"), "", "", nullptr);
        // An interval that is empty once trimmed keeps the current value, and no default is noted
        // for it.
        if (!interval.empty())
            m_strRodcInterval = interval;
        // Read in the sense it is written, so a load and a save keep the value.
        std::string policy = xml.GetAttrib("auto-discover-replication-policy");
        if (!policy.empty())
            m_nAutoDiscoverPolicy = ConfigAtoi(policy);
        XmlLeaveElem(xml);
    }
    // Without movePasswords the count is discarded, so callers that only read the file always see
    // 0.
    return movePasswords ? result : 0;
}

}  // namespace kestrin
