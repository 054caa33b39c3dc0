/*
 * Fakes a WinRM service for the agent's probes: one HttpsPeer per address, all sharing one port,
 * with every POST to /wsman going to Handle. Handle answers Identify without an account and passes
 * everything else through Authenticate, which keeps NTLM state per client connection. It then
 * checks the envelope size and the action, and EnumerateAnswer pages each machine's scripted rows,
 * one per message, through enumeration contexts. Tests script machines and the acceptor and read
 * the counters; m_lock guards the maps, the release flag and the acceptor, and the counters are
 * atomics.
 */
#include "tests/peers/FakeWinRm.h"

#include "KaService/DevLink/NtlmAuth.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_base64.h"
#include "tests/peers/FreePort.h"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kestrin::test {

const char* FakeWinRm::kDomain = "CORP";
const char* FakeWinRm::kUser = "svc-probe";
const char* FakeWinRm::kPassword = "Probe-Pass1";

struct FakeWinRm::Connection {
    std::unique_ptr<INtlmContext> ctx;
    bool authenticated = false;
};

namespace {

const char kEnvelopeStart[] =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:n=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\" "
    "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/Win32_ComputerSystem\">";
const char kQuery[] = "SELECT UserName FROM Win32_ComputerSystem";

// Escapes only the three characters that matter in element text; quotes pass unchanged because the
// result is never placed in an attribute.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// Drops any namespace prefix, so "s:Envelope" matches "Envelope" whatever prefix the client chose.
const char* Local(const char* name)
{
    const char* colon = strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Returns the text of the first element, in document order, whose local name matches, or an empty
// string when there is none.
std::string TextOf(const pugi::xml_document& doc, const char* local)
{
    pugi::xml_node n = doc.find_node([local](const pugi::xml_node& x) {
        return x.type() == pugi::node_element && strcmp(Local(x.name()), local) == 0;
    });
    return n ? n.text().get() : std::string();
}

// A nullopt user becomes an xsi:nil UserName element instead of an empty one.
std::string Row(const std::optional<std::string>& user)
{
    return "<p:Win32_ComputerSystem>" +
           (user ? "<p:UserName>" + Escape(*user) + "</p:UserName>"
                 : std::string("<p:UserName xsi:nil=\"true\"/>")) +
           "</p:Win32_ComputerSystem>";
}

// The subcode is inserted without escaping, so it must already be a valid QName such as
// "w:EncodingLimit".
std::string Fault(const std::string& code)
{
    return std::string(kEnvelopeStart) +
           "<s:Header/><s:Body><s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>" + code +
           "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en-US\">scripted fault</s:Text>"
           "</s:Reason></s:Fault></s:Body></s:Envelope>";
}

}  // namespace

// Every address must bind the same port; if one fails, the attempt is discarded and up to five
// ports are tried in all. If all five fail, m_port stays 0 and Started() returns false.
FakeWinRm::FakeWinRm(const std::vector<std::string>& addresses, bool selfSignedCert, size_t workersPerAddress,
                     const std::vector<std::string>& certNames)
    : m_ntlm(std::make_unique<CNtlmV2Package>(kDomain, "WS1", "corp.test", "ws1.corp.test"))
{
    m_ntlm->AddUser(kDomain, kUser, kPassword);
    // One certificate is issued for all addresses and shared by every peer.
    const PemPair cert = ServerCertFor(certNames.empty() ? addresses : certNames, selfSignedCert);
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        // Destroys the peers of a failed attempt, which stops those already started, before trying
        // the next port.
        m_peers.clear();
        const int port = FreePort().port;
        bool ok = true;
        for (const std::string& address : addresses) {
            auto peer = std::make_unique<HttpsPeer>(cert, workersPerAddress);
            // The address is captured so that each handler knows which scripted machine it serves.
            peer->Http().Post("/wsman", [this, address](const httplib::Request& req, httplib::Response& res) {
                Handle(address, req, res);
            });
            if (!peer->Start(address, port)) {
                ok = false;
                break;
            }
            m_peers.push_back(std::move(peer));
        }
        if (ok)
            m_port = port;
    }
}

