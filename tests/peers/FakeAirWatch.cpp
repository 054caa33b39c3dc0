/*
 * Serves a fake AirWatch device search over an HTTPS peer. Every GET goes to Handle, which records
 * the request and decides authorization: Basic credentials plus the tenant code, or an NTLM login
 * tracked per connection. An authorized request then gets the next queued fault, the device
 * listing or a short info body. Devices, faults, recorded requests and the stall count live under
 * m_lock; NTLM state lives under m_ntlmLock, which Handle releases before it takes m_lock.
 */
#include "tests/peers/FakeAirWatch.h"

#include "KaService/DevLink/NtlmAuth.h"
#include "common/platform/Markup.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_base64.h"

#include <strings.h>

#include <chrono>
#include <cstdio>

namespace kestrin::test {

namespace {

// A time as "YYYYMMDDhhmmssmmm" so that times compare as texts; empty when it is no time.
std::string TimeKey(const std::string& t)
{
    // Needs the "YYYY-MM-DDThh:mm:ss" layout. For example, "2026-01-01T01:02:05.5" gives
    // "20260101010205" + "500", because fraction digits fill from the left and missing ones stay
    // 0. Any zone suffix is ignored.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return std::string();
    std::string key = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + t.substr(11, 2) + t.substr(14, 2) +
                      t.substr(17, 2);
    std::string ms = "000";
    if (t.size() > 20 && t[19] == '.')
        for (size_t i = 0; i < 3 && 20 + i < t.size() && isdigit(static_cast<unsigned char>(t[20 + i])); ++i)
            ms[i] = t[20 + i];
    return key + ms;
}

// Handle compares this text with the request's Authorization header exactly, so it is
// case-sensitive and takes no extra spaces.
std::string BasicAuth(const std::string& user, const std::string& password)
{
    const std::string plain = user + ":" + password;
    return "Basic " + qrv_base64_encode_string(plain.data(), plain.size());
}

// A value with no leading digits, or one out of range, falls back. std::stoul reads only the
// leading digits, so "12abc" gives 12.
size_t ParamSize(const httplib::Request& req, const char* name, size_t fallback)
{
    if (!req.has_param(name))
        return fallback;
    try {
        return static_cast<size_t>(std::stoul(req.get_param_value(name)));
    } catch (...) {
        return fallback;
    }
}

}  // namespace

FakeAirWatch::FakeAirWatch() : FakeAirWatch(ServerCertFor({"127.0.0.1"})) {}

FakeAirWatch::FakeAirWatch(const PemPair& cert) : m_peer(cert)
{
    // The ".*" pattern sends every GET path to Handle, which picks the reply itself.
    m_peer.Http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

FakeAirWatch::~FakeAirWatch()
{
    Stop();
}

// Clearing the flag makes stalls after a restart block again, after Stop set it.
bool FakeAirWatch::Start(const std::string& address, int port)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_releaseStalls = false;
    }
    return m_peer.Start(address, port);
}

void FakeAirWatch::Stop()
{
    // Stalled content providers must return before the peer stops; otherwise they hold their
    // connections for up to 120 seconds.
    ReleaseStalls();
    m_peer.Stop();
}

bool FakeAirWatch::Restart()
{
    return Start(m_peer.Address(), m_peer.Port());
}

void FakeAirWatch::CloseEachConnection()
{
    // With at most one request per connection, the server closes the connection after each reply.
    m_peer.Http().set_keep_alive_max_count(1);
}

void FakeAirWatch::AcceptNtlm(std::function<std::unique_ptr<INtlmContext>()> make, std::vector<std::string> offers)
{
    std::lock_guard<std::mutex> hold(m_ntlmLock);
    m_ntlmAcceptor = std::move(make);
    m_ntlmOffers = std::move(offers);
}

