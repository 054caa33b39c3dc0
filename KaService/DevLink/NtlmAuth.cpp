/*
 * Implements the NTLMv2 package for the relay. The inbound context answers a negotiate message
 * with a fresh random challenge whose target information carries the package's names. It then
 * checks the authenticate message's NT proof against an NT hash. Verification first hands the
 * logon to the domain check, when one is set and it serves the sent domain, and uses the in-memory
 * user table only when that domain gives no answer. The table maps upper-cased "DOMAIN\USER" keys
 * to hashes under one mutex: AddUser and LoadUserFile fill it, and FindUser reads it from any
 * connection thread. The outbound context only emits a negotiate message and accepts a challenge.
 */
#include "KaService/DevLink/NtlmAuth.h"

#include "KaService/DevLink/NtlmWinbind.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_bytes.h"
#include "common/runtime/qrv_string.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Flags of the challenge: Unicode, target requested, NTLM, always sign, domain target,
// extended session security, target information, version, 128- and 56-bit.
constexpr uint32_t kChallengeFlags = 0xA2898205;
// Fixed part of the challenge message; the version bytes are written at offset 48, filling its
// last 8 bytes.
constexpr size_t kChallengeHeader = 56;
// The NT response starts with the 16-byte proof; everything after it is the client blob the proof
// covers.
constexpr size_t kNtProofLen = 16;
// Together with the proof this sets the 44-byte minimum that Verify demands, which a 24-byte
// NTLMv1 response cannot meet.
constexpr size_t kMinBlobLen = 28;  // NTLMv2 client blob without target information

// Both parts are upper-cased, so ("corp", "Alice") and ("CORP", "alice") both give "CORP\ALICE";
// an empty domain gives "\ALICE", the entry FindUser tries second.
std::string UserKey(const std::string& domain, const std::string& user)
{
    return NtlmUpper(domain) + "\\" + NtlmUpper(user);
}

// UTF-16LE (or, without the Unicode flag, 8-bit OEM bytes) of a name field as UTF-8.
std::string FieldToUtf8(const uint8_t* p, size_t n, bool unicode)
{
    // Without the Unicode flag, each byte is passed to AppendUtf8 as a code point of its own
    // value.
    if (!unicode) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            kestrin::AppendUtf8(out, p[i]);
        return out;
    }
    return kestrin::Utf16LeToUtf8(p, n);
}

// A name field as UTF-16LE bytes, as the NTLMv2 key derivation wants them.
std::string FieldToUtf16(const uint8_t* p, size_t n, bool unicode)
{
    // An odd trailing byte is dropped: a 7-byte field keeps 6 bytes, three UTF-16 units.
    if (unicode)
        return std::string(reinterpret_cast<const char*>(p), n & ~static_cast<size_t>(1));
    // 8-bit bytes are widened with a zero high byte, so "ab" becomes 'a',0,'b',0.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += static_cast<char>(p[i]);
        out += '\0';
    }
    return out;
}

// UTF-16LE text upper-cased unit by unit, as the NTLMv2 key takes the user name.
std::string UpperUtf16(std::string s)
{
    // Each 16-bit unit is upper-cased on its own; the i + 1 bound leaves a lone trailing byte
    // untouched.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const uint32_t upper = NtlmUpperChar(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
        s[i] = static_cast<char>(upper & 0xFF);
        s[i + 1] = static_cast<char>(upper >> 8);
    }
    return s;
}

// On a too-small buffer *outLen is not written; Step has already set it to 0.
uint32_t CopyOut(const std::vector<uint8_t>& token, uint8_t* out, size_t outSize, size_t* outLen)
{
    if (token.size() > outSize)
        return SEC_E_BUFFER_TOO_SMALL;
    std::memcpy(out, token.data(), token.size());
    *outLen = token.size();
    return SEC_E_OK;
}

// The accepting side: negotiate in, challenge out; authenticate in, verdict out.
class CNtlmV2Server : public INtlmContext {
public:
    explicit CNtlmV2Server(const CNtlmV2Package& package) : m_package(package) {}

