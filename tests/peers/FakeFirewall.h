#pragma once
// A fake firewall: the client side of the agent's firewall link. It connects over TLS (with or
// without a client certificate), speaks the framed protocol (16-byte header, message text,
// body) and reads what the agent sends, so tests can drive the real link end to end.
#include "common/runtime/qrv_user_msg.h"
#include "tests/peers/TestCerts.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrin::test {

// One received frame, parsed.
class FwMessage {
public:
    explicit FwMessage(qrv_user_msg* msg) : m_msg(msg) {}
    ~FwMessage();
    FwMessage(const FwMessage&) = delete;
    FwMessage& operator=(const FwMessage&) = delete;

    const qrv_user_msg_hdr& Header() const { return m_msg->hdr; }
    uint32_t Op() const { return m_msg->op; }
    uint32_t Cmd() const { return m_msg->cmd; }
    bool Success() const { return m_msg->status != 0; }
    bool IsXml() const { return m_msg->is_xml != 0; }
    // Value of a parameter found by a path of child names ("credentials/version"); "" if none.
    std::string Param(const std::string& path) const;
    // The body without its final NUL.
    std::string Body() const;
    qrv_objdb* BodyDb() const { return qrv_user_msg_get_body_db(m_msg); }
    qrv_user_msg* Raw() const { return m_msg; }

private:
    qrv_user_msg* m_msg;
};

class FakeFirewall {
public:
    FakeFirewall();
    ~FakeFirewall();
    FakeFirewall(const FakeFirewall&) = delete;
    FakeFirewall& operator=(const FakeFirewall&) = delete;

    // Connects to address:port (IPv4 or IPv6 text) and runs the TLS handshake, presenting cert
    // when given. tlsMin/tlsMax bound the versions (0: the library's). The server is verified
    // against caPem when given. True when the handshake finished; with TLS 1.3 a certificate
    // refused by the server shows only on the next read (the connection closes).
    bool Connect(const std::string& address, int port, const PemPair* cert = nullptr,
                 const std::string& caPem = std::string(), int tlsMin = 0, int tlsMax = 0,
                 const std::string& localAddress = std::string());

    // Sends a request in protocol version 5. params: XML of the parameters' children (without
    // the "parameters" element), or empty. body: XML body (isXml) or raw bytes. id: the
    // message id (group queries are named by it), or empty for none.
    bool Send(uint32_t op, uint32_t cmd, const std::string& params = std::string(),
              const std::string& body = std::string(), bool isXml = true, const std::string& id = std::string());
    // Sends raw bytes.
    bool SendRaw(const std::string& bytes);
    // A header of the given version, type and maximum version announcing msglen bytes.
    static std::string Header(uint32_t version, uint16_t type, uint16_t maxVersion, uint32_t msglen);
    // A whole version-5 frame of a request, as Send writes it (op and cmd named by the profile).
    static std::string Frame(uint32_t op, uint32_t cmd, const std::string& params = std::string(),
                             const std::string& body = std::string(), bool isXml = true,
                             const std::string& id = std::string(),
                             const qrv_user_msg_profile* profile = &qrv_user_msg_agent_profile);
    // The program whose messages this peer reads and writes (the agent's by default).
    void UseProfile(const qrv_user_msg_profile* profile) { m_profile = profile; }

    // Reads one frame within the time; null when the connection closed or the time ran out.
    std::unique_ptr<FwMessage> Read(int timeoutMs = 10000);
    // Reads frames until one with this cmd arrives (others are dropped); null on close/time-out.
    std::unique_ptr<FwMessage> ReadUntil(uint32_t cmd, int timeoutMs = 10000);
    // True when the agent closes the connection within the time (anything received is dropped).
    bool WaitClosed(int timeoutMs = 10000);

    // The usual start of a firewall: a version-5 status request, its reply, then get user_ip.
    bool Handshake();

    // Every frame Read returned has had its message text and, when it says it is XML, its body
    // checked as a firewall's XML parser would (XmlDocumentProblem): one line per document
    // refused, "cmd <n>: <problem>: <the start of the text>".
    const std::vector<std::string>& XmlProblems() const { return m_xmlProblems; }
    // The number of XML documents checked so far.
    size_t XmlDocumentsChecked() const { return m_xmlChecked; }

    void Close();
    SSL* Ssl() const { return m_ssl; }
    int Fd() const { return m_fd; }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    qrv_alloc_stats m_alloc{};
    const qrv_user_msg_profile* m_profile = &qrv_user_msg_agent_profile;
    std::vector<std::string> m_xmlProblems;
    size_t m_xmlChecked = 0;

    void CheckXml(const qrv_user_msg* msg);
};

// Every entry (ip, user) of the add and delete lists of an update message body, the user lists
// first, then the machine lists.
struct FwUidEntry {
    std::string ip;
    std::string user;
    bool add;
    bool machine = false;
};
std::vector<FwUidEntry> ParseUidEntries(const FwMessage& msg);

}  // namespace kestrin::test