bool FakeAirWatch::NtlmAuthorized(const httplib::Request& req, httplib::Response& res)
{
    std::vector<std::string> offers;
    {
        std::lock_guard<std::mutex> hold(m_ntlmLock);
        offers = m_ntlmOffers;
    }
    // The scheme the request's token came under, when the server offers it.
    const std::string auth = req.get_header_value("Authorization");
    std::string scheme;
    // The header must start with an offered scheme, in any case, then a space and at least one
    // more character. If several schemes match, the last one in the offer order wins.
    for (const std::string& s : offers)
        if (auth.size() > s.size() + 1 && strncasecmp(auth.c_str(), s.c_str(), s.size()) == 0 && auth[s.size()] == ' ')
            scheme = s;
    // An empty token gives the bare offer of every scheme. Otherwise the challenge goes under the
    // matched scheme. The lambda always returns false, so callers can return it directly.
    const auto offer = [&res, &offers, &scheme](const std::string& token) {
        res.status = 401;
        if (token.empty()) {
            for (const std::string& s : offers)
                res.set_header("WWW-Authenticate", s);
        } else {
            res.set_header("WWW-Authenticate", scheme + " " + token);
        }
        res.set_content("<Error>unauthorized</Error>", "application/xml");
        return false;
    };
    std::vector<uint8_t> token;
    if (scheme.empty() || !qrv_base64_decode_string(auth.substr(scheme.size() + 1), token))
        return offer(std::string());
    // The key names the TCP connection. A login can therefore only go on where its negotiate
    // message arrived.
    const std::string key = req.local_addr + ">" + req.remote_addr + ":" + std::to_string(req.remote_port);
    const uint32_t type = NtlmMessageType(token.data(), token.size());
    std::shared_ptr<INtlmContext> ctx;
    {
        std::lock_guard<std::mutex> hold(m_ntlmLock);
        // A negotiate message always replaces any earlier login on this connection with a fresh
        // acceptor.
        if (type == NTLM_NEGOTIATE && m_ntlmAcceptor)
            m_ntlmLogins[key] = m_ntlmAcceptor();
        auto it = m_ntlmLogins.find(key);
        if (it != m_ntlmLogins.end()) {
            ctx = it->second;
            if (type != NTLM_NEGOTIATE)
                m_ntlmLogins.erase(it);  // an authenticate message ends the login either way
        }
    }
    // An authenticate message with no negotiate before it, or any other message type, starts over
    // with the bare offer.
    if (!ctx || (type != NTLM_NEGOTIATE && type != NTLM_AUTHENTICATE))
        return offer(std::string());  // no login begun on this connection: start over
    uint8_t out[4096];
    size_t outLen = 0;
    const uint32_t rc = ctx->Step(token.data(), token.size(), out, sizeof out, &outLen);
    if (type == NTLM_NEGOTIATE)
        return rc == SEC_I_CONTINUE_NEEDED ? offer(qrv_base64_encode_string(out, outLen)) : offer(std::string());
    // Authenticate messages are counted as logons or refusals by the acceptor's result.
    if (rc == SEC_E_OK) {
        ++m_ntlmLogons;
        return true;
    }
    ++m_ntlmRefusals;
    return offer(std::string());
}

FakeAirWatch::Device FakeAirWatch::MakeDevice(int n)
{
    char seen[40];
    // For example, n=3725 gives LastSeen "2026-01-01T01:02:05.725" and MAC "02:00:00:00:0e:8d".
    // Hours wrap at 24, so LastSeen follows n only below 86400.
    snprintf(seen, sizeof seen, "2026-01-01T%02d:%02d:%02d.%03d", (n / 3600) % 24, (n / 60) % 60, n % 60, n % 1000);
    const std::string id = std::to_string(n);
    char mac[20];
    snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return Device{
        {"SerialNumber", "SN" + id},
        {"MacAddress", mac},
        {"Imei", "35" + id},
        {"OperatingSystem", "17.1"},
        {"Model", "iPhone 15"},
        {"DeviceFriendlyName", "phone-" + id},
        {"IsSupervised", "true"},
        {"Udid", "udid-" + id},
        {"UserName", "user" + id},
        {"LastEnrolledOn", "2025-06-01T08:00:00"},
        {"Platform", "Apple"},
        {"EnrollmentStatus", "Enrolled"},
        {"LastSeen", seen},
        {"Id", id},
        {"ComplianceStatus", "Compliant"},
        {"Ownership", "E"},
    };
}

void FakeAirWatch::SetDevices(std::vector<Device> devices)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_devices = std::move(devices);
}

void FakeAirWatch::PutDevice(const Device& device)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A device without a Udid is always appended. Otherwise the first device with the same Udid is
    // replaced.
    const auto udid = device.find("Udid");
    for (Device& d : m_devices) {
        const auto other = d.find("Udid");
        if (udid != device.end() && other != d.end() && other->second == udid->second) {
            d = device;
            return;
        }
    }
    m_devices.push_back(device);
}

void FakeAirWatch::FailNext(Fault fault, int count, int status, size_t size)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Each copy is used by exactly one authorized request, in the order queued.
    for (int i = 0; i < count; ++i)
        m_faults.push_back({fault, status, size});
}

void FakeAirWatch::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The flag is set under the lock before notifying, so a waiter cannot miss it. It stays
        // set until the next Start.
        m_releaseStalls = true;
    }
    m_stallCv.notify_all();
}

int FakeAirWatch::StalledNow()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stalled;
}

std::vector<FakeAirWatch::Request> FakeAirWatch::Requests()
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A copy is returned, so callers can read it while requests keep arriving.
    return m_requests;
}

void FakeAirWatch::ClearRequests()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.clear();
}