    // A state machine of kNegotiate, kAuthenticate and kDone, in which a call in kDone gets
    // SEC_E_OUT_OF_SEQUENCE. A wrong message type leaves the state unchanged, so the same step can
    // be tried again.
    uint32_t Step(const uint8_t* in, size_t inLen, uint8_t* out, size_t outSize,
                  size_t* outLen) override
    {
        *outLen = 0;
        if (m_state == State::kNegotiate) {
            if (!NtlmCheckType(in, inLen, NTLM_NEGOTIATE))
                return SEC_E_INVALID_TOKEN;
            std::vector<uint8_t> challenge;
            if (!MakeChallenge(&challenge))
                return SEC_E_INSUFFICIENT_MEMORY;
            uint32_t rc = CopyOut(challenge, out, outSize, outLen);
            if (rc != SEC_E_OK)
                return rc;
            // Advanced only after the challenge was copied out, so a buffer that is too small
            // leaves the context waiting for a negotiate message.
            m_state = State::kAuthenticate;
            return SEC_I_CONTINUE_NEEDED;
        }
        if (m_state == State::kAuthenticate) {
            if (!NtlmCheckType(in, inLen, NTLM_AUTHENTICATE))
                return SEC_E_INVALID_TOKEN;
            // Set before Verify, so that whatever the verdict, a second authenticate message
            // against the same challenge gets SEC_E_OUT_OF_SEQUENCE.
            m_state = State::kDone;
            return Verify(in, inLen);
        }
        return SEC_E_OUT_OF_SEQUENCE;
    }

private:
    enum class State { kNegotiate, kAuthenticate, kDone };

    bool MakeChallenge(std::vector<uint8_t>* msg)
    {
        // The 8 bytes stay in m_serverChallenge until Verify, which feeds them into every proof it
        // computes.
        if (RAND_bytes(m_serverChallenge, sizeof m_serverChallenge) != 1) {
            KA_LOG_ERROR("RAND_bytes failed for the NTLM challenge\r\n");
            return false;
        }
        std::string netbiosDomain, server, dnsDomain, dnsServer;
        // A name that does not convert to UTF-16LE aborts the challenge; Step reports this as
        // SEC_E_INSUFFICIENT_MEMORY.
        if (!NtlmUtf16le(m_package.NetbiosDomain(), netbiosDomain) ||
            !NtlmUtf16le(m_package.Server(), server) || !NtlmUtf16le(m_package.DnsDomain(), dnsDomain) ||
            !NtlmUtf16le(m_package.DnsServer(), dnsServer))
            return false;
        std::string info;
        NtlmPutAvPair(info, NTLM_AV_NB_DOMAIN, netbiosDomain);
        NtlmPutAvPair(info, NTLM_AV_NB_COMPUTER, server);
        // The DNS pairs are optional, while the two NetBIOS pairs are written even when empty.
        if (!dnsDomain.empty())
            NtlmPutAvPair(info, NTLM_AV_DNS_DOMAIN, dnsDomain);
        if (!dnsServer.empty())
            NtlmPutAvPair(info, NTLM_AV_DNS_COMPUTER, dnsServer);
        NtlmPutAvPair(info, NTLM_AV_TIMESTAMP, NtlmTimestamp(time(nullptr)));
        // The end-of-list pair with an empty value closes the target information.
        NtlmPutAvPair(info, NTLM_AV_EOL, std::string());

        *msg = NtlmNewMessage(NTLM_CHALLENGE, kChallengeHeader);
        qrv_store_le32(&(*msg)[NTLM_CHALLENGE_FLAGS], kChallengeFlags);
        std::memcpy(&(*msg)[NTLM_CHALLENGE_SERVER_CHALLENGE], m_serverChallenge, 8);
        static const uint8_t version[8] = {10, 0, 0x7C, 0x4F, 0, 0, 0, 15};
        // Offset 48 is the version field, the last 8 bytes of the 56-byte header.
        std::memcpy(&(*msg)[48], version, sizeof version);
        NtlmPutField(*msg, NTLM_CHALLENGE_TARGET_NAME, netbiosDomain);
        NtlmPutField(*msg, NTLM_CHALLENGE_TARGET_INFO, info);
        return true;
    }

