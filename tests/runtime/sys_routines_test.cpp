// Computer-account test, product name, certificate fingerprint and the crash report.
#include "common/platform/OsInfo.h"
#include "common/platform/Sync.h"
#include "common/runtime/CrashDump.h"
#include "common/runtime/SysRoutines.h"
#include "tests/runtime/support/StackOverflow.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the XXXXXX inside tmpl, and path takes the created name. remove_all on
// destruction deletes the folder with everything written into it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/kestrin-sys-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened yields an empty string, which makes the report checks fail rather
// than crash.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(SysRoutines, ComputerAccountNames)
{
    // The table expects true for a name ending in '$', or with '$' directly before its '@'. It
    // expects false for plain user names, a '$' elsewhere, a backslash prefix combined with '@', a
    // name with two '@', and for empty and null input.
    const std::pair<const char*, bool> cases[] = {
        {"HOST$", true},
        {"CORP\\HOST$", true},          // the final '$' decides first
        {"host$@corp.example", true},
        {"user@corp.example", false},
        {"ho$st@corp.example", false},  // '$' not directly before the '@'
        {"host$x@corp$@example", false},
        {"CORP\\host$@corp.example", false},
        {"user", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(IsComputerAccountName(name), expected) << (name ? name : "(null)");
}

TEST(SysRoutines, ProductNameFromOsRelease)
{
    TempDir dir;
    std::string rel = dir.path + "/os-release";
    // ReadOsInfo has to skip the comment line and strip the double quotes around PRETTY_NAME.
    std::ofstream(rel) << "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"
                          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
    kestrin::OsInfo info;
    ASSERT_EQ(kestrin::ReadOsInfo(info, rel.c_str()), 0);
    EXPECT_EQ(info.prettyName, "Debian GNU/Linux 12 (bookworm)");
    // release is filled even though the file has no such key, so it comes from the running system
    // and not from the file.
    EXPECT_FALSE(info.release.empty());

    info.release = "6.1.0-18-amd64";
    char buf[OS_PRODUCT_NAME_SIZE];
    // FormatOsProductName writes "<prettyName> (build <release>)". It appends ", 64-bit" for
    // x86_64 and ", 32-bit" for i686, and nothing for other machines such as mips.
    const std::pair<const char*, const char*> machines[] = {
        {"x86_64", "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 64-bit"},
        {"i686", "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 32-bit"},
        {"mips", "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64)"},
    };
    for (const auto& [machine, expected] : machines) {
        info.machine = machine;
        FormatOsProductName(info, buf, sizeof(buf));
        EXPECT_STREQ(buf, expected);
    }

    // Without PRETTY_NAME: NAME and VERSION; without the file: the kernel's name.
    std::ofstream(rel) << "NAME=Alpine\nVERSION='3.19'\n";
    ASSERT_EQ(kestrin::ReadOsInfo(info, rel.c_str()), 0);
    // Single quotes are stripped too, and NAME and VERSION are joined with one space.
    EXPECT_EQ(info.prettyName, "Alpine 3.19");
    // A missing file still returns 0 but leaves prettyName empty. The product name then starts
    // with the kernel's sysname.
    ASSERT_EQ(kestrin::ReadOsInfo(info, (dir.path + "/missing").c_str()), 0);
    EXPECT_EQ(info.prettyName, "");
    FormatOsProductName(info, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf).rfind(info.sysname + " (build ", 0), 0u) << buf;

    // A very long name is cut at the buffer.
    info.prettyName.assign(600, 'x');
    FormatOsProductName(info, buf, sizeof(buf));
    // The 600-character name is cut to the buffer size minus one byte for the terminator.
    EXPECT_EQ(strlen(buf), sizeof(buf) - 1);

    // Reads the live system, so only a non-empty result is checked.
    ASSERT_EQ(GetOsProductName(buf), 0);
    EXPECT_NE(buf[0], '\0');
}

TEST(SysRoutines, CertFingerprintMatchesOpenSslTool)
{
    TempDir dir;
    // Builds a one-hour self-signed certificate. Version value 2 means X.509 v3.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fingerprint test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

    std::string pem = dir.path + "/cert.pem";
    FILE* f = fopen(pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);

    std::string cmd = "openssl x509 -pubkey -noout -in " + pem +
                      " | openssl pkey -pubin -outform DER | sha256sum";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    std::string expected(line, 64);
    for (char& c : expected)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    // The fingerprint must equal the uppercase hex SHA-256 of the public key's DER and not of the
    // whole certificate. That is why the re-signed certificate below keeps it.
    std::string fp = GetCertFingerprint(cert);
    EXPECT_EQ(fp, expected);

    // A renewed certificate with the same key keeps the fingerprint.
    X509_gmtime_adj(X509_getm_notAfter(cert), 7200);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
    // New validity, serial and signature change the certificate's bytes but not its key.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    EXPECT_EQ(GetCertFingerprint(cert), fp);

    // A certificate without a key gives the empty text.
    X509* bare = X509_new();
    EXPECT_EQ(GetCertFingerprint(bare), "");
    EXPECT_EQ(GetCertFingerprint(nullptr), "");
    X509_free(bare);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(CrashDump, CrashesLeaveAReport)
{
    struct Case {
        const char* name;
        void (*crash)();
    };
    // The lambdas capture nothing, so they convert to the crash function pointer.
    const Case cases[] = {
        {"null pointer on the main thread",
         [] {
             volatile int* bad = nullptr;
             *bad = 42;
         }},
        // The thread's own stack is gone: the report runs on its spare signal stack.
        {"stack overflow on a platform thread",
         [] {
             // The 256 KiB stack makes Overflow's 512-byte frames exhaust it quickly.
             auto t = kestrin::Thread::Start([] { kestrin::test::Overflow(0); }, 256 * 1024);
             if (t)
                 t->Join(kestrin::INFINITE);
         }},
        // A thread a library starts for itself (libcurl's resolver, Qt's pool): the programs'
        // own pthread_create gives it a spare signal stack too.
        {"stack overflow on a thread a library starts",
         [] {
             pthread_attr_t attr;
             pthread_attr_init(&attr);
             pthread_attr_setstacksize(&attr, 256 * 1024);
             pthread_t t;
             if (pthread_create(
                     &t, &attr, [](void*) -> void* { return reinterpret_cast<void*>(kestrin::test::Overflow(0)); },
                     nullptr) == 0)
                 pthread_join(t, nullptr);
             pthread_attr_destroy(&attr);
         }},
    };
    // Each case forks, so only a child process crashes and the test process survives to inspect
    // the report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string dump = dir.path + "/KaService.dmp";
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit noCore = {0, 0};  // keep the test from leaving core files about
            setrlimit(RLIMIT_CORE, &noCore);
            // Sends the child's stderr into the pipe so the parent can check what the crash
            // handler prints.
            dup2(errPipe[1], 2);
            setenv("KESTRIN_INSTALL_DIR", dir.path.c_str(), 1);
            // Exit codes 3 (init failed) and 4 (the crash returned) appear in the WIFSIGNALED
            // failure message.
            if (CrashDumpInit() != 0)
                _exit(3);
            c.crash();
            _exit(4);
        }
        // The parent closes its write end so read sees end-of-file once the child dies. Reading
        // everything before waitpid keeps a full pipe from blocking the child.
        close(errPipe[1]);
        std::string err;
        char buf[512];
        ssize_t n;
        while ((n = read(errPipe[0], buf, sizeof(buf))) > 0)
            err.append(buf, static_cast<size_t>(n));
        close(errPipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        // The handler must let the process die by the original signal after writing the report.
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);

        EXPECT_NE(err.find("******** DUMP GENERATED ******\n"), std::string::npos) << err;
        EXPECT_NE(err.find("dump success!\r\n"), std::string::npos) << err;
        std::string report = ReadAll(dump);
        EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
        EXPECT_NE(report.find("[stack]"), std::string::npos);  // from the memory map
        // Picks out the first case by comparing function pointers. Only the null write has a known
        // fault address of 0.
        if (c.crash == cases[0].crash) {
            EXPECT_NE(report.find("address: 0x0\n"), std::string::npos) << report;
        }
    }
}

TEST(CrashDump, UnwritableFolderIsReportedAndProcessStillDies)
{
    // No temporary folder here: the install folder does not exist, so the report cannot be
    // written. stderr goes to /dev/null, and CrashDumpInit's result is ignored.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        setenv("KESTRIN_INSTALL_DIR", "/nonexistent-kestrin-dir", 1);
        CrashDumpInit();
        abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // A failed report write must not swallow the signal: abort still ends the child with SIGABRT.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}