void FakeAirWatch::Handle(const httplib::Request& req, httplib::Response& res)
{
    Request rec;
    rec.path = req.path;
    for (const auto& [name, value] : req.params)
        rec.params[name] = value;
    rec.authorization = req.get_header_value("Authorization");
    rec.tenantCode = req.get_header_value("aw-tenant-code");
    rec.accept = req.get_header_value("Accept");
    rec.userAgent = req.get_header_value("User-Agent");

    bool ntlm = false;
    std::vector<std::string> ntlmOffers;
    {
        std::lock_guard<std::mutex> hold(m_ntlmLock);
        ntlm = static_cast<bool>(m_ntlmAcceptor);
        ntlmOffers = m_ntlmOffers;
    }
    // The acceptor may take a while (it asks the domain): judged outside the lock.
    const bool ntlmAuthorized = ntlm && NtlmAuthorized(req, res);
    std::unique_lock<std::mutex> hold(m_lock);
    // In NTLM mode, user and password are not checked. The tenant header must be present and must
    // match.
    const bool authorized = !alwaysChallenge && req.has_header("aw-tenant-code") && rec.tenantCode == tenantCode &&
                            (ntlm ? ntlmAuthorized : rec.authorization == BasicAuth(user, password));
    if (ntlm && !authorized) {
        // A 401 already means NtlmAuthorized wrote its offer or challenge. Otherwise, for example
        // an accepted login with a wrong tenant code, the bare offers are added here.
        if (res.status != 401) {
            res.status = 401;
            for (const std::string& offer : ntlmOffers)
                res.set_header("WWW-Authenticate", offer);
        }
    } else if (!authorized) {
        res.status = 401;
        for (const std::string& c : challenges)
            res.set_header("WWW-Authenticate", c);
        res.set_content("<Error>unauthorized</Error>", "application/xml");
    } else if (!m_faults.empty()) {
        // Faults are used only by authorized requests. Unauthorized ones leave the queue as it is.
        const PendingFault f = m_faults.front();
        m_faults.pop_front();
        switch (f.fault) {
        case Fault::Status:
            res.status = f.status;
            res.set_content("<Error>fault</Error>", "application/xml");
            break;
        case Fault::Malformed:
            res.status = 200;
            res.set_content("<DeviceSearchResult><Devices><Udid>x</Udi", "application/xml");
            break;
        case Fault::Stall:
            res.status = 200;
            res.set_chunked_content_provider("application/xml", [this](size_t, httplib::DataSink& sink) {
                static const char kStart[] = "<DeviceSearchResult>";
                sink.write(kStart, sizeof kStart - 1);
                // The wait releases m_lock, so other requests go on while this reply is held.
                // m_stalled counts these waiters.
                std::unique_lock<std::mutex> stall(m_lock);
                ++m_stalled;
                m_stallCv.wait_for(stall, std::chrono::seconds(120), [this] { return m_releaseStalls; });
                --m_stalled;
                return false;  // the connection is dropped
            });
            break;
        case Fault::Oversize: {
            res.status = 200;
            const size_t size = f.size;
            // For size 100: the head is 24 bytes; at offset 24, 36 pad bytes are written; at
            // offset 60, 60+40 reaches 100 and the 40-byte tail ends it. A size below head plus
            // tail still sends both.
            res.set_chunked_content_provider("application/xml", [size](size_t offset, httplib::DataSink& sink) {
                static const std::string kHead = "<DeviceSearchResult><!--";
                static const std::string kTail = "--><Total>0</Total></DeviceSearchResult>";
                static const std::string kPad(1 << 20, ' ');
                if (offset == 0)
                    return sink.write(kHead.data(), kHead.size());
                if (offset + kTail.size() >= size) {
                    sink.write(kTail.data(), kTail.size());
                    sink.done();
                    return true;
                }
                const size_t n = std::min(kPad.size(), size - kTail.size() - offset);
                return sink.write(kPad.data(), n);
            });
            break;
        }
        }
    } else if (req.path == kDevicesPath) {
        ListDevices(req, res, rec);
    } else {
        res.status = 200;
        res.set_content("<SystemInfo><ProductName>Fake AirWatch</ProductName></SystemInfo>", "application/xml");
    }
    rec.status = res.status;
    m_requests.push_back(std::move(rec));
}

void FakeAirWatch::ListDevices(const httplib::Request& req, httplib::Response& res, Request& rec)
{
    // pagesize=0 becomes 1, so every page holds at least one device.
    const size_t pageSize = std::max<size_t>(1, ParamSize(req, "pagesize", defaultPageSize));
    const size_t page = ParamSize(req, "page", 0);
    const std::string since = req.has_param("seensince") ? TimeKey(req.get_param_value("seensince")) : "";
    std::vector<const Device*> matching;
    for (const Device& d : m_devices) {
        const auto seen = d.find("LastSeen");
        // An unparsable seensince gives an empty key and turns the filter off. Devices without
        // LastSeen appear only when the filter is off.
        if (since.empty() || (seen != d.end() && TimeKey(seen->second) >= since))
            matching.push_back(&d);
    }
    // A page past the end still gets 200, with no <Devices> but with the full <Total>.
    if (matching.empty()) {
        res.status = 204;
        return;
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DeviceSearchResult>";
    for (size_t i = page * pageSize; i < matching.size() && i < (page + 1) * pageSize; ++i) {
        body += "<Devices>";
        for (const auto& [name, value] : *matching[i])
            body += "<" + name + ">" + CMarkup::EscapeAttribValue(value) + "</" + name + ">";
        body += "</Devices>";
        ++rec.devices;
    }
    body += "<Page>" + std::to_string(page) + "</Page><PageSize>" + std::to_string(pageSize) + "</PageSize><Total>" +
            std::to_string(matching.size()) + "</Total></DeviceSearchResult>";
    res.status = 200;
    res.set_content(body, "application/xml");
}

}  // namespace kestrin::test
