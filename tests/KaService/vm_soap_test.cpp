// The vSphere session against a fake vSphere server: the connect sequence and its failures,
// update requests, certificates, time-outs and what the log shows.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigVMSource.h"
#include "common/config/PasswordProtect.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/VmSourceFixture.h"
#include "tests/config/support/PlacedReader.h"
#include "tests/peers/FakeVSphere.h"
#include "tests/peers/FreePort.h"
#include "tests/peers/TestCerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using kestrin::test::FakeVSphere;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using kestrin::test::CertSha256Hex;

// Fixture for the session tests. The base fixture's directory gets a trust folder holding the
// shared test CA. One vCenter-kind server is built per test, and each test starts it itself.
class VmSoapTest : public VmSourceFixture {
protected:
    // The CA must be in system/trust before any source connects. The certificate tests expect a
    // server signed by it to be accepted and a self-signed one refused.
    void SetUp() override
    {
        VmSourceFixture::SetUp();
        std::filesystem::create_directories(dir.Path() + "system/trust");
        dir.Write("system/trust/ca.pem", kestrin::test::TestCerts::Shared().ca.cert);
    }
    // A source of the given type (1 ESXi, 2 vCenter) for a server on this machine.
    qrv_vm_info_source* Source(int type, int port, const std::string& name = "vc",
                               const std::string& fingerprint = "", const std::string& password = "secret")
    {
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = type;
        cfg.m_strName = name;
        cfg.m_strAddress = "127.0.0.1";
        cfg.m_strPort = std::to_string(port);
        cfg.m_strUserName = "root";
        cfg.m_strPassword = password;
        cfg.m_strCertFingerprint = fingerprint;
        // Parsing appends the source to the list for its type. A non-zero result makes the helper
        // return null.
        if (qrv_vm_info_parse_source_cfg(vms, &cfg) != 0)
            return nullptr;
        // Sources are kept in one list per type: index 0 for ESXi (type 1) and index 1 for vCenter
        // (type 2), so type 2 maps to 1 and any other type to 0. The new source is the last entry
        // of its list.
        const uint32_t index = type == 2 ? 1 : 0;
        qrv_vm_info_source* source = vms->Source(index, vms->SourceCount(index) - 1);
        // Ten seconds for connect and reply bound each test that meets a stalled or absent server.
        // AStalledReplyEndsWithTheTimeOut lowers the reply bound further, to 2.
        source->m_conn->m_ioTimeout = 10;
        source->m_conn->m_connectTimeout = 10;
        return source;
    }
    // Ends every source's session, so that servers a test made stop without waiting for
    // their idle keep-alive connections.
    void DisconnectAll()
    {
        // Walks both type lists. Only connected sources are finished, so a source whose connect
        // failed gets no Logout.
        for (uint32_t type = 0; type < 2; ++type) {
            for (uint32_t i = 0; i < vms->SourceCount(type); ++i) {
                qrv_vm_info_source* source = vms->Source(type, i);
                if (source->m_conn->m_connected)
                    qrv_vm_info_source_fini_conn(source);
            }
        }
    }
    // Not started in SetUp, so a test can set load-balancer or extra cookies before the server
    // listens, or start a server of another kind or certificate in its place.
    FakeVSphere vc{FakeVSphere::Kind::VCenter};
};

// Port 443 is left out of the URL and any other port is appended. An IPv6 literal is bracketed,
// with the port after the bracket. The port is taken modulo 65536, so 65536 + 443 = 65979 reduces
// to 443 and no port appears.
TEST(VmSoapEndpoint, UrlByPortAndAddressFamily)
{
    EXPECT_EQ("https://vc.example.com/sdk", qrv_vmware_conn_endpoint("vc.example.com", 443));
    EXPECT_EQ("https://10.0.0.5:8443/sdk", qrv_vmware_conn_endpoint("10.0.0.5", 8443));
    EXPECT_EQ("https://[fd00::5]/sdk", qrv_vmware_conn_endpoint("fd00::5", 443));
    EXPECT_EQ("https://[fd00::5]:8443/sdk", qrv_vmware_conn_endpoint("fd00::5", 8443));
    // Compared as a 16-bit number.
    EXPECT_EQ("https://h/sdk", qrv_vmware_conn_endpoint("h", 65536 + 443));
}