FakeWinRm::~FakeWinRm()
{
    // Wakes delayed handlers first; otherwise each Stop would wait out the full scripted delay
    // before its join returned.
    ReleaseDelays();
    for (auto& peer : m_peers)
        peer->Stop();
}

void FakeWinRm::SetMachine(const std::string& address, const WinRmMachine& machine)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_machines[address] = machine;
}

void FakeWinRm::SetAcceptor(std::function<std::unique_ptr<INtlmContext>()> make)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_acceptor = std::move(make);
}

void FakeWinRm::ReleaseDelays()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_released = true;
    m_wake.notify_all();
}

int FakeWinRm::Enumerations(const std::string& address) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_enums.find(address);
    return it != m_enums.end() ? it->second : 0;
}

namespace {

// Both headers are sent. Neither offers NTLM, so a client has to wrap NTLMSSP inside Negotiate.
void Refuse(httplib::Response& res)
{
    res.status = 401;
    res.set_header("WWW-Authenticate", "Negotiate");
    res.set_header("WWW-Authenticate", "Kerberos");
}

}  // namespace

bool FakeWinRm::Authenticate(const httplib::Request& req, httplib::Response& res)
{
    const std::string key = req.local_addr + ">" + req.remote_addr + ":" + std::to_string(req.remote_port);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto& slot = m_connections[key];
        if (!slot)
            slot = std::make_shared<Connection>();
        conn = slot;
    }
    const std::string auth = req.get_header_value("Authorization");
    // Only a request with no Authorization reuses the earlier logon; any header that is present is
    // judged again.
    if (auth.empty() && conn->authenticated)
        return true;  // the connection was authenticated before
    if (auth.size() > 5 && strncasecmp(auth.c_str(), "NTLM ", 5) == 0)
        ++m_ntlmScheme;  // not a scheme the listener offers
    if (auth.size() <= 10 || strncasecmp(auth.c_str(), "Negotiate ", 10) != 0) {
        Refuse(res);
        return false;
    }
    // Raw NTLMSSP inside Negotiate (a Kerberos or SPNEGO token is no account of ours).
    std::vector<uint8_t> token;
    qrv_base64_decode_string(std::string_view(auth).substr(10), token);
    // Compares the 8-byte signature including its terminating zero; SPNEGO or Kerberos tokens fail
    // here.
    if (token.size() < 8 || memcmp(token.data(), "NTLMSSP", 8) != 0) {
        Refuse(res);
        return false;
    }
    // A negotiate message always starts a fresh context, even in the middle of a handshake, and
    // clears any earlier logon.
    if (!conn->ctx || NtlmMessageType(token.data(), token.size()) == NTLM_NEGOTIATE) {
        std::function<std::unique_ptr<INtlmContext>()> acceptor;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            acceptor = m_acceptor;
        }
        conn->ctx = acceptor ? acceptor() : m_ntlm->AcquireInbound();
        conn->authenticated = false;
    }
    uint8_t out[4096];
    size_t outLen = 0;
    // Step consumes one token and writes the next. CONTINUE_NEEDED sends the challenge back in a
    // 401; any other result ends the handshake.
    uint32_t rc = conn->ctx->Step(token.data(), token.size(), out, sizeof out, &outLen);
    if (rc == SEC_I_CONTINUE_NEEDED) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Negotiate " + qrv_base64_encode_string(out, outLen));
        return false;
    }
    // The context is dropped after the final step, whether it succeeded or failed.
    conn->ctx.reset();
    if (rc == SEC_E_OK) {
        ++m_logons;
        conn->authenticated = true;
        return true;
    }
    ++m_authFailures;
    Refuse(res);
    return false;
}

