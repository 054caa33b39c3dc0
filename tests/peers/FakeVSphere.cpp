/*
 * Serves a fake vim25 SOAP endpoint through an HttpsPeer. The constructor registers one POST
 * handler on /sdk, which copies the HTTP request into a Request and passes it to Handle. Handle
 * parses the envelope and records the request. It then applies cookies, silence and scripted
 * faults, and finally dispatches on the operation name, all under m_lock. The test-facing setters
 * change the same lock-guarded state: sessions, per-session filters, fault queues, scripted
 * updates and an inventory stamped with change numbers. Inventory answers come from WaitForUpdates
 * and AnswerPiece, which write versions as "epoch.change" and keep the rest of a truncated answer
 * in m_pending under its version. Held requests wait on m_stallCv until SetSilent(false),
 * ReleaseStalls or Stop wakes them.
 */
#include "tests/peers/FakeVSphere.h"

#include "common/platform/Markup.h"
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kestrin::test {

namespace {

// The xsi prefix declared here is what the xsi:type attributes made by Str, Ref, Arr and Fault
// rely on; Reply and Fault always put their content between this head and kEnvelopeTail.
constexpr const char* kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n";
constexpr const char* kEnvelopeTail = "</soapenv:Body>\n</soapenv:Envelope>";

// Drops a namespace prefix at the first colon, so "soapenv:Body" gives "Body"; a name without a
// colon comes back whole.
std::string LocalName(const char* name)
{
    const char* colon = strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Matches by local name so any prefix the client chose works; when nothing matches it returns an
// empty node, and pugixml lookups on an empty node stay empty, so chained calls never fail.
pugi::xml_node FindChild(pugi::xml_node parent, const char* name)
{
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (LocalName(c.name()) == name)
            return c;
    }
    return {};
}

// faultType names both the detail element and its xsi:type; for example "InvalidLogin" gives
// <InvalidLoginFault xsi:type="InvalidLogin">. The text goes in as written.
std::string Fault(const std::string& faultType, const std::string& text)
{
    return std::string(kEnvelopeHead) + "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" + text +
           "</faultstring><detail><" + faultType + "Fault xmlns=\"urn:vim25\" xsi:type=\"" + faultType + "\"></" +
           faultType + "Fault></detail></soapenv:Fault>\n" + kEnvelopeTail;
}

}  // namespace

FakeVSphere::FakeVSphere(Kind kind) : FakeVSphere(kind, ServerCertFor({"127.0.0.1"})) {}

FakeVSphere::FakeVSphere(Kind kind, const PemPair& cert) : m_peer(cert)
{
    productName = kind == Kind::Esxi ? "VMware ESXi" : "VMware vCenter Server";
    // status starts at 200 and Handle changes it only for faults. The Set-Cookie headers are added
    // before the drop check, so a dropped reply still carries them.
    m_peer.Http().Post("/sdk", [this](const httplib::Request& req, httplib::Response& res) {
        Request request;
        request.body = req.body;
        request.cookie = req.get_header_value("Cookie");
        request.authorization = req.get_header_value("Authorization");
        request.soapAction = req.get_header_value("SOAPAction");
        for (const auto& [name, value] : req.headers)
            request.headers.emplace_back(name, value);
        int status = 200;
        std::string reply;
        bool drop = false;
        std::vector<std::string> setCookies;
        Handle(request, status, reply, drop, setCookies);
        for (const std::string& cookie : setCookies)
            res.set_header("Set-Cookie", cookie);
        if (drop) {
            // Headers go out, then the connection ends without a body.
            res.set_chunked_content_provider("text/xml", [](size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = status;
        res.set_content(reply, "text/xml; charset=utf-8");
    });
}

// strcasecmp makes "cookie" and "Cookie" count alike, and repeated headers each count.
size_t FakeVSphere::Request::HeaderCount(const std::string& name) const
{
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
        return strcasecmp(h.first.c_str(), name.c_str()) == 0;
    }));
}

FakeVSphere::~FakeVSphere() { Stop(); }

bool FakeVSphere::Start(const std::string& address, int port) { return m_peer.Start(address, port); }

// Releasing first wakes handlers held by silence or a Stall fault, so they finish instead of
// waiting out their 120-second limit.
void FakeVSphere::Stop()
{
    ReleaseStalls();
    m_peer.Stop();
}

// A second call for the same asked version replaces the first script.
void FakeVSphere::SetUpdates(const std::string& asked, const std::string& next, const std::string& objectSets)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_updates[asked] = {next, objectSets};
}