    // Reads the NT response, user and domain fields, and refuses the message as invalid when any
    // of them cannot be read. The Unicode flag of the authenticate message decides how every name
    // field is decoded.
    uint32_t Verify(const uint8_t* msg, size_t len)
    {
        const uint8_t* nt = nullptr;
        const uint8_t* user = nullptr;
        const uint8_t* domain = nullptr;
        size_t ntLen = 0, userLen = 0, domainLen = 0;
        if (!NtlmGetField(msg, len, NTLM_AUTH_NT_RESPONSE, &nt, &ntLen) ||
            !NtlmGetField(msg, len, NTLM_AUTH_USER, &user, &userLen) ||
            !NtlmGetField(msg, len, NTLM_AUTH_DOMAIN, &domain, &domainLen))
            return SEC_E_INVALID_TOKEN;
        // Anonymous logons are not accepted.
        if (userLen == 0)
            return SEC_E_LOGON_DENIED;
        bool unicode = (NtlmReadU32(msg, len, NTLM_AUTH_FLAGS) & NTLM_FLAG_UNICODE) != 0;
        const std::string domainName = FieldToUtf8(domain, domainLen, unicode);
        const std::string userName = FieldToUtf8(user, userLen, unicode);

        uint8_t hash[16];
        CNtlmDomainCheck* check = m_package.DomainCheck();
        // One wait for all of the domain's answers to this logon: a refresh of its names
        // leaves the logon only the rest.
        const CNtlmDomainCheck::Deadline deadline =
            check != nullptr ? check->NewDeadline() : CNtlmDomainCheck::Deadline();
        // Only a domain the check claims to serve goes to it; other domains go straight to the
        // user file.
        if (check != nullptr && check->Serves(domainName, deadline)) {
            const uint8_t* ws = nullptr;
            size_t wsLen = 0;
            // The workstation field is optional; if reading it fails, the pointer stays null and
            // the length 0, which passes an empty field to the domain.
            NtlmGetField(msg, len, NTLM_AUTH_WORKSTATION, &ws, &wsLen);
            uint32_t rc = NtlmDomainVerify(*check, msg, len, m_serverChallenge, domainName,
                                           userName, FieldToUtf8(ws, wsLen, unicode), deadline);
            // The user file decides only when the domain did not answer, and only for its users.
            if (rc != SEC_E_NO_AUTHENTICATING_AUTHORITY ||
                !m_package.FindUser(domainName, userName, hash))
                return rc;
            // The hash copied by FindUser is wiped here. It is looked up again below, so an
            // unreachable domain falls through to the local NTLMv2 check.
            OPENSSL_cleanse(hash, sizeof hash);
        }
        // NTLMv1 responses (24 bytes) are not accepted against the user file.
        if (ntLen < kNtProofLen + kMinBlobLen || !m_package.FindUser(domainName, userName, hash))
            return SEC_E_LOGON_DENIED;

        // The key takes the domain as the domain's controllers try it: as sent, upper-cased,
        // then none at all; clients differ in which they use.
        const std::string wideUser = UpperUtf16(FieldToUtf16(user, userLen, unicode));
        const std::string sentDomain = FieldToUtf16(domain, domainLen, unicode);
        // Order of tries: the domain as sent, then its upper-cased form only if that differs, then
        // an empty domain only if the sent one is not empty. "corp" gives three tries, "CORP" two
        // and an empty domain one.
        std::vector<std::string> keyDomains{sentDomain};
        if (std::string upper = UpperUtf16(sentDomain); upper != sentDomain)
            keyDomains.push_back(std::move(upper));
        if (!sentDomain.empty())
            keyDomains.emplace_back();
        bool match = false;
        for (const std::string& keyDomain : keyDomains) {
            uint8_t proof[16];
            // The proof is derived from the hash, the upper-cased user joined with the candidate
            // domain, the server challenge and the blob past the first 16 bytes; ntLen is at least
            // 44 here, so the blob is at least 28 bytes.
            NtlmV2Proof(hash, wideUser + keyDomain, m_serverChallenge, nt + kNtProofLen, ntLen - kNtProofLen,
                        proof);
            // CRYPTO_memcmp takes the same time whichever byte differs, comparing against the
            // proof that opens the response.
            if (CRYPTO_memcmp(proof, nt, kNtProofLen) == 0) {
                match = true;
                break;
            }
        }
        // Wiped on both outcomes before the verdict is returned.
        OPENSSL_cleanse(hash, sizeof hash);
        return match ? SEC_E_OK : SEC_E_LOGON_DENIED;
    }

    // A reference: the package must outlive every inbound context it hands out.
    const CNtlmV2Package& m_package;
    State m_state = State::kNegotiate;
    uint8_t m_serverChallenge[8] = {};
};

// The initiating side holds no credentials of its own: it makes the initiator's negotiate message
// and takes the challenge, which is all the relay asks of it.
class CNtlmV2Client : public INtlmContext {
public:
    // The first call emits the negotiate message whatever the input. Each later call only checks
    // that the input is a challenge and returns SEC_E_OK; no authenticate message is ever made.
    uint32_t Step(const uint8_t* in, size_t inLen, uint8_t* out, size_t outSize,
                  size_t* outLen) override
    {
        *outLen = 0;
        if (!m_started) {
            // Set before the copy, so a copy that fails is not retried and the next call takes the
            // input as a challenge.
            m_started = true;
            uint32_t rc = CopyOut(NtlmNegotiateMessage(), out, outSize, outLen);
            return rc == SEC_E_OK ? SEC_I_CONTINUE_NEEDED : rc;
        }
        return NtlmCheckType(in, inLen, NTLM_CHALLENGE) ? SEC_E_OK : SEC_E_INVALID_TOKEN;
    }

private:
    bool m_started = false;
};

}  // namespace

