/*
 * Runs a real slapd as a child process for tests. Start creates a temporary folder holding a
 * slapd.conf, the schema texts below, certificates from TestCerts and an LDIF built from the
 * TestDirectory. It loads each database with slapadd, then launches slapd on two free loopback
 * ports, one plain and one TLS. The DN helpers are shared by tests and GenerateLdif, so their
 * naming must stay in step. Modify and Search run the command-line tools against the live server
 * with the password passed in a file. Restart relaunches on the same ports, and the destructor
 * stops the child and removes the folder.
 */
#include "tests/peers/Slapd.h"

#include "common/runtime/qrv_base64.h"
#include "tests/peers/FreePort.h"
#include "tests/peers/PeerTools.h"
#include "tests/peers/TestCerts.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <atomic>
#include <vector>

namespace kestrin::test {

namespace {

// Absolute paths used as program names for Spawn and RunTool and inside the generated
// configuration.
const char kSlapd[] = "/usr/sbin/slapd";
const char kSlapadd[] = "/usr/sbin/slapadd";
const char kLdapmodify[] = "/usr/bin/ldapmodify";
const char kSchemaDir[] = "/etc/ldap/schema/";
const char kModuleDir[] = "/usr/lib/ldap";

// The Active Directory attributes and classes the agent reads, with Active Directory's own
// object identifiers; integers are integers, so the bitwise matching rule of the "account
// disabled" filter (1.2.840.113556.1.4.803, which slapd knows) works on userAccountControl.
const char kAdSchema[] =
    "attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch\n"
    "  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.2.840.113556.1.4.8 NAME 'userAccountControl' EQUALITY integerMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )\n"
    "attributetype ( 1.2.840.113556.1.4.98 NAME 'primaryGroupID' EQUALITY integerMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )\n"
    "attributetype ( 1.2.840.113556.1.4.1412 NAME 'primaryGroupToken' EQUALITY integerMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )\n"
    "attributetype ( 1.2.840.113556.1.2.102 NAME 'memberOf' EQUALITY distinguishedNameMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n"
    "attributetype ( 1.2.840.113556.1.4.87 NAME 'nETBIOSName' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.2.840.113556.1.4.1112 NAME 'dnsRoot' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclass ( 1.2.840.113556.1.5.9 NAME 'user' SUP organizationalPerson STRUCTURAL\n"
    "  MAY ( sAMAccountName $ userAccountControl $ primaryGroupID $ memberOf $ mail $ uid ) )\n"
    "objectclass ( 1.2.840.113556.1.5.8 NAME 'group' SUP top STRUCTURAL MUST cn\n"
    "  MAY ( member $ sAMAccountName $ primaryGroupToken $ memberOf $ mail $ description ) )\n"
    "objectclass ( 1.2.840.113556.1.3.23 NAME 'container' SUP top STRUCTURAL MUST cn )\n"
    "objectclass ( 1.2.840.113556.1.3.11 NAME 'crossRef' SUP top STRUCTURAL MUST ( cn $ dnsRoot )\n"
    "  MAY nETBIOSName )\n";

// The eDirectory attributes the monitor reads, under OpenLDAP's experimental arc.
const char kEdirSchema[] =
    "attributetype ( 1.3.6.1.4.1.4203.666.11.77.1 NAME 'networkAddress' EQUALITY octetStringMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.11.77.2 NAME 'loginTime' EQUALITY generalizedTimeMatch\n"
    "  ORDERING generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.11.77.3 NAME 'uniqueID' EQUALITY caseIgnoreMatch\n"
    "  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.11.77.4 NAME 'edirLoginProperties' SUP top AUXILIARY\n"
    "  MAY ( networkAddress $ loginTime $ uniqueID ) )\n";

// Zero-pads to five digits, so 7 becomes "00007" and names keep a fixed width up to 99999; larger
// indexes simply grow wider.
std::string Pad(uint32_t i)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%05u", i);
    return buf;
}

}  // namespace

// Index 3 under dc=example,dc=test gives cn=user00003,ou=Users,dc=example,dc=test, the DN
// GenerateLdif writes for that user.
std::string TestUserDn(const TestDirectory& dir, uint32_t index)
{
    return "cn=user" + Pad(index) + ",ou=Users," + dir.suffix;
}