// Appends to the operation's queue rather than replacing it; the empty entries are used up by
// calls that get normal answers. For example, FailNext("Login", Fault::Drop, 2, 1) queues [none,
// Drop, Drop]: the next Login is answered and the two after it are dropped.
void FakeVSphere::FailNext(const std::string& op, Fault fault, int count, int after)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < after; ++i)
        m_faults[op].push_back(std::nullopt);
    for (int i = 0; i < count; ++i)
        m_faults[op].push_back(fault);
}

// Unlike Restart, this keeps the epoch and the pending pieces, so versions handed out earlier stay
// valid.
void FakeVSphere::DropSessions()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.clear();
    m_filters.clear();
}

// Raising the epoch makes every earlier version unknown: once the epoch is 2, "1.5" gets
// InvalidCollectorVersion. The inventory and the removal records stay.
void FakeVSphere::Restart()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.clear();
    m_filters.clear();
    m_pending.clear();
    ++m_epoch;
}

// The notify lets silent waiters re-check !m_silent and go on with their normal answers.
void FakeVSphere::SetSilent(bool silent)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_silent = silent;
    }
    m_stallCv.notify_all();
}

// Every put takes a new change number. An existing object keeps its type and created number, so a
// later diff reports it as "modify". A reference that was removed and is put again loses its
// removal record, so the diff reports "enter" and no "leave".
void FakeVSphere::PutObject(const std::string& type, const std::string& ref, const Props& props)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_inventoryMode = true;
    const uint64_t seq = ++m_changeSeq;
    for (InventoryObject& obj : m_inventory) {
        if (obj.ref == ref) {
            obj.props = props;
            obj.modified = seq;
            return;
        }
    }
    m_removed.erase(ref);
    m_inventory.push_back({type, ref, props, seq, seq});
}

// An unknown reference is ignored. The record keeps the object's created number so a diff can tell
// whether the client ever saw it.
void FakeVSphere::RemoveObject(const std::string& ref)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find_if(m_inventory.begin(), m_inventory.end(), [&](const InventoryObject& o) { return o.ref == ref; });
    if (it == m_inventory.end())
        return;
    m_removed[ref] = {it->type, it->created, ++m_changeSeq};
    m_inventory.erase(it);
}

// Each object takes its own change number. Inventory mode is switched on even when the inventory
// is already empty.
void FakeVSphere::ClearInventory()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_inventoryMode = true;
    for (const InventoryObject& obj : m_inventory)
        m_removed[obj.ref] = {obj.type, obj.created, ++m_changeSeq};
    m_inventory.clear();
}

// m_releaseStalls is never reset, so after this call (and so after Stop) every later Stall fault
// and update delay returns at once.
void FakeVSphere::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_releaseStalls = true;
    }
    m_stallCv.notify_all();
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<FakeVSphere::Request> FakeVSphere::Requests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::vector<std::string> FakeVSphere::Ops()
{
    std::vector<std::string> ops;
    for (const Request& r : Requests())
        ops.push_back(r.op);
    return ops;
}

void FakeVSphere::ClearRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
}

// Each (name, val) pair becomes an "assign" changeSet. The val is inserted as given, and kind,
// type, ref and name are not escaped.
std::string FakeVSphere::Object(const std::string& kind, const std::string& type, const std::string& ref,
                                const Props& changes)
{
    std::string out = "<objectSet><kind>" + kind + "</kind><obj type=\"" + type + "\">" + ref + "</obj>";
    for (const auto& [name, val] : changes)
        out += "<changeSet><name>" + name + "</name><op>assign</op>" + val + "</changeSet>";
    return out + "</objectSet>";
}

