#include "tests/peers/FakeVSphere.h"

#include "common/platform/Markup.h"
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kestrin::test {

namespace {

constexpr const char* kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n";
constexpr const char* kEnvelopeTail = "</soapenv:Body>\n</soapenv:Envelope>";

std::string LocalName(const char* name)
{
    const char* colon = strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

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
    m_peer.Http().Post("/sdk", [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        std::string reply;
        bool drop = false;
        std::string setCookie;
        Handle(req.body, req.get_header_value("Cookie"), req.get_header_value("Authorization"),
               req.get_header_value("SOAPAction"), status, reply, drop, setCookie);
        if (!setCookie.empty())
            res.set_header("Set-Cookie", setCookie);
        if (drop) {
            // Headers go out, then the connection ends without a body.
            res.set_chunked_content_provider("text/xml", [](size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = status;
        res.set_content(reply, "text/xml; charset=utf-8");
    });
}

FakeVSphere::~FakeVSphere() { Stop(); }

bool FakeVSphere::Start(const std::string& address) { return m_peer.Start(address); }

void FakeVSphere::Stop()
{
    ReleaseStalls();
    m_peer.Stop();
}

void FakeVSphere::SetUpdates(const std::string& asked, const std::string& next, const std::string& objectSets)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_updates[asked] = {next, objectSets};
}

void FakeVSphere::FailNext(const std::string& op, Fault fault, int count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < count; ++i)
        m_faults[op].push_back(fault);
}

void FakeVSphere::DropSessions()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.clear();
}

void FakeVSphere::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_releaseStalls = true;
    }
    m_stallCv.notify_all();
}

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

std::string FakeVSphere::Object(const std::string& kind, const std::string& type, const std::string& ref,
                                const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::string out = "<objectSet><kind>" + kind + "</kind><obj type=\"" + type + "\">" + ref + "</obj>";
    for (const auto& [name, val] : changes)
        out += "<changeSet><name>" + name + "</name><op>assign</op>" + val + "</changeSet>";
    return out + "</objectSet>";
}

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

std::string FakeVSphere::Reply(const std::string& op, const std::string& returnval)
{
    return std::string(kEnvelopeHead) + "<" + op + "Response xmlns=\"urn:vim25\">" + returnval + "</" + op +
           "Response>\n" + kEnvelopeTail;
}

void FakeVSphere::Handle(const std::string& body, const std::string& cookie, const std::string& auth,
                         const std::string& action, int& status, std::string& reply, bool& drop,
                         std::string& setCookie)
{
    Request request;
    request.body = body;
    request.cookie = cookie;
    request.authorization = auth;
    request.soapAction = action;
    pugi::xml_document doc;
    pugi::xml_node call;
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
    auto child = [&](const char* name) -> pugi::xml_node {
        for (pugi::xml_node c = call.first_child(); c; c = c.next_sibling()) {
            if (LocalName(c.name()) == name)
                return c;
        }
        return {};
    };

    std::unique_lock<std::mutex> guard(m_lock);
    const std::string session = cookie.rfind("vmware_soap_session=", 0) == 0 ? cookie.substr(20) : "";
    request.authenticated = !session.empty() &&
                            std::find(m_sessions.begin(), m_sessions.end(), session) != m_sessions.end();
    m_requests.push_back(request);

    std::vector<Fault>& faults = m_faults[request.op];
    if (!faults.empty()) {
        Fault fault = faults.front();
        faults.erase(faults.begin());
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
        case Fault::Malformed:
            status = 200;
            reply = std::string(kEnvelopeHead) + "<" + request.op + "Response xmlns=\"urn:vim25\"><returnval><";
            return;
        case Fault::Stall:
            m_stallCv.wait_for(guard, std::chrono::seconds(120), [this] { return m_releaseStalls; });
            drop = true;
            return;
        }
    }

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
        setCookie = "vmware_soap_session=" + id + "; Path=/; HttpOnly; Secure;";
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
        reply = Reply(request.op, "<returnval type=\"PropertyFilter\">session[1]filter-1</returnval>");
    } else if (request.op == "WaitForUpdatesEx") {
        auto it = m_updates.find(child("version").text().as_string());
        if (it == m_updates.end()) {
            reply = Reply(request.op, "");
        } else {
            reply = Reply(request.op, "<returnval><version>" + it->second.first +
                                          "</version><filterSet><filter type=\"PropertyFilter\">session[1]filter-1"
                                          "</filter>" + it->second.second + "</filterSet></returnval>");
        }
    } else if (request.op == "Logout") {
        m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
        reply = Reply(request.op, "");
    } else {
        status = 500;
        reply = ::kestrin::test::Fault("MethodFault", "Unknown operation.");
    }
}

}  // namespace kestrin::test