// cn is inserted as is, with no DN escaping.
std::string TestGroupDn(const TestDirectory& dir, const char* cn)
{
    return std::string("cn=") + cn + ",ou=Groups," + dir.suffix;
}

// The account GenerateLdif creates with userPassword set to dir.bindPassword; Search binds as it.
std::string TestBindDn(const TestDirectory& dir)
{
    return "cn=svc-kestrin," + dir.suffix;
}

// Type character, '#', two more bytes unless the type is '1', then the four address bytes raw.
// Type '1' gives 6 bytes and any other type gives 8.
std::string EdirNetworkAddress(char type, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    std::string v;
    v += type;
    v += '#';
    if (type != '1') {
        v += '\x01';  // the port, 389 behind the type
        v += '\x85';
    }
    v += static_cast<char>(a);
    v += static_cast<char>(b);
    v += static_cast<char>(c);
    v += static_cast<char>(d);
    return v;
}

std::string EdirUserDn(const TestDirectory& dir, const std::string& name)
{
    return "cn=" + name + ",ou=Users," + dir.suffix;
}

// Addresses are binary, so they use the base64 double-colon form. loginTime values must already be
// text in the attribute's syntax. The trailing blank line ends the record, so several results can
// be joined into extraLdif.
std::string EdirUserLdif(const TestDirectory& dir, const std::string& name,
                         const std::vector<std::string>& addresses,
                         const std::vector<std::string>& loginTimes)
{
    std::string out = "dn: " + EdirUserDn(dir, name) +
                      "\nobjectClass: inetOrgPerson\nobjectClass: edirLoginProperties\ncn: " + name +
                      "\nsn: " + name + "\nuniqueID: " + name + "\n";
    for (const std::string& a : addresses)
        out += "networkAddress:: " + qrv_base64_encode_string(a.data(), a.size()) + "\n";
    for (const std::string& t : loginTimes)
        out += "loginTime: " + t + "\n";
    return out + "\n";
}