void FakeWinRm::Handle(const std::string& address, const httplib::Request& req, httplib::Response& res)
{
    // Identify is answered before authentication, but only when the header and an "Identify" body
    // are both present.
    if (req.get_header_value("WSMANIDENTIFY") == "unauthenticated" &&
        req.body.find("Identify") != std::string::npos) {
        ++m_identifies;
        res.set_content(std::string(kEnvelopeStart) +
                            "<s:Header/><s:Body><wsmid:IdentifyResponse xmlns:wsmid=\""
                            "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\">"
                            "<wsmid:ProtocolVersion>http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"
                            "</wsmid:ProtocolVersion><wsmid:ProductVendor>Fake</wsmid:ProductVendor>"
                            "</wsmid:IdentifyResponse></s:Body></s:Envelope>",
                        "application/soap+xml;charset=UTF-8");
        return;
    }
    if (!Authenticate(req, res))
        return;
    pugi::xml_document doc;
    if (!doc.load_buffer(req.body.data(), req.body.size())) {
        res.status = 400;
        return;
    }
    // A request that announces no envelope size, or one above the service's, is refused as
    // the listener refuses it.
    const std::string announced = TextOf(doc, "MaxEnvelopeSize");
    // strtoul reads the leading digits. "500000" passes, "600000" exceeds 512000, and non-numeric
    // text yields 0; both failures give the fault.
    const size_t maxEnvelope = announced.empty() ? 0 : strtoul(announced.c_str(), nullptr, 10);
    if (maxEnvelope == 0 || maxEnvelope > kMaxEnvelopeSize) {
        res.status = 500;
        res.set_content(Fault("w:EncodingLimit"), "application/soap+xml;charset=UTF-8");
        return;
    }
    const std::string action = TextOf(doc, "Action");
    // Matches on the action URI's suffix, so any namespace ending in "/Pull" or "/Enumerate" is
    // accepted.
    const bool pull = action.size() >= 5 && action.compare(action.size() - 5, 5, "/Pull") == 0;
    const bool enumerate = action.size() >= 10 && action.compare(action.size() - 10, 10, "/Enumerate") == 0;
    if (!pull && !enumerate) {
        res.status = 500;
        res.set_content(Fault("a:ActionNotSupported"), "application/soap+xml;charset=UTF-8");
        return;
    }
    if (enumerate) {
        // The filter must be the exact query text; the resource URI only has to contain the cimv2
        // path.
        if (TextOf(doc, "Filter") != kQuery ||
            TextOf(doc, "ResourceURI").find("/wmi/root/cimv2/") == std::string::npos) {
            res.status = 500;
            res.set_content(Fault("w:CannotProcessFilter"), "application/soap+xml;charset=UTF-8");
            return;
        }
        WinRmMachine machine;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // operator[] gives an unscripted address a default machine: no rows, no delay, Normal.
            // A copy is taken so it can be used after unlocking.
            machine = m_machines[address];
            ++m_enums[address];
        }
        ++m_totalEnums;
        int now = ++m_inFlight;
        // Raises the maximum only while now exceeds it; a failed compare_exchange reloads seen,
        // and the loop exits once another thread has stored a value at least as high.
        for (int seen = m_maxInFlight.load(); now > seen && !m_maxInFlight.compare_exchange_weak(seen, now);) {
        }
        if (machine.delayMs > 0) {
            std::unique_lock<std::mutex> lock(m_lock);
            // Returns at the timeout or as soon as ReleaseDelays has run. m_released is never
            // reset, so later delays are skipped entirely.
            m_wake.wait_for(lock, std::chrono::milliseconds(machine.delayMs), [this] { return m_released; });
        }
        // InFlight counts only requests inside the delay window.
        --m_inFlight;
        if (!machine.faultCode.empty()) {
            res.status = 500;
            res.set_content(Fault(machine.faultCode), "application/soap+xml;charset=UTF-8");
            return;
        }
        if (machine.habit == WinRmHabit::Garbage) {
            res.set_content(std::string("\x1f\x8b\x08\0garbage <<not xml", 21), "application/soap+xml;charset=UTF-8");
            return;
        }
        if (machine.habit == WinRmHabit::Oversized) {
            // A well-formed start, then filler until the announced length; the count says how
            // much the client took before it hung up.
            const size_t total = machine.oversizedBytes;
            // Each call writes at most 64 KiB from the given offset; only the first call begins
            // with the envelope start, and the rest is 'x' filler. Only bytes the sink accepted
            // are added, so a client that hangs up stops the count.
            res.set_content_provider(total, "application/soap+xml;charset=UTF-8",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::string chunk = offset == 0 ? std::string(kEnvelopeStart) : std::string();
                                         chunk.resize(std::min<size_t>(length, 65536), 'x');
                                         if (!sink.write(chunk.data(), chunk.size()))
                                             return false;
                                         m_oversizedSent += chunk.size();
                                         return true;
                                     });
            return;
        }
    }
    // Counted before the context is checked, so Pulls with an unknown context are included.
    if (pull)
        ++m_pulls;
    std::string answer = EnumerateAnswer(address, pull, TextOf(doc, "EnumerationContext"));
    // The limit is the client's announced size, not kMaxEnvelopeSize.
    if (answer.size() > maxEnvelope) {
        res.status = 500;
        answer = Fault("w:EncodingLimit");
    }
    res.set_content(answer, "application/soap+xml;charset=UTF-8");
}