// A connect takes four calls in this order: service content, login, a container view, and a
// property filter on that view. A second connect on a live session returns -1, and finishing logs
// out.
TEST_F(VmSoapTest, ConnectSequence)
{
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));
    EXPECT_EQ(1u, src->m_conn->m_connected);
    EXPECT_STREQ("VMware vCenter Server 7.0.3", src->m_version);
    EXPECT_THAT(vc.Ops(), ElementsAre("RetrieveServiceContent", "Login", "CreateContainerView", "CreateFilter"));
    std::vector<FakeVSphere::Request> requests = vc.Requests();
    // Every request, the first one included, must carry the vim25 SOAP action and name its managed
    // object in _this. The session travels only in the cookie.
    for (const FakeVSphere::Request& r : requests) {
        EXPECT_EQ("", r.authorization) << r.op;  // never HTTP Basic
        EXPECT_THAT(r.soapAction, HasSubstr("urn:vim25/5.0"));
        EXPECT_THAT(r.body, HasSubstr("<vw1:_this"));
    }
    // The first call addresses the ServiceInstance, the one object that can be named before the
    // service content arrives.
    EXPECT_THAT(requests[0].body, HasSubstr("type=\"ServiceInstance\">ServiceInstance</vw1:_this>"));
    EXPECT_THAT(requests[1].body, HasSubstr("<vw1:userName>root</vw1:userName>"));
    EXPECT_THAT(requests[1].body, HasSubstr("<vw1:password>secret</vw1:password>"));
    EXPECT_THAT(requests[1].body, HasSubstr("<vw1:locale>en_US</vw1:locale>"));
    // The session cookie goes with every call after the login.
    EXPECT_TRUE(requests[2].authenticated);
    EXPECT_TRUE(requests[3].authenticated);
    // The view must list datacenters, hosts and resource pools in this order and recurse. The
    // filter built on it then reaches the whole inventory below the root.
    const std::string& view = requests[2].body;
    EXPECT_THAT(view, HasSubstr("<vw1:type>Datacenter</vw1:type><vw1:type>HostSystem</vw1:type><vw1:type>ResourcePool</vw1:type>"));
    EXPECT_THAT(view, HasSubstr("<vw1:recursive>true</vw1:recursive>"));
    // The filter starts at the view's reference, which the test server names session[1]view-1, and
    // traverses it with the traversalContainerView spec. It asks for guest.net among its paths,
    // turns partial updates off and does not ask for missing objects to be reported.
    const std::string& filter = requests[3].body;
    EXPECT_THAT(filter, HasSubstr("<vw1:pathSet>guest.net</vw1:pathSet>"));
    EXPECT_THAT(filter, HasSubstr(">session[1]view-1</vw1:obj>"));
    EXPECT_THAT(filter, HasSubstr("TraversalSpec"));
    EXPECT_THAT(filter, HasSubstr("<vw1:name>traversalContainerView</vw1:name>"));
    EXPECT_THAT(filter, HasSubstr("<vw1:partialUpdates>false</vw1:partialUpdates>"));
    EXPECT_THAT(filter, Not(HasSubstr("reportMissingObjectsInResults")));

    // Connected once is enough.
    EXPECT_EQ(-1, qrv_vmware_conn_connect(src));
    // Finishing returns 0, sends Logout as the last call and clears the connected flag.
    EXPECT_EQ(0, qrv_vm_info_source_fini_conn(src));
    EXPECT_EQ("Logout", vc.Ops().back());
    EXPECT_EQ(0u, src->m_conn->m_connected);
}

// Each row fails one connect step once. calls counts the requests up to and including the failing
// one, so a Login failure means 2 requests and a CreateFilter failure 4. No row may lead to a
// Logout, not even a failure after a successful Login.
TEST_F(VmSoapTest, EachFailingStepSetsItsStatus)
{
    ASSERT_TRUE(vc.Start());
    struct Case {
        const char* op;
        FakeVSphere::Fault fault;
        const char* status;
        size_t calls;  // requests sent
    } cases[] = {
        {"RetrieveServiceContent", FakeVSphere::Fault::RuntimeFault, "failed to get service content", 1},
        {"RetrieveServiceContent", FakeVSphere::Fault::Malformed, "failed to get service content", 1},
        {"RetrieveServiceContent", FakeVSphere::Fault::Drop, "failed to get service content", 1},
        {"Login", FakeVSphere::Fault::InvalidLogin, "failed to create login session", 2},
        {"CreateContainerView", FakeVSphere::Fault::RuntimeFault, "failed to create container view", 3},
        {"CreateFilter", FakeVSphere::Fault::NotAuthenticated, "failed to create filter", 4},
    };
    for (const Case& c : cases) {
        // ClearRequests empties the server's record, so the counts and ops are per row. The fault
        // hits only the next call of that op, so the retry at the end of the row succeeds.
        vc.ClearRequests();
        vc.FailNext(c.op, c.fault);
        // Naming the source after the op gives each row its own source, so one row's status cannot
        // carry into the next.
        qrv_vm_info_source* src = Source(2, vc.Port(), std::string("src-") + c.op);
        EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src)) << c.op;
        EXPECT_STREQ(c.status, src->m_status) << c.op;
        EXPECT_EQ(0u, src->m_conn->m_connected);
        EXPECT_EQ(c.calls, vc.Requests().size()) << c.op;
        EXPECT_THAT(vc.Ops(), Not(::testing::Contains("Logout"))) << c.op;
        // The next attempt starts over and succeeds.
        EXPECT_EQ(0, qrv_vm_info_source_init_conn(src)) << c.op;
        // The successful retry is finished here so that its session does not stay open into the
        // next row.
        qrv_vm_info_source_fini_conn(src);
    }
}