// The ip is written twice, as the nic's ipAddress and inside ipConfig with prefix length 24.
FakeVSphere::Props FakeVSphere::PoweredOnMachine(const std::string& name, const std::string& ip)
{
    return {{"name", Str(name)},
            {"parent", Ref("Folder", "group-v1")},
            {"runtime.powerState", Str("poweredOn")},
            {"runtime.host", Ref("HostSystem", "host-1")},
            {"resourcePool", Ref("ResourcePool", "resgroup-1")},
            {"guest.net", Arr("ArrayOfGuestNicInfo", "<GuestNicInfo xsi:type=\"GuestNicInfo\"><network>VM Network</network>"
                                                     "<ipAddress>" + ip + "</ipAddress><macAddress>00:50:56:aa:00:01"
                                                     "</macAddress><ipConfig><ipAddress><ipAddress>" + ip +
                                                         "</ipAddress><prefixLength>24</prefixLength></ipAddress>"
                                                         "</ipConfig></GuestNicInfo>")}};
}

// Only this helper escapes its argument; Ref and Arr insert theirs as written.
std::string FakeVSphere::Str(const std::string& text)
{
    return "<val xsi:type=\"xsd:string\">" + kestrin::CMarkup::EscapeAttribValue(text) + "</val>";
}

std::string FakeVSphere::Ref(const std::string& type, const std::string& value)
{
    return "<val type=\"" + type + "\" xsi:type=\"ManagedObjectReference\">" + value + "</val>";
}

std::string FakeVSphere::Arr(const std::string& arrayType, const std::string& elements)
{
    return "<val xsi:type=\"" + arrayType + "\">" + elements + "</val>";
}

// The response element is the operation name plus "Response" in urn:vim25; an empty returnval
// gives an empty response element.
std::string FakeVSphere::Reply(const std::string& op, const std::string& returnval)
{
    return std::string(kEnvelopeHead) + "<" + op + "Response xmlns=\"urn:vim25\">" + returnval + "</" + op +
           "Response>\n" + kEnvelopeTail;
}

// The lock is held by the caller. The limit is pageLimit, or maxObjects when that is smaller and
// nonzero, and never below 1. For example, with pageLimit 250, maxObjects 100, 260 objects, upTo
// 7, epoch 1 and m_pieceSeq 0: 100 objects go out, the version is "1.7.1", and the other 160 are
// kept under "1.7.1". The filter named in the reply is always "session[1]filter-1".
std::string FakeVSphere::AnswerPiece(std::vector<std::string> objects, uint64_t upTo, size_t maxObjects)
{
    const size_t limit = std::max<size_t>(1, std::min(pageLimit, maxObjects > 0 ? maxObjects : pageLimit));
    std::string version = std::to_string(m_epoch) + "." + std::to_string(upTo);
    std::string body;
    for (size_t i = 0; i < objects.size() && i < limit; ++i)
        body += objects[i];
    bool truncated = false;
    if (objects.size() > limit) {
        truncated = true;
        version += "." + std::to_string(++m_pieceSeq);
        objects.erase(objects.begin(), objects.begin() + static_cast<std::ptrdiff_t>(limit));
        m_pending[version] = {std::move(objects), upTo};
    }
    return "<returnval><version>" + version + "</version><filterSet><filter type=\"PropertyFilter\">session[1]filter-1"
           "</filter>" + body + "</filterSet>" + (truncated ? "<truncated>true</truncated>" : "") + "</returnval>";
}