// One row per message: the Enumerate answer holds the first, each Pull the next; the last
// message says the sequence ended.
std::string FakeWinRm::EnumerateAnswer(const std::string& address, bool pull, const std::string& context)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string owner = address;
    size_t next = 0;
    std::string ctx = context;
    if (pull) {
        // An unknown context, including one whose sequence already ended, gets an
        // InvalidEnumerationContext fault.
        auto it = m_contexts.find(context);
        if (it == m_contexts.end())
            return Fault("n:InvalidEnumerationContext");
        owner = it->second.first;
        next = it->second.second;
        // Pull keeps the same context string; the entry is put back below only if rows remain.
        m_contexts.erase(it);
    } else {
        // A fresh context per Enumerate: "uuid:ctx-1", then "uuid:ctx-2", and so on.
        ctx = "uuid:ctx-" + std::to_string(m_nextContext++);
    }
    const WinRmMachine& machine = m_machines[owner];
    const std::vector<std::optional<std::string>>& users = machine.users;
    std::string items;
    // With two users, Enumerate sends row 0 and stores next=1; the Pull sends row 1, reaches the
    // end and stores nothing. EndlessPulls never sends a row or reaches the end.
    if (next < users.size() && machine.habit != WinRmHabit::EndlessPulls)
        items = Row(users[next++]);
    const bool end = next >= users.size() && machine.habit != WinRmHabit::EndlessPulls;
    if (!end)
        m_contexts[ctx] = {owner, next};
    // Items and EndOfSequence use the wsman prefix in an Enumerate answer and the enumeration
    // prefix in a Pull answer.
    const char* prefix = pull ? "n" : "w";
    const char* response = pull ? "PullResponse" : "EnumerateResponse";
    std::string body = std::string(kEnvelopeStart) + "<s:Header><a:Action>"
                       "http://schemas.xmlsoap.org/ws/2004/09/enumeration/" + response +
                       "</a:Action></s:Header><s:Body><n:" + response + ">";
    // An Enumerate answer always carries the context, even for an empty enumeration that ends at
    // once; a final Pull answer carries none.
    if (!end || !pull)
        body += "<n:EnumerationContext>" + ctx + "</n:EnumerationContext>";
    body += std::string("<") + prefix + ":Items>" + items + "</" + prefix + ":Items>";
    if (end)
        body += std::string("<") + prefix + ":EndOfSequence/>";
    return body + "</n:" + response + "></s:Body></s:Envelope>";
}

}  // namespace kestrin::test