// A server whose reported kind differs from the configured type is refused after the first call,
// in either direction. The log line quotes both kinds.
TEST_F(VmSoapTest, ServerKindMustMatchTheConfiguration)
{
    FakeVSphere esx(FakeVSphere::Kind::Esxi);
    ASSERT_TRUE(esx.Start());
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* esxAsVc = Source(2, esx.Port(), "esx-as-vc");
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(esxAsVc));
    EXPECT_STREQ("source type does not match configuration", esxAsVc->m_status);
    qrv_vm_info_source* vcAsEsx = Source(1, vc.Port(), "vc-as-esx");
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(vcAsEsx));
    EXPECT_STREQ("source type does not match configuration", vcAsEsx->m_status);
    // Each server saw only RetrieveServiceContent: the kind check runs before Login, so no
    // credentials reach a server of the wrong kind.
    EXPECT_THAT(esx.Ops(), ElementsAre("RetrieveServiceContent"));
    EXPECT_THAT(vc.Ops(), ElementsAre("RetrieveServiceContent"));
    EXPECT_THAT(dir.Log(), HasSubstr("Type of vm-info-source vc-as-esx is 'VMware vCenter Server' while configured as 'VMware ESXi'"));
    // The same ESXi server connects once the type is right, which shows the refusal came from the
    // type alone.
    qrv_vm_info_source* esxOk = Source(1, esx.Port(), "esx");
    EXPECT_EQ(0, qrv_vm_info_source_init_conn(esxOk));
    DisconnectAll();
}

// The first request sends an empty version to ask for everything, with maxWaitSeconds 0 so that it
// returns at once, and at most 500 objects a reply. The returned version is stored and sent with
// the next request.
TEST_F(VmSoapTest, UpdatesFollowTheVersion)
{
    ASSERT_TRUE(vc.Start());
    const std::string guestNet =
        "<GuestNicInfo xsi:type=\"GuestNicInfo\"><network>VM Network</network><ipAddress>10.2.0.1</ipAddress>"
        "<macAddress>00:50:56:aa:00:01</macAddress><ipConfig><ipAddress><ipAddress>10.2.0.1</ipAddress>"
        "<prefixLength>24</prefixLength></ipAddress></ipConfig></GuestNicInfo>";
    const std::string version1(600, 'v');  // kept whole, however long
    // Three objects: a machine whose name holds XML-special characters, a datacenter, and a folder
    // with an unknown kind. The folder stays in the set with kind -1 rather than being dropped.
    vc.SetUpdates("", version1,
                  FakeVSphere::Object("enter", "VirtualMachine", "vm-1",
                                      {{"name", FakeVSphere::Str("a<b & \"c\"")},
                                       {"runtime.host", FakeVSphere::Ref("HostSystem", "host-1")},
                                       {"guest.net", FakeVSphere::Arr("ArrayOfGuestNicInfo", guestNet)}}) +
                      FakeVSphere::Object("enter", "Datacenter", "dc-1", {{"name", FakeVSphere::Str("DC")}}) +
                      FakeVSphere::Object("bogus", "Folder", "group-v1"));
    // The second scripted set follows version1 and leads to "2", with vm-1 leaving. It is only
    // returned once the agent sends back the 600-character version intact.
    vc.SetUpdates(version1, "2", FakeVSphere::Object("leave", "VirtualMachine", "vm-1"));
    qrv_vm_info_source* src = Source(2, vc.Port());
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));

    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    std::vector<FakeVSphere::Request> requests = vc.Requests();
    EXPECT_THAT(requests.back().body, ::testing::ContainsRegex("<vw1:version>\\s*</vw1:version>|<vw1:version/>"));
    EXPECT_THAT(requests.back().body, HasSubstr("<vw1:maxWaitSeconds>0</vw1:maxWaitSeconds>"));
    EXPECT_THAT(requests.back().body, HasSubstr("<vw1:maxObjectUpdates>500</vw1:maxObjectUpdates>"));
    ASSERT_NE(nullptr, src->m_conn->m_lastUpdate);
    EXPECT_EQ(version1, src->m_conn->m_version);
    // m_lastUpdate holds the set from the latest call. A call that brings no news leaves it null,
    // as checked further down.
    const qrv_vm_update_set& set = *src->m_conn->m_lastUpdate;
    ASSERT_EQ(3u, set.m_objects.size());
    const qrv_vm_object_update& vm = set.m_objects[0];
    EXPECT_EQ(QRV_VM_UPDATE_ENTER, vm.m_kind);
    EXPECT_EQ("VirtualMachine", vm.m_type);
    EXPECT_EQ("vm-1", vm.m_ref);
    // vm-1 carries three changes, in the order the server sent them: name, runtime.host and
    // guest.net.
    ASSERT_EQ(3u, vm.m_changes.size());
    // Values are the raw text inside "val": escapes stay, arrays are their elements.
    EXPECT_EQ("a&lt;b &amp; &quot;c&quot;", vm.m_changes[0].m_val);
    EXPECT_EQ("host-1", vm.m_changes[1].m_val);
    EXPECT_EQ(guestNet, vm.m_changes[2].m_val);
    EXPECT_EQ(-1, set.m_objects[2].m_kind);
    // The set applies to the tree.
    EXPECT_EQ(0, qrv_vmware_mo_parse_updates(src, &set));
    EXPECT_NE(nullptr, qrv_vmware_mo_find(src, "vm-1"));

    // The second call sends the stored long version and moves to "2". The leave it carries is not
    // applied to the tree here.
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    EXPECT_THAT(vc.Requests().back().body, HasSubstr("<vw1:version>" + version1 + "</vw1:version>"));
    EXPECT_EQ("2", src->m_conn->m_version);

    // No news: the version stays and there is no set.
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    EXPECT_EQ(nullptr, src->m_conn->m_lastUpdate);
    EXPECT_EQ("2", src->m_conn->m_version);

    // A fault keeps the session and the version.
    vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::RuntimeFault);
    EXPECT_EQ(-1, qrv_vm_info_source_get_updates(src));
    EXPECT_STREQ("failed to get updates", src->m_status);
    EXPECT_EQ("2", src->m_conn->m_version);
    EXPECT_EQ(1u, src->m_conn->m_connected);
    // After the fault, the next call is sent with version 2 again, so it resumes where the last
    // good set ended instead of asking for everything.
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    EXPECT_THAT(vc.Requests().back().body, HasSubstr("<vw1:version>2</vw1:version>"));
}