// The empty version lists the whole inventory as enter updates, reported up to the current change
// number.
std::string FakeVSphere::WaitForUpdates(const std::string& version, size_t maxObjects, int& status)
{
    if (version.empty()) {
        std::vector<std::string> objects;
        for (const InventoryObject& obj : m_inventory)
            objects.push_back(Object("enter", obj.type, obj.ref, obj.props));
        // With nothing below it, the root folder is all there is to name.
        if (objects.empty())
            objects.push_back(Object("enter", "Folder", "group-d1", {{"name", Str("Datacenters")}}));
        return AnswerPiece(std::move(objects), m_changeSeq, maxObjects);
    }
    // A pending piece is answered once and then erased. Asking for "1.7.1" again falls through to
    // the parse below, whose "7.1" is not all digits, so it gets 500.
    auto pending = m_pending.find(version);
    if (pending != m_pending.end()) {
        Pending rest = std::move(pending->second);
        m_pending.erase(pending);
        return AnswerPiece(std::move(rest.objects), rest.upTo, maxObjects);
    }
    // Otherwise only a version this server gave since its last restart is known.
    const std::string epoch = std::to_string(m_epoch) + ".";
    // rfind at 0 is a prefix test. With epoch 2, "1.5" leaves the number empty and gets 500; so
    // does an empty remainder such as "2.".
    const std::string number = version.rfind(epoch, 0) == 0 ? version.substr(epoch.size()) : "";
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        status = 500;
        return {};
    }
    const uint64_t since = strtoull(number.c_str(), nullptr, 10);
    std::vector<std::string> objects;
    // Only objects changed after `since` are listed. An object created after `since` is new to the
    // client ("enter"); one created earlier is a "modify".
    for (const InventoryObject& obj : m_inventory) {
        if (obj.modified > since)
            objects.push_back(Object(obj.created > since ? "enter" : "modify", obj.type, obj.ref, obj.props));
    }
    // An object both created and removed after `since` was never seen by the client, so no leave
    // is sent for it.
    for (const auto& [ref, removed] : m_removed) {
        if (removed.removed > since && removed.created <= since)
            objects.push_back(Object("leave", removed.type, ref));
    }
    // With no changes the returnval is empty, and Handle sends an empty response element.
    if (objects.empty())
        return "";
    return AnswerPiece(std::move(objects), m_changeSeq, maxObjects);
}