CNtlmV2Package::CNtlmV2Package(std::string netbiosDomain, std::string server,
                               std::string dnsDomain, std::string dnsServer)
    : m_netbiosDomain(std::move(netbiosDomain)),
      m_server(std::move(server)),
      m_dnsDomain(std::move(dnsDomain)),
      m_dnsServer(std::move(dnsServer))
{
}

CNtlmV2Package::~CNtlmV2Package() = default;

void CNtlmV2Package::SetDomainCheck(std::unique_ptr<CNtlmDomainCheck> check)
{
    m_domainCheck = std::move(check);
}

std::unique_ptr<INtlmContext> CNtlmV2Package::AcquireInbound()
{
    // The context keeps a reference to this package for its names, domain check and users.
    return std::make_unique<CNtlmV2Server>(*this);
}

std::unique_ptr<INtlmContext> CNtlmV2Package::AcquireOutbound()
{
    return std::make_unique<CNtlmV2Client>();
}

bool CNtlmV2Package::AddUser(const std::string& domain, const std::string& user,
                             const std::string& password)
{
    std::array<uint8_t, 16> hash;
    // The hash is computed before the lock is taken, so the mutex covers only the map write.
    if (!NtlmNtHash(password, hash.data()))
        return false;
    std::lock_guard<std::mutex> lock(m_usersLock);
    // An existing entry under the same key is replaced.
    m_users[UserKey(domain, user)] = hash;
    return true;
}

int CNtlmV2Package::LoadUserFile(const std::string& path)
{
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            KA_LOG_ERROR("Cannot read the NTLM user file %s\r\n", path.c_str());
            return -1;
        }
        // The whole file is read into text, which is wiped on every return path after this point.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string_view rest(text);
    // An editor on Windows may start the file with a byte-order mark. UTF-8's is skipped; a
    // UTF-16 file (its mark, or NUL bytes without one) is refused whole, as none of its lines
    // reads as text here.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    size_t nul = rest.substr(0, 2) == "\xFF\xFE" || rest.substr(0, 2) == "\xFE\xFF" ? 0 : rest.find('\0');
    if (nul != std::string_view::npos) {
        const auto line = 1 + std::count(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        KA_LOG_ERROR("NTLM user file %s line %d is not UTF-8 text (UTF-16?); the file is not used: save it "
                     "as UTF-8\r\n",
                     path.c_str(), static_cast<int>(line));
        OPENSSL_cleanse(text.data(), text.size());
        return -1;
    }
    // lineNo counts every line, comments and blanks included, so the logged numbers match the file
    // as an editor shows it.
    int lineNo = 0;
    while (!rest.empty()) {
        ++lineNo;
        const size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A final line without a newline takes the rest of the view, which ends the loop.
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        // qrv_utf8_invalid_at gives the offset of the first invalid byte, or line.size() when all
        // are valid; the log reports it 1-based.
        const size_t bad = qrv_utf8_invalid_at(line);
        if (bad != line.size()) {
            KA_LOG_ERROR("NTLM user file %s line %d skipped: its byte %zu is not UTF-8\r\n", path.c_str(),
                         lineNo, bad + 1);
            continue;
        }
        // The line is split at its first two colons only, so "CORP:alice:pa:ss" has the password
        // "pa:ss". An empty user (b == a + 1) is refused, while an empty domain is kept as the
        // any-domain entry and an empty password is accepted.
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos || b == a + 1) {
            KA_LOG_WARN("NTLM user file %s line %d skipped: no DOMAIN:USER:PASSWORD\r\n", path.c_str(), lineNo);
            continue;
        }
        std::string password(line.substr(b + 1));
        AddUser(std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)), password);
        // The password copy is wiped at once; the file text is wiped after the loop.
        OPENSSL_cleanse(password.data(), password.size());
    }
    OPENSSL_cleanse(text.data(), text.size());
    // 0 even when no line added a user; UserCount tells how many are held.
    return 0;
}

bool CNtlmV2Package::FindUser(const std::string& domain, const std::string& user,
                              uint8_t hash[16]) const
{
    std::lock_guard<std::mutex> lock(m_usersLock);
    // Both lookups run under one hold of the lock. For ("CORP", "alice"), "CORP\ALICE" is tried
    // first, then "\ALICE".
    auto it = m_users.find(UserKey(domain, user));
    if (it == m_users.end())
        it = m_users.find(UserKey(std::string(), user));
    if (it == m_users.end())
        return false;
    std::memcpy(hash, it->second.data(), 16);
    return true;
}

size_t CNtlmV2Package::UserCount() const
{
    std::lock_guard<std::mutex> lock(m_usersLock);
    return m_users.size();
}