// Two sources of different kinds connect and fetch on their own threads at the same time. Each
// must end with its own server's version, so neither may pick up the other's reply.
TEST_F(VmSoapTest, TwoSourcesConnectAtOnce)
{
    FakeVSphere esx(FakeVSphere::Kind::Esxi);
    ASSERT_TRUE(esx.Start());
    ASSERT_TRUE(vc.Start());
    vc.SetUpdates("", "1", FakeVSphere::Object("enter", "Folder", "group-v1", {{"name", FakeVSphere::Str("vm")}}));
    esx.SetUpdates("", "1", FakeVSphere::Object("enter", "Folder", "ha-folder-vm", {{"name", FakeVSphere::Str("vm")}}));
    qrv_vm_info_source* a = Source(2, vc.Port(), "a");
    qrv_vm_info_source* b = Source(1, esx.Port(), "b");
    int rcA = -1, rcB = -1;
    // || stops at the first non-zero result, so the fetch is skipped when the connect fails. rcA
    // becomes 0 only if both calls return 0, and 1 otherwise.
    std::thread ta([&] { rcA = qrv_vm_info_source_init_conn(a) || qrv_vm_info_source_get_updates(a); });
    std::thread tb([&] { rcB = qrv_vm_info_source_init_conn(b) || qrv_vm_info_source_get_updates(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(0, rcA);
    EXPECT_EQ(0, rcB);
    EXPECT_EQ("1", a->m_conn->m_version);
    EXPECT_EQ("1", b->m_conn->m_version);
    DisconnectAll();
}

// Certificates are checked before any request is sent. One neither signed by the trust folder's CA
// nor pinned is refused, as is a CA-signed one for another address, and the status names the
// reason.
TEST_F(VmSoapTest, ServerCertificatesAreChecked)
{
    // Not from a CA of the trust folder.
    FakeVSphere selfSigned(FakeVSphere::Kind::VCenter, kestrin::test::ServerCertFor({"127.0.0.1"}, true));
    ASSERT_TRUE(selfSigned.Start());
    qrv_vm_info_source* untrusted = Source(2, selfSigned.Port(), "untrusted");
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(untrusted));
    // The administrator sees that the certificate was refused, and why.
    EXPECT_STREQ("server certificate refused: untrusted", untrusted->m_status);
    EXPECT_THAT(dir.Log(), HasSubstr("server certificate of vm-info-source untrusted (127.0.0.1 port " +
                                     std::to_string(selfSigned.Port()) + ") refused: untrusted"));
    EXPECT_TRUE(selfSigned.Requests().empty());  // nothing was sent to it

    // From the CA, for another host.
    FakeVSphere wrongHost(FakeVSphere::Kind::VCenter, kestrin::test::ServerCertFor({"127.0.0.2"}));
    ASSERT_TRUE(wrongHost.Start());
    qrv_vm_info_source* other = Source(2, wrongHost.Port(), "other");
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(other));
    EXPECT_STREQ("server certificate refused: name mismatch", other->m_status);
    // As with the self-signed server, no request reached this one: the name check happens before
    // anything is sent.
    EXPECT_TRUE(wrongHost.Requests().empty());

    // A self-signed host whose fingerprint is pinned for the source.
    kestrin::test::PemPair pinnedCert = kestrin::test::ServerCertFor({"127.0.0.1"}, true);
    FakeVSphere pinnedServer(FakeVSphere::Kind::VCenter, pinnedCert);
    ASSERT_TRUE(pinnedServer.Start());
    // A pinned fingerprint, the hex SHA-256 of the certificate, lets a self-signed server in
    // without the CA.
    qrv_vm_info_source* pinned = Source(2, pinnedServer.Port(), "pinned", CertSha256Hex(pinnedCert.cert));
    EXPECT_EQ(0, qrv_vm_info_source_init_conn(pinned));
    // The pin is compared with the certificate the server presents. A pin of the shared test
    // server certificate does not match this self-signed one, and the status says so.
    qrv_vm_info_source* wrongPin = Source(2, pinnedServer.Port(), "wrong-pin", CertSha256Hex(kestrin::test::TestCerts::Shared().server.cert));
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(wrongPin));
    EXPECT_STREQ("server certificate refused: pin mismatch", wrongPin->m_status);
    // A server that is not there is no certificate matter.
    const kestrin::test::FreePort unused;
    qrv_vm_info_source* nobody = Source(2, unused.port, "nobody");
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(nobody));
    EXPECT_STREQ("failed to get service content", nobody->m_status);
    // Of the five sources here only the pinned one connected, and this closes it so that its
    // server can stop.
    DisconnectAll();
}

