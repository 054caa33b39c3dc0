#pragma once
// A private OpenLDAP server for tests: slapd started by the test as a child process of its own
// on free loopback ports (ldap:// and ldaps://), with a configuration folder under a temporary
// directory, a server certificate issued at run time by the test CA (tests/peers/TestCerts.h),
// a back-mdb database loaded with slapadd, an Active-Directory-like schema and, when asked for,
// an eDirectory-like one (networkAddress as octet strings, loginTime as generalized time,
// uniqueID). Stopped by its process id when the object goes.
//
// The directory's content comes from the LDIF generator below: users, nested groups with a
// cycle, a primary group without a member list, disabled accounts, and the partitions
// container with its cross-references.
#include "tests/peers/TestCerts.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {

// What the generated test directory holds.
struct TestDirectory {
    std::string suffix = "dc=corp,dc=example";
    std::string netbiosName = "CORP";
    std::string dnsRoot = "corp.example";
    uint32_t users = 20;          // cn=user00000 .. under ou=Users
    uint32_t disabledEvery = 5;   // every n-th user (0, 5, 10, ...) is disabled; 0: none
    uint32_t staffLimit = 2000;   // Staff lists at most this many users (the even ones)
    std::string bindPassword = "Bind-Pass1";
};

// Texts of the generated directory.
std::string TestUserDn(const TestDirectory& dir, uint32_t index);   // cn=userNNNNN,ou=Users,...
std::string TestGroupDn(const TestDirectory& dir, const char* cn);  // cn=<cn>,ou=Groups,...
std::string TestBindDn(const TestDirectory& dir);                   // the service account

// The LDIF of the test directory:
//  - the suffix, ou=Users, ou=Groups, the service account (userPassword = bindPassword);
//  - users (objectClass user: cn, sn, uid, sAMAccountName, mail, userAccountControl 512 or 514
//    when disabled, primaryGroupID 513, memberOf);
//  - groups: "Domain Users" (primaryGroupToken 513, no member list: everyone is in it through
//    primaryGroupID), "Staff" (the even users and the group Admins), "Admins" (user 1 and the
//    group Staff: a cycle), "Empty" (no members);
//  - cn=Partitions,cn=Configuration,<suffix> with the crossRef of the domain (nETBIOSName,
//    dnsRoot) and one crossRef without a NetBIOS name.
std::string GenerateLdif(const TestDirectory& dir);

// The eDirectory-like test schema: the auxiliary class "edirLoginProperties" with the
// attributes networkAddress (octet string), loginTime (generalized time, not single-valued, so
// that a malformed entry can be written) and uniqueID (text).
//
// A networkAddress value of the given type digit ('1', '8', '9', ...) and the separator '#',
// holding the four address bytes where that type keeps them ('1': bytes 2 to 5; others: bytes
// 4 to 7 behind a port).
std::string EdirNetworkAddress(char type, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// The LDIF of one eDirectory user below ou=Users (inetOrgPerson with edirLoginProperties): cn
// and uniqueID are the name; each address is a raw networkAddress value (written in Base64);
// each login time one loginTime value. Ends with a blank line.
std::string EdirUserLdif(const TestDirectory& dir, const std::string& name,
                         const std::vector<std::string>& addresses,
                         const std::vector<std::string>& loginTimes);
std::string EdirUserDn(const TestDirectory& dir, const std::string& name);

struct SlapdOptions {
    TestDirectory directory;
    bool edirSchema = false;       // load the eDirectory-like schema too
    std::string extraLdif;         // appended to the generated entries
    int sizeLimit = 0;             // slapd's size limit for ordinary users; 0: unlimited
    PemPair serverCert;            // the server's certificate and key; empty: the shared test
                                   // set's (localhost, 127.0.0.1, ::1), issued by the test CA
    // A second database (for directories that are not Active Directory: groupOfNames,
    // groupOfUniqueNames, posixGroup with memberUid); empty suffix: none. Its LDIF holds every
    // entry, the suffix's own included.
    std::string secondSuffix;
    std::string secondLdif;
};

class Slapd {
public:
    // Configures, loads and starts a server; null with the reason in *error when it cannot.
    static std::unique_ptr<Slapd> Start(const SlapdOptions& options, std::string* error);
    // Stops the server by its process id (SIGTERM, SIGKILL when it does not end in 15 s) and
    // removes its folder.
    ~Slapd();
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    uint16_t LdapPort() const { return m_ldapPort; }
    uint16_t LdapsPort() const { return m_ldapsPort; }
    const std::string& Dir() const { return m_dir; }
    // The test CA's certificate (PEM) that issued the server's certificate.
    const std::string& CaPem() const { return m_caPem; }
    const TestDirectory& Directory() const { return m_options.directory; }
    pid_t Pid() const { return m_pid; }
    // Applies LDIF change records (add, modify, delete) as the root of the database that holds
    // the first changed entry, with ldapmodify; false with its output in *error when it fails.
    bool Modify(const std::string& ldif, std::string* error) const;
    // Runs ldapsearch as the test directory's bind user under base, paged by 1,000, with its
    // output discarded (the peer of the agent's own searches in benchmarks); true when it
    // succeeds.
    bool Search(const std::string& base, const std::vector<std::string>& filterAndAttributes) const;
    // Stops the server (its database stays), and starts it again on the same ports.
    void Stop();
    bool Restart(std::string* error);

private:
    Slapd() = default;
    bool Configure(std::string* error);
    // Starts slapd; with keepPorts on the ports it had, otherwise on new free ones.
    bool Launch(std::string* error, bool keepPorts = false);
    // A file holding the bind password (0600), for the tools' -y.
    std::string PasswordFile() const;

    SlapdOptions m_options;
    std::string m_dir;     // temporary folder: slapd.conf, schema, certificates, database
    std::string m_caPem;
    uint16_t m_ldapPort = 0;
    uint16_t m_ldapsPort = 0;
    pid_t m_pid = -1;
};

}  // namespace kestrin::test