std::string GenerateLdif(const TestDirectory& dir)
{
    // The first RDN's value, assuming the suffix starts with "dc=": for dc=example,dc=test, find
    // gives 10 and substr(3, 7) is "example". A suffix without a comma takes the rest of the
    // string.
    const std::string firstDc = dir.suffix.substr(3, dir.suffix.find(',') - 3);
    const std::string staff = TestGroupDn(dir, "Staff");
    const std::string admins = TestGroupDn(dir, "Admins");
    std::string out;
    // About 400 bytes per user plus a fixed part, so large directories are built without repeated
    // regrowth.
    out.reserve(static_cast<size_t>(dir.users) * 400 + 4096);
    out += "dn: " + dir.suffix + "\nobjectClass: dcObject\nobjectClass: organization\ndc: " + firstDc +
           "\no: " + firstDc + "\n\n";
    out += "dn: ou=Users," + dir.suffix + "\nobjectClass: organizationalUnit\nou: Users\n\n";
    out += "dn: ou=Groups," + dir.suffix + "\nobjectClass: organizationalUnit\nou: Groups\n\n";
    out += "dn: " + TestBindDn(dir) + "\nobjectClass: user\ncn: svc-kestrin\nsn: svc-kestrin\n"
           "userPassword: " + dir.bindPassword + "\n\n";

    // Groups first, so a reader that needs a user's primary group sees it before the users.
    out += "dn: " + TestGroupDn(dir, "Domain Users") + "\nobjectClass: group\ncn: Domain Users\n"
           "sAMAccountName: Domain Users\nprimaryGroupToken: 513\n\n";
    // Staff and Admins each list the other as member and memberOf, so a nested-group walk meets a
    // cycle.
    out += "dn: " + staff + "\nobjectClass: group\ncn: Staff\nsAMAccountName: Staff\n"
           "mail: staff@" + dir.dnsRoot + "\nprimaryGroupToken: 1101\nmember: " + admins + "\nmemberOf: " +
           admins + "\n";
    // Every even-indexed user, at most staffLimit of them: 10 users with staffLimit 3 give users
    // 0, 2 and 4. The memberOf test in the user loop picks the same set, so both directions agree.
    for (uint32_t i = 0, n = 0; i < dir.users && n < dir.staffLimit; i += 2, ++n)
        out += "member: " + TestUserDn(dir, i) + "\n";
    out += "\n";
    out += "dn: " + admins + "\nobjectClass: group\ncn: Admins\nsAMAccountName: Admins\n"
           "primaryGroupToken: 1102\nmember: " + staff + "\nmemberOf: " + staff + "\n";
    // User 1 is the only direct user member of Admins, and only when it exists.
    if (dir.users > 1)
        out += "member: " + TestUserDn(dir, 1) + "\n";
    out += "\n";
    out += "dn: " + TestGroupDn(dir, "Empty") + "\nobjectClass: group\ncn: Empty\nprimaryGroupToken: 1103\n\n";

    for (uint32_t i = 0; i < dir.users; ++i) {
        const std::string name = "user" + Pad(i);
        // disabledEvery 0 disables nobody. disabledEvery 3 gives users 0, 3, 6 and so on the value
        // 514, and all the others 512.
        const bool disabled = dir.disabledEvery && i % dir.disabledEvery == 0;
        out += "dn: " + TestUserDn(dir, i) + "\nobjectClass: user\ncn: " + name + "\nsn: " + name +
               "\nuid: " + name + "\nsAMAccountName: " + name + "\nmail: " + name + "@" + dir.dnsRoot +
               "\nuserAccountControl: " + (disabled ? "514" : "512") + "\nprimaryGroupID: 513\n";
        if (i % 2 == 0 && i / 2 < dir.staffLimit)
            out += "memberOf: " + staff + "\n";
        if (i == 1)
            out += "memberOf: " + admins + "\n";
        out += "\n";
    }

    // A container tree under the suffix holding crossRef entries with the NetBIOS name and DNS
    // root; parents are written before their children.
    const std::string config = "cn=Configuration," + dir.suffix;
    const std::string partitions = "cn=Partitions," + config;
    out += "dn: " + config + "\nobjectClass: container\ncn: Configuration\n\n";
    out += "dn: " + partitions + "\nobjectClass: container\ncn: Partitions\n\n";
    out += "dn: cn=" + dir.netbiosName + "," + partitions + "\nobjectClass: crossRef\ncn: " + dir.netbiosName +
           "\nnETBIOSName: " + dir.netbiosName + "\ndnsRoot: " + dir.dnsRoot + "\n\n";
    out += "dn: cn=Enterprise Schema," + partitions + "\nobjectClass: crossRef\ncn: Enterprise Schema\n"
           "dnsRoot: " + dir.dnsRoot + "\n\n";
    return out;
}

// Returns null with *error set when configuring or launching fails. The partly built object is
// then destroyed, which stops any child and removes the folder.
std::unique_ptr<Slapd> Slapd::Start(const SlapdOptions& options, std::string* error)
{
    std::unique_ptr<Slapd> s(new Slapd());
    s->m_options = options;
    if (!s->Configure(error) || !s->Launch(error))
        return nullptr;
    return s;
}