// A source whose port the file leaves empty dials 443, the port a new source is written with, and
// a connect that fails names the host and the port it tried.
TEST_F(VmSoapTest, AnEmptyPortDials443)
{
    const std::string address = "127.0.0.84";  // its own loopback address: no other server on 443 is met
    kestrin::CConfigVMSource cfg;
    // The entry goes through the XML configuration reader with an empty port attribute, so the
    // empty case takes the same path as a configuration file.
    kestrin::CMarkup xml = PlacedOn("<vmsource-entry name=\"vc-443\" type=\"VMware-vCenter\" address=\"" + address +
                                    "\" port=\"\" username=\"root\" password=\"secret\"/>");
    cfg.FromXml(xml, 0);
    ASSERT_EQ(0, qrv_vm_info_parse_source_cfg(vms, &cfg));
    qrv_vm_info_source* src = vms->Source(1, vms->SourceCount(1) - 1);
    src->m_conn->m_connectTimeout = 10;
    src->m_conn->m_ioTimeout = 10;

    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));  // nothing listens there yet
    // The failure line names the port it tried, 443, although the file gave none.
    EXPECT_THAT(dir.Log(), HasSubstr("failed to connect to vm-info-source vc-443 (127.0.0.84 port 443): failed to get "
                                     "service content\n\r\n"));
    FakeVSphere server(FakeVSphere::Kind::VCenter, kestrin::test::ServerCertFor({address}));
    // The server listens only after the first failure, so the same source, with nothing
    // reconfigured, now reaches it.
    ASSERT_TRUE(server.Start(address, 443)) << "port 443 cannot be bound: the test runs as root, as CI does";
    EXPECT_EQ(0, qrv_vm_info_source_init_conn(src));
    // Port 443 is left out of the endpoint URL, as in UrlByPortAndAddressFamily.
    EXPECT_EQ("https://127.0.0.84/sdk", src->m_conn->m_endpoint);
    EXPECT_STREQ("VMware vCenter Server 7.0.3", src->m_version);
    DisconnectAll();
}

// Six requests: four to connect and two update calls. The first carries no cookie, since none has
// been set yet. From the second on, a single Cookie header holds the load balancer's cookie, and
// from the third, after Login, the session cookie as well.
TEST_F(VmSoapTest, OneCookieHeaderCarriesTheSessionAndTheLoadBalancer)
{
    // A load balancer in front of the server sets its own cookie on the first reply.
    vc.loadBalancerCookie = "lb-route=node7";
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    const std::vector<FakeVSphere::Request> requests = vc.Requests();
    ASSERT_EQ(6u, requests.size());
    EXPECT_EQ(0u, requests[0].HeaderCount("Cookie"));
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(1u, requests[i].HeaderCount("Cookie")) << requests[i].op;
        EXPECT_THAT(requests[i].cookie, HasSubstr("lb-route=node7")) << requests[i].op;
        if (i >= 2) {
            EXPECT_THAT(requests[i].cookie, HasSubstr("vmware_soap_session=")) << requests[i].op;
            EXPECT_TRUE(requests[i].authenticated) << requests[i].op;
        }
    }
    EXPECT_EQ(0, qrv_vm_info_source_fini_conn(src));
}