void FakeVSphere::Handle(Request& request, int& status, std::string& reply, bool& drop,
                         std::vector<std::string>& setCookies)
{
    const std::string& body = request.body;
    pugi::xml_document doc;
    pugi::xml_node call;
    // An unparseable body, or one without Envelope and Body, leaves call empty, so op is "". That
    // request gets NotAuthenticated without a session and MethodFault with one.
    if (doc.load_string(body.c_str())) {
        for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
            if (LocalName(n.name()) != "Envelope")
                continue;
            for (pugi::xml_node b = n.first_child(); b; b = b.next_sibling()) {
                if (LocalName(b.name()) == "Body")
                    call = b.first_child();
            }
        }
    }
    request.op = call ? LocalName(call.name()) : "";
    auto child = [&](const char* name) { return FindChild(call, name); };

    // The cookies of every Cookie header, by name.
    std::map<std::string, std::string> cookies;
    // Every Cookie header is split on ';' and leading spaces are trimmed; a later cookie of the
    // same name wins, and pieces without '=' are skipped. "a=1; b=2" gives a=1 and b=2.
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), "Cookie") != 0)
            continue;
        size_t pos = 0;
        while (pos < value.size()) {
            size_t end = value.find(';', pos);
            std::string pair = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? value.size() : end + 1;
            pair.erase(0, pair.find_first_not_of(' '));
            const size_t eq = pair.find('=');
            if (eq != std::string::npos)
                cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }

    // The lock is held until Handle returns, except while the waits below release it, so requests
    // are handled one at a time.
    std::unique_lock<std::mutex> guard(m_lock);
    // The value includes the quotes Login put in, for example "\"session-1\"", and must match a
    // live session exactly.
    const std::string session = cookies.count("vmware_soap_session") != 0 ? cookies["vmware_soap_session"] : "";
    request.authenticated = !session.empty() &&
                            std::find(m_sessions.begin(), m_sessions.end(), session) != m_sessions.end();
    // The request is recorded before silence and faults apply, so dropped and failed requests
    // still appear in Requests and Ops.
    m_requests.push_back(request);
    // Only the cookie's name, the part before '=', is looked for; the cookie is sent only to
    // requests that do not carry it.
    if (!loadBalancerCookie.empty() && cookies.count(loadBalancerCookie.substr(0, loadBalancerCookie.find('='))) == 0)
        setCookies.push_back(loadBalancerCookie + "; Path=/");
    // The reply number counts the requests that reach here while extraCookies is set, starting
    // from 1.
    if (extraCookies) {
        for (std::string& cookie : extraCookies(++m_replySeq))
            setCookies.push_back(std::move(cookie));
    }
    // A request that is still silent after 120 seconds or after ReleaseStalls is dropped; if
    // silence ended, it is answered as usual.
    if (m_silent) {
        m_stallCv.wait_for(guard, std::chrono::seconds(120), [this] { return !m_silent || m_releaseStalls; });
        if (m_silent) {
            drop = true;
            return;
        }
    }

    // operator[] makes an empty queue for an operation that has none. One entry is used per call,
    // and an empty entry means a normal answer.
    std::vector<std::optional<Fault>>& faults = m_faults[request.op];
    const std::optional<Fault> next = faults.empty() ? std::nullopt : faults.front();
    if (!faults.empty())
        faults.erase(faults.begin());
    if (next) {
        Fault fault = *next;
        status = 500;
        switch (fault) {
        case Fault::NotAuthenticated:
            reply = ::kestrin::test::Fault("NotAuthenticated", "The session is not authenticated.");
            return;
        case Fault::RuntimeFault:
            reply = ::kestrin::test::Fault("RuntimeFault", "A general system error occurred.");
            return;
        case Fault::InvalidLogin:
            reply = ::kestrin::test::Fault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.");
            return;
        case Fault::Drop:
            drop = true;
            return;
        // A 200 reply whose XML is cut off inside returnval.
        case Fault::Malformed:
            status = 200;
            reply = std::string(kEnvelopeHead) + "<" + request.op + "Response xmlns=\"urn:vim25\"><returnval><";
            return;
        // Dropped whether the release came or the 120 seconds ran out.
        case Fault::Stall:
            m_stallCv.wait_for(guard, std::chrono::seconds(120), [this] { return m_releaseStalls; });
            drop = true;
            return;
        }
    }

    // apiType is chosen from productName at each call, so changing productName after construction
    // changes it.
    if (request.op == "RetrieveServiceContent") {
        reply = Reply(request.op,
                      "<returnval><rootFolder type=\"Folder\">group-d1</rootFolder>"
                      "<propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
                      "<viewManager type=\"ViewManager\">ViewManager</viewManager>"
                      "<about><name>" + productName + "</name><fullName>" + productName + " " + productVersion +
                          "</fullName><vendor>VMware, Inc.</vendor><version>" + productVersion +
                          "</version><build>1</build><apiType>" +
                          (productName.find("ESXi") != std::string::npos ? "HostAgent" : "VirtualCenter") +
                          "</apiType></about>"
                          "<sessionManager type=\"SessionManager\">SessionManager</sessionManager></returnval>");
        return;
    }
    // Login and RetrieveServiceContent work without a session. The session id is quoted in the
    // cookie and unquoted in the key.
    if (request.op == "Login") {
        if (child("userName").text().as_string() != user || child("password").text().as_string() != password) {
            status = 500;
            reply = ::kestrin::test::Fault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.");
            return;
        }
        std::string id = "\"session-" + std::to_string(++m_sessionSeq) + "\"";
        m_sessions.push_back(id);
        reply = Reply(request.op, "<returnval><key>" + id.substr(1, id.size() - 2) + "</key><userName>" + user +
                                      "</userName></returnval>");
        setCookies.push_back("vmware_soap_session=" + id + "; Path=/; HttpOnly; Secure;");
        return;
    }
    if (!request.authenticated) {
        status = 500;
        reply = ::kestrin::test::Fault("NotAuthenticated", "The session is not authenticated.");
        return;
    }
    if (request.op == "CreateContainerView") {
        reply = Reply(request.op, "<returnval type=\"ContainerView\">session[1]view-1</returnval>");
    } else if (request.op == "CreateFilter") {
        // The session goes in without its quotes, as in "session[session-1]filter-3". The counter
        // is shared by all sessions.
        const std::string id = "session[" + session.substr(1, session.size() - 2) + "]filter-" + std::to_string(++m_filterSeq);
        m_filters[session][id] = false;
        reply = Reply(request.op, "<returnval type=\"PropertyFilter\">" + id + "</returnval>");
    } else if (request.op == "DestroyPropertyFilter") {
        // Only a filter of this session can be destroyed; an unknown id gets
        // ManagedObjectNotFound.
        if (m_filters[session].erase(child("_this").text().as_string()) == 0) {
            status = 500;
            reply = ::kestrin::test::Fault("ManagedObjectNotFound", "The object has already been deleted or has not been completely created");
            return;
        }
        reply = Reply(request.op, "");
    } else if (request.op == "WaitForUpdatesEx") {
        const std::string version = child("version").text().as_string();
        // A missing maxObjectUpdates reads as 0, which leaves only pageLimit as the limit.
        const size_t maxObjects = FindChild(child("options"), "maxObjectUpdates").text().as_ullong();
        // wait_for releases the lock during the delay, so other requests proceed; ReleaseStalls
        // ends the delay early.
        if (updatesDelayMs != 0)
            m_stallCv.wait_for(guard, std::chrono::milliseconds(updatesDelayMs), [this] { return m_releaseStalls; });
        auto it = m_updates.find(version);
        // Only filters that have not yet answered the empty version with an update set send the
        // inventory; they have answered it once one goes out.
        bool firstAnswer = false;
        // firstAnswer stays false when the session has no filters, so such a session only ever
        // gets the version-only reply for the empty version.
        for (const auto& [id, answered] : m_filters[session])
            firstAnswer = firstAnswer || !answered;
        // Filters are marked only when the empty version is about to get content, from a script or
        // the inventory.
        if (version.empty() && firstAnswer && (it != m_updates.end() || m_inventoryMode)) {
            for (auto& [id, answered] : m_filters[session])
                answered = true;
        }
        // Ignores the version asked. Each reply holds pageLimit new objects with a new "endless.N"
        // version, always truncated.
        if (endlessPieceObjectBytes != 0) {
            std::string objects;
            for (size_t i = 0; i < pageLimit; ++i)
                objects += Object("enter", "Folder", "group-x" + std::to_string(++m_pieceSeq),
                                  {{"name", Str(std::string(endlessPieceObjectBytes, 'x'))}});
            reply = Reply(request.op, "<returnval><version>endless." + std::to_string(m_pieceSeq) +
                                          "</version><filterSet><filter type=\"PropertyFilter\">f</filter>" + objects +
                                          "</filterSet><truncated>true</truncated></returnval>");
        } else if (version.empty() && !firstAnswer) {
            const std::string next = it != m_updates.end() ? it->second.first
                                                           : std::to_string(m_epoch) + "." + std::to_string(m_changeSeq);
            reply = Reply(request.op, "<returnval><version>" + next + "</version></returnval>");
        } else if (it != m_updates.end()) {
            reply = Reply(request.op, "<returnval><version>" + it->second.first +
                                          "</version><filterSet><filter type=\"PropertyFilter\">session[1]filter-1"
                                          "</filter>" + it->second.second + "</filterSet></returnval>");
        } else if (m_inventoryMode) {
            std::string returnval = WaitForUpdates(version, maxObjects, status);
            reply = status == 200 ? Reply(request.op, returnval)
                                  : ::kestrin::test::Fault("InvalidCollectorVersion", "The collector version is not valid.");
        } else {
            reply = Reply(request.op, "");
        }
    } else if (request.op == "Logout") {
        m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
        m_filters.erase(session);
        reply = Reply(request.op, "");
    } else {
        status = 500;
        reply = ::kestrin::test::Fault("MethodFault", "Unknown operation.");
    }
}

}  // namespace kestrin::test