bool Slapd::Configure(std::string* error)
{
    // mkdtemp fills in the X's and creates the folder. Everything goes under it, so the destructor
    // can remove it in one call.
    char tmpl[] = "/tmp/kestrin-slapd-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "mkdtemp failed";
        return false;
    }
    m_dir = std::string(tmpl) + "/";
    const TestCerts& certs = TestCerts::Shared();
    m_caPem = certs.ca.cert;
    // An empty serverCert.cert selects the shared test server pair; otherwise the caller's pair is
    // used.
    const PemPair& server = m_options.serverCert.cert.empty() ? certs.server : m_options.serverCert;
    std::error_code ec;
    std::filesystem::create_directories(m_dir + "db", ec);
    // A sizeLimit of 0 or below means no server-side limit.
    std::string limit = m_options.sizeLimit > 0 ? std::to_string(m_options.sizeLimit) : "unlimited";
    // ad.schema is always included because GenerateLdif uses its classes. edir.schema is written
    // every time but included only when edirSchema is set.
    const std::string conf =
        std::string("include ") + kSchemaDir + "core.schema\n" +
        "include " + kSchemaDir + "cosine.schema\n" +
        "include " + kSchemaDir + "inetorgperson.schema\n" +
        "include " + kSchemaDir + "nis.schema\n" +
        "include " + m_dir + "ad.schema\n" +
        (m_options.edirSchema ? "include " + m_dir + "edir.schema\n" : std::string()) +
        "pidfile " + m_dir + "slapd.pid\n" +
        "argsfile " + m_dir + "slapd.args\n" +
        "modulepath " + kModuleDir + "\n" +
        "moduleload back_mdb\n" +
        "TLSCertificateFile " + m_dir + "server.pem\n" +
        "TLSCertificateKeyFile " + m_dir + "server.key\n" +
        "TLSCACertificateFile " + m_dir + "ca.pem\n" +
        "sizelimit " + limit + "\n" +
        "database mdb\n" +
        "maxsize 4294967296\n" +
        "suffix \"" + m_options.directory.suffix + "\"\n" +
        "rootdn \"cn=admin," + m_options.directory.suffix + "\"\n" +
        "rootpw " + m_options.directory.bindPassword + "\n" +
        "directory " + m_dir + "db\n" +
        "index objectClass eq\n";
    std::string conf2 = conf;
    // A second suffix gets its own mdb database in db2, with a rootdn under that suffix and the
    // same root password.
    if (!m_options.secondSuffix.empty()) {
        std::filesystem::create_directories(m_dir + "db2", ec);
        conf2 += "database mdb\nmaxsize 1073741824\nsuffix \"" + m_options.secondSuffix + "\"\nrootdn \"cn=admin," +
                 m_options.secondSuffix + "\"\nrootpw " + m_options.directory.bindPassword + "\ndirectory " + m_dir +
                 "db2\nindex objectClass eq\n";
    }
    // The key is written with mode 0600. data.ldif appends extraLdif after the generated records,
    // so extra records can refer to generated entries.
    if (!WriteFile(m_dir + "ad.schema", kAdSchema) || !WriteFile(m_dir + "edir.schema", kEdirSchema) ||
        !WriteFile(m_dir + "slapd.conf", conf2) ||
        !WriteFile(m_dir + "server.pem", server.cert) || !WriteFile(m_dir + "server.key", server.key, 0600) || !WriteFile(m_dir + "ca.pem", certs.ca.cert) ||
        !WriteFile(m_dir + "data.ldif", GenerateLdif(m_options.directory) + m_options.extraLdif)) {
        *error = "cannot write the slapd folder " + m_dir;
        return false;
    }
    // One slapadd run per database, chosen with -b and fed its own LDIF before slapd starts.
    std::vector<std::vector<std::string>> loads = {
        {kSlapadd, "-q", "-f", m_dir + "slapd.conf", "-b", m_options.directory.suffix, "-l", m_dir + "data.ldif"}};
    if (!m_options.secondSuffix.empty()) {
        if (!WriteFile(m_dir + "data2.ldif", m_options.secondLdif)) {
            *error = "cannot write the slapd folder " + m_dir;
            return false;
        }
        loads.push_back({kSlapadd, "-q", "-f", m_dir + "slapd.conf", "-b", m_options.secondSuffix, "-l", m_dir + "data2.ldif"});
    }
    for (const auto& args : loads) {
        pid_t pid = Spawn(args, m_dir + "slapadd.log");
        int status = 0;
        // A spawn failure, an abnormal end or a non-zero exit each fail Configure, with slapadd's
        // log as the error text.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *error = "slapadd failed: " + ReadFile(m_dir + "slapadd.log");
            return false;
        }
    }
    return true;
}

// Runs an LDAP tool against the running server, its output into logPath; true when it exits 0.
std::string Slapd::PasswordFile() const
{
    // Writes the bind password with mode 0600 into the folder and returns the path for the tools'
    // -y option; every call rewrites the same file.
    const std::string file = m_dir + "bind.pw";
    WriteFile(file, m_options.directory.bindPassword, 0600);
    return file;
}