// The cookie jar keeps a bounded number of bounded cookies, keyed by name and path; a cookie
// set to expire deletes only itself.
TEST_F(VmSoapTest, TheCookieJarIsBoundedAndKeyedByNameAndPath)
{
    vc.loadBalancerCookie = "lb-route=node7";
    // Called with the reply's number. Reply N gets cN_0 to cN_49, so the names never repeat
    // between replies and the jar only grows.
    vc.extraCookies = [](uint32_t reply) {
        std::vector<std::string> out;
        // 50 new cookies on every reply.
        for (int i = 0; i < 50; ++i)
            out.push_back("c" + std::to_string(reply) + "_" + std::to_string(i) + "=v; Path=/");
        // An expired session cookie of another path, and one over the size bound.
        out.push_back("vmware_soap_session=; Max-Age=0; Path=/other");
        // Neither expired session cookie may take the place of the live one: each request still
        // carries the value session-1 and never forged.
        out.push_back("vmware_soap_session=\"forged\"; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/sdk");
        // 5000 bytes is over the jar's bound for one cookie, so this cookie is never sent.
        out.push_back("big=" + std::string(5000, 'b') + "; Path=/");
        return out;
    };
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, qrv_vm_info_source_get_updates(src)) << src->m_status;
    const std::vector<FakeVSphere::Request> requests = vc.Requests();
    // Seven requests: four to connect and three update calls. The checks start at the third
    // request, the first one after Login.
    ASSERT_EQ(7u, requests.size());
    for (size_t i = 2; i < requests.size(); ++i) {
        const std::string& cookie = requests[i].cookie;
        EXPECT_TRUE(requests[i].authenticated) << requests[i].op;
        EXPECT_EQ(1u, requests[i].HeaderCount("Cookie"));
        // Pairs in the header are separated by semicolons, so the number of semicolons plus one is
        // the number of cookies sent.
        EXPECT_LE(std::count(cookie.begin(), cookie.end(), ';') + 1, 50) << requests[i].op;
        EXPECT_THAT(cookie, Not(HasSubstr("big=")));
        EXPECT_THAT(cookie, Not(HasSubstr("forged")));
        EXPECT_THAT(cookie, HasSubstr("vmware_soap_session=\"session-1\""));
    }
    // Going over the jar's limit is logged, and the calls still succeed.
    EXPECT_THAT(dir.Log(), HasSubstr("sets more than 50 cookies"));
    EXPECT_EQ(0, qrv_vm_info_source_fini_conn(src));
}

// A Max-Age=0 cookie with the load balancer's name and path removes the stored one. The next
// request must go without it, while the session cookie stays.
TEST_F(VmSoapTest, AnExpiredCookieIsDeleted)
{
    vc.loadBalancerCookie = "lb-route=node7";
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));
    // The load balancer withdraws its cookie on the next reply only.
    vc.extraCookies = [](uint32_t) { return std::vector<std::string>{"lb-route=gone; Max-Age=0; Path=/"}; };
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    // Clearing both stops the server from setting lb-route again, so only the deletion can explain
    // its absence from the last request.
    vc.extraCookies = nullptr;
    vc.loadBalancerCookie.clear();
    ASSERT_EQ(0, qrv_vm_info_source_get_updates(src));
    const FakeVSphere::Request last = vc.Requests().back();
    EXPECT_TRUE(last.authenticated);
    EXPECT_THAT(last.cookie, Not(HasSubstr("lb-route")));
    EXPECT_EQ(0, qrv_vm_info_source_fini_conn(src));
}

// A 9000-byte Set-Cookie on the very first reply exceeds the reply header bound. The connect fails
// at its first step, and the status adds the reason to that step's usual text.
TEST_F(VmSoapTest, AnOverlongHeaderIsNamedInTheStatus)
{
    vc.extraCookies = [](uint32_t) { return std::vector<std::string>{"huge=" + std::string(9000, 'h')}; };
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));
    EXPECT_STREQ("failed to get service content: reply header too long", src->m_status);
}

// A login refused with a password that the configuration held as a protected form says so at
// Warn; one held in the clear does not.
TEST_F(VmSoapTest, ARefusedPasswordReadAsAProtectedFormIsNamed)
{
    ASSERT_TRUE(vc.Start());
    std::string protectedText = "not-the-password";
    // EncryptPassword returns 0 and rewrites the string in place into the protected form that the
    // configuration reader recognises.
    ASSERT_EQ(0, kestrin::EncryptPassword(protectedText));
    for (const std::string& password : {std::string("clear-but-wrong"), protectedText}) {
        SCOPED_TRACE(password);
        kestrin::CConfigVMSource cfg;
        // The name carries the password's length so the two sources differ; the clear password
        // gives vc-15.
        kestrin::CMarkup xml = PlacedOn("<vmsource-entry name=\"vc-" + std::to_string(password.size()) +
                                        "\" type=\"VMware-vCenter\" address=\"127.0.0.1\" port=\"" +
                                        std::to_string(vc.Port()) + "\" username=\"root\" password=\"" + password +
                                        "\"/>");
        cfg.FromXml(xml, 0);
        ASSERT_EQ(0, qrv_vm_info_parse_source_cfg(vms, &cfg));
        qrv_vm_info_source* src = vms->Source(1, vms->SourceCount(1) - 1);
        EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));
        EXPECT_STREQ("failed to create login session", src->m_status);
        const bool named = dir.Log().find("The password for the vm-info-source " + std::string(src->m_name) +
                                          " was refused; it was read from the configuration as a protected form") !=
                           std::string::npos;
        // The Warn line appears only for the password read as a protected form, never for the
        // clear one.
        EXPECT_EQ(password == protectedText, named);
    }
    EXPECT_THAT(dir.Log(), Not(HasSubstr("not-the-password")));
}

// Both lines reach the log whole for a source named with the 255 characters the console allows
// (two-byte ones here), the name cut short in them.
TEST_F(VmSoapTest, TheRefusedPasswordLinesArriveWholeForTheLongestName)
{
    // 255 two-byte characters make a 510-byte name. Each log line cuts it and marks the cut with
    // three dots, yet keeps its own ending and line break.
    ASSERT_TRUE(vc.Start());
    std::string protectedText = "not-the-password";
    ASSERT_EQ(0, kestrin::EncryptPassword(protectedText));
    std::string name;
    for (int i = 0; i < 255; ++i)
        name += "\xC3\xA9";  // é
    kestrin::CConfigVMSource cfg;
    kestrin::CMarkup xml = PlacedOn("<vmsource-entry name=\"" + name + "\" type=\"VMware-vCenter\" address=\"127.0.0.1\" "
                                    "port=\"" + std::to_string(vc.Port()) + "\" username=\"root\" password=\"" +
                                    protectedText + "\"/>");
    cfg.FromXml(xml, 0);
    ASSERT_EQ(0, qrv_vm_info_parse_source_cfg(vms, &cfg));
    qrv_vm_info_source* src = vms->Source(1, vms->SourceCount(1) - 1);
    // The stored name keeps all 510 bytes; only the log lines shorten it.
    ASSERT_EQ(name, src->m_name);
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));
    const std::string log = dir.Log();
    // The pattern matches only whole two-byte sequences before the dots, so the cut must not split
    // a character.
    EXPECT_THAT(log, testing::ContainsRegex("The password for the vm-info-source (\xC3\xA9)+\\.\\.\\. was refused; it "
                                            "was read from the configuration as a protected form\r\n"));
    EXPECT_THAT(log, testing::ContainsRegex("If the password for the vm-info-source (\xC3\xA9)+\\.\\.\\. was entered in "
                                            "the clear, enter it again in the console\r\n"));
    // The connection's own failure line keeps its address and reason too.
    EXPECT_THAT(log, testing::ContainsRegex("failed to connect to vm-info-source (\xC3\xA9)+\\.\\.\\. \\(127\\.0\\.0\\.1 port " +
                                            std::to_string(vc.Port()) + "\\): failed to create login session\n\r\n"));
}

// A user name or password whose text SOAP cannot carry (bytes that are not UTF-8, a character
// XML does not allow) is never sent: no Login reaches the server, an Error names the source, the
// field and the byte, counted from 1, never the text, and a password read as a protected form
// draws no advice to enter it again. Text that XML carries (DEL, TAB, C1 controls) is sent.
TEST_F(VmSoapTest, AUserNameOrPasswordSoapCannotCarryIsNotSent)
{
    ASSERT_TRUE(vc.Start());
    std::string protectedText = "Right-pass1";
    ASSERT_EQ(0, kestrin::EncryptPassword(protectedText));
    // Bytes are counted from 1 in the raw text. "Passw\xC3" has five ASCII bytes and then a lead
    // byte with nothing after it, so byte 6. In the U+FFFE row the disallowed character starts at
    // byte 5, after "root".
    const struct {
        const char* what;
        const char* field;  // "user name" or "password": the one whose text the row sets
        std::string text;
        const char* error;  // the Error's ending, or none when the Login is sent
    } cases[] = {
        {"Latin-1", "password", "P\xE4sswort", "its byte 2 is not UTF-8"},
        {"cut short", "password", "Passw\xC3", "its byte 6 is not UTF-8"},
        {"a C0 control", "password", "pa\x01ss", "its byte 3 is a character XML does not allow"},
        {"DEL", "password", "de\x7Fl", nullptr},
        {"UTF-8", "password", "P\xC3\xA4sswort", nullptr},
        {"Latin-1", "user name", "j\xF6rg", "its byte 2 is not UTF-8"},
        {"a C0 control", "user name", "ro\x1Bot", "its byte 3 is a character XML does not allow"},
        {"U+FFFE", "user name", "root\xEF\xBF\xBE", "its byte 5 is a character XML does not allow"},
        {"TAB", "user name", "ro\tot", nullptr},
        {"a C1 control", "user name", "ro\xC2\x85ot", nullptr},
        {"UTF-8", "user name", "j\xC3\xB6rg", nullptr},
    };
    // Numbers the source names, so each row adds a new source to the vCenter list.
    int n = 0;
    for (const auto& c : cases) {
        // user decides which field gets the row's text. The other field gets a valid value: root,
        // or the protected password.
        const bool user = std::string(c.field) == "user name";
        SCOPED_TRACE(std::string(c.field) + ": " + c.what);
        const std::string name = "vc-text-" + std::to_string(++n);
        // The server's record is not cleared between rows, so only requests after this count
        // belong to the current row.
        const size_t before = vc.Requests().size();
        // The source as the agent reads it; a row about the user name has its password as a
        // protected form, which a refused Login would name.
        kestrin::CConfigVMSource cfg;
        // The row's text goes in through an escaped XML attribute, so it takes the same reading
        // path as a configuration file.
        kestrin::CMarkup xml = PlacedOn("<vmsource-entry name=\"" + name + "\" type=\"VMware-vCenter\" "
                                        "address=\"127.0.0.1\" port=\"" + std::to_string(vc.Port()) + "\" username=\"" +
                                        qrv_xml_escape_str(user ? c.text : "root") + "\" password=\"" +
                                        qrv_xml_escape_str(user ? protectedText : c.text) + "\"/>");
        cfg.FromXml(xml, 0);
        ASSERT_EQ(0, qrv_vm_info_parse_source_cfg(vms, &cfg));
        qrv_vm_info_source* src = vms->Source(1, vms->SourceCount(1) - 1);
        src->m_conn->m_ioTimeout = 10;
        // Every row fails. Rows with an error never send Login, and the others send a Login the
        // server refuses, since neither their user names nor their passwords are the ones it
        // accepts.
        EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));
        EXPECT_STREQ("failed to create login session", src->m_status);
        const std::vector<FakeVSphere::Request> requests = vc.Requests();
        const bool loginSent = std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                           [](const FakeVSphere::Request& r) { return r.op == "Login"; });
        EXPECT_EQ(loginSent, c.error == nullptr);
        const std::string line = std::string("The ") + c.field + " of vm-info-source " + name +
                                 " is not sent in a SOAP Login: ";
        const std::string advice = "The password for the vm-info-source " + name + " was refused";
        if (c.error != nullptr) {
            EXPECT_THAT(dir.Log(), HasSubstr(line + c.error + "\r\n"));
            EXPECT_THAT(dir.Log(), Not(HasSubstr(advice)));
        } else {
            EXPECT_THAT(dir.Log(), Not(HasSubstr(line)));
            // For a sent Login, the advice appears only on user-name rows, whose password is the
            // protected form; password rows hold their text in the clear.
            EXPECT_EQ(user, dir.Log().find(advice) != std::string::npos) << "a refused Login names it";
        }
        // Neither the Error nor any other line may quote the refused text itself.
        EXPECT_THAT(dir.Log(), Not(HasSubstr(c.text)));
    }
}