bool Slapd::Modify(const std::string& ldif, std::string* error) const
{
    // Shared by every Slapd in the process, so the numbered file names never collide.
    static std::atomic<uint32_t> s_seq{0};
    const std::string file = m_dir + "modify" + std::to_string(s_seq++) + ".ldif";
    const std::string log = file + ".log";
    if (!WriteFile(file, ldif)) {
        *error = "cannot write " + file;
        return false;
    }
    // The root of the database that holds the first changed entry.
    const size_t dnAt = ldif.find("dn:");
    const size_t dnEnd = ldif.find('\n', dnAt);
    // The DN is the text after "dn: " up to the line end; with no dn: line it is empty and the
    // first suffix is used. For example, secondSuffix dc=two with "dn: cn=x,dc=two" selects
    // dc=two.
    const std::string dn = dnAt == std::string::npos ? "" : ldif.substr(dnAt + 4, dnEnd - dnAt - 4);
    const std::string& suffix = !m_options.secondSuffix.empty() && dn.size() >= m_options.secondSuffix.size() &&
                                        dn.compare(dn.size() - m_options.secondSuffix.size(), std::string::npos,
                                                   m_options.secondSuffix) == 0
                                    ? m_options.secondSuffix
                                    : m_options.directory.suffix;
    // The password goes in a file, never on a command line other processes can read.
    if (!RunTool({kLdapmodify, "-x", "-H", "ldap://127.0.0.1:" + std::to_string(m_ldapPort) + "/", "-D",
                  "cn=admin," + suffix, "-y", PasswordFile(), "-f", file},
                 log)) {
        *error = "ldapmodify failed: " + ReadFile(log);
        return false;
    }
    return true;
}

// Runs ldapsearch as the bind account with the paged-results control at 1000 entries per page. The
// extra arguments are the filter and attribute names. Only the exit status is returned; the output
// is discarded.
bool Slapd::Search(const std::string& base, const std::vector<std::string>& filterAndAttributes) const
{
    std::vector<std::string> args = {"/usr/bin/ldapsearch", "-x", "-LLL", "-H",
                                     "ldap://127.0.0.1:" + std::to_string(m_ldapPort), "-D",
                                     TestBindDn(m_options.directory), "-y", PasswordFile(), "-b", base,
                                     "-E", "pr=1000/noprompt"};
    args.insert(args.end(), filterAndAttributes.begin(), filterAndAttributes.end());
    return RunTool(std::move(args), "/dev/null");
}

// keepPorts reuses the ports from the previous launch and allows 50 attempts 200 ms apart.
// Otherwise each attempt takes two newly found free ports.
bool Slapd::Launch(std::string* error, bool keepPorts)
{
    // A port found free may be taken by another test before slapd binds it: try again with new
    // ports when slapd ends at start (the same ones again after a restart, where the old
    // server's sockets may linger for a moment).
    for (int attempt = 0; attempt < (keepPorts ? 50 : 5); ++attempt) {
        if (!keepPorts) {
            FreePort p1, p2;
            m_ldapPort = static_cast<uint16_t>(p1.port);
            m_ldapsPort = static_cast<uint16_t>(p2.port);
        } else if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(m_ldapPort) + "/ ldaps://127.0.0.1:" +
                                 std::to_string(m_ldapsPort) + "/";
        // -d 0 keeps slapd in the foreground as our child, so it is stopped by its own id.
        m_pid = Spawn({kSlapd, "-d", "0", "-f", m_dir + "slapd.conf", "-h", urls}, m_dir + "slapd.log");
        if (m_pid < 0) {
            *error = "cannot start slapd";
            return false;
        }
        // Ready only once both the plain and the TLS listener accept a loopback connection, since
        // a test may use either.
        if (WaitUntilReady(m_pid, 30, [this] { return LoopbackAccepts(m_ldapPort) && LoopbackAccepts(m_ldapsPort); }))
            return true;
        if (m_pid > 0) {
            Stop();
            break;
        }
    }
    *error = "slapd did not start: " + ReadFile(m_dir + "slapd.log");
    return false;
}

bool Slapd::Restart(std::string* error)
{
    // Stop clears m_pid, and Launch keeps the ports, so clients keep their addresses across the
    // restart.
    Stop();
    return Launch(error, true);
}

void Slapd::Stop()
{
    // Stop sets m_pid to -1 afterwards, so later calls, such as Restart followed by the
    // destructor, do nothing.
    if (m_pid <= 0)
        return;
    // Signal 15 is SIGTERM.
    StopChild(m_pid, 15);
    m_pid = -1;
}

Slapd::~Slapd()
{
    Stop();
    // The folder is removed after the child has stopped, so slapd no longer has its database open.
    // Errors are ignored through ec.
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

}  // namespace kestrin::test