// With a two-second reply bound, a WaitForUpdatesEx the server never answers fails with the usual
// status instead of hanging.
TEST_F(VmSoapTest, AStalledReplyEndsWithTheTimeOut)
{
    ASSERT_TRUE(vc.Start());
    qrv_vm_info_source* src = Source(2, vc.Port());
    src->m_conn->m_ioTimeout = 2;
    ASSERT_EQ(0, qrv_vm_info_source_init_conn(src));
    vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::Stall);
    EXPECT_EQ(-1, qrv_vm_info_source_get_updates(src));
    EXPECT_STREQ("failed to get updates", src->m_status);
    // Releasing lets the held reply go, so the server is not left with a stalled call when the
    // test ends.
    vc.ReleaseStalls();
}

// At verbose level, a refused login and then a full connect, fetch and logout must leave no trace
// of the password in the log. Checking for "secret" also covers "other-secret", which contains it.
TEST_F(VmSoapTest, NoPasswordInTheLog)
{
    g_debugLevel = KA_LOG_LEVEL_VERBOSE;
    ASSERT_TRUE(vc.Start());
    vc.password = "other-secret";
    qrv_vm_info_source* src = Source(2, vc.Port());
    EXPECT_EQ(-1, qrv_vm_info_source_init_conn(src));
    vc.password = "secret";
    EXPECT_EQ(0, qrv_vm_info_source_init_conn(src));
    EXPECT_EQ(0, qrv_vm_info_source_get_updates(src));
    EXPECT_EQ(0, qrv_vm_info_source_fini_conn(src));
    // The level is global, so it is set back for the tests after this one.
    g_debugLevel = KA_LOG_LEVEL_INFO;
    std::string log = dir.Log();
    EXPECT_THAT(log, HasSubstr("failed to create login session"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// The reply reader works on a whole HTTP reply given as text, with no connection.
TEST(VmSoapReply, RepliesReadOnTheirOwn)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
    const std::string env =
        "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<WaitForUpdatesExResponse xmlns=\"urn:vim25\">";
    const std::string tail = "</WaitForUpdatesExResponse></soapenv:Body></soapenv:Envelope>";
    std::unique_ptr<qrv_vm_update_set> set;
    EXPECT_EQ(0, qrv_vmware_read_updates_reply(head + env + tail, set));
    // A response without returnval means no news: the result is 0 and the set stays null rather
    // than empty.
    EXPECT_EQ(nullptr, set);
    EXPECT_EQ(0, qrv_vmware_read_updates_reply(
                     head + env + "<returnval><version>7</version><filterSet><objectSet><kind>modify</kind>"
                     "<obj type=\"HostSystem\">host-1</obj><changeSet><name>name</name><op>assign</op>"
                     "<val xsi:type=\"xsd:string\">esx</val></changeSet></objectSet></filterSet></returnval>" + tail,
                     set));
    ASSERT_NE(nullptr, set);
    // The version comes from returnval, and each val keeps its text as sent.
    EXPECT_EQ("7", set->m_version);
    ASSERT_EQ(1u, set->m_objects.size());
    EXPECT_EQ("esx", set->m_objects[0].m_changes.at(0).m_val);
    // A reply cut off inside returnval fails with -1.
    EXPECT_EQ(-1, qrv_vmware_read_updates_reply(head + env + "<returnval><version>", set));
}
