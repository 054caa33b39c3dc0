// Takes a picture of the console's main dialog as an X server shows it: starts the dialog on the
// display in $DISPLAY, selects the page given (a page index, default 1), optionally opens one of
// the page's dialogs over it, waits until the windows are drawn and writes the whole screen to
// the PNG file given.
//   KaController_screenshot out.png [page [dialog]]
// Dialogs: "setup-edit:<tab>" (the setup editor on tab 0 to 7), "acl" (an access-control
// entry), "profile-regex" and "profile-field" (a syslog parse profile of either type),
// "server:<row>" (the server dialog on a server of the Discovery page), "filter" (a syslog
// server's filter), "net" (a network of the include/exclude list), "vm" (a VM source). The
// live pages can be filled with sample data instead: "table:<n>" (n mappings on the Monitoring
// page), "status" (devices and servers on the status page), "sources" (the VM sources'
// statuses), "log" (lines on the Logs page),
// "mdm" (gateways and an MDM server on the MDM Integration page), "devices" (the Mobile Devices
// page). MDM dialogs: "upload" (a server certificate), "mdm-edit" (the MDM settings editor),
// "device-state" (a device's state).
// scripts/console-screenshot.sh runs it under Xvfb.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/MdmDeviceInfo.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/MdmSetupEditDlg.h"
#include "KaController/Pages/UploadCertDlg.h"
#include "common/config/ConfigServerCert.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "KaController/Pages/ServerAddDlg.h"
#include "KaController/Pages/SetupAclDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "KaController/Pages/SyslogProfileDlg.h"
#include "common/platform/ServiceManager.h"

#include <QApplication>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// What the opened dialog works on; lives until the program ends.
struct DialogState {
    std::unique_ptr<kestrin::CConfigACL> acl;
    std::unique_ptr<kestrin::CConfigSyslogProfile> profile;
    std::unique_ptr<CKaSetupEditDlg> editor;
    std::unique_ptr<kestrin::CConfigServer> server;
    std::unique_ptr<CServerAddDlg> serverDlg;
    std::unique_ptr<kestrin::CConfigSyslogParseProfile> filter;
    std::unique_ptr<kestrin::CConfigIncExcNet> net;
    std::unique_ptr<kestrin::CConfigVMSource> source;
    std::unique_ptr<kestrin::CConfigServerCert> cert;
    CMdmDeviceInfo device;
};

// Fills a live page with sample data; false when `spec` names no sample.
bool FillLivePage(CKaControllerDlg& dlg, const std::string& spec)
{
    if (spec.rfind("table:", 0) == 0) {
        const int n = std::atoi(spec.c_str() + 6);
        for (int first = 0; first < n; first += 31) {
            std::string body = "<ip_users><add_list>";
            for (int i = first; i < n && i < first + 31; ++i)
                body += "<entry><ip>10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                        "." + std::to_string(i & 255) + "</ip><user>CORP\\user" + std::to_string(i) +
                        "</user></entry>";
            body += "</add_list></ip_users>";
            dlg.MonitorPage()->OnUserIpMsg(QByteArray::fromStdString(body));
        }
        return true;
    }
    if (spec == "status") {
        CKaStatusDlg* page = dlg.StatusPage();
        page->OnAgentStateMsg(4);
        page->OnDeviceStatusMsg("10.20.1.1 : 41822", "Connected");
        page->OnDeviceStatusMsg("10.20.1.2 : 52110", "Connected");
        // Named as the agent names its monitored servers: the first's long name is cut to its
        // column, and the second's status, one of the agent's long real texts, to the room left
        // at the default size.
        page->OnServerStatusMsg("dc-primary-site-a.emea.subsidiary.corp.example.com(10.20.0.10)", "Connected");
        page->OnServerStatusMsg("mail1.corp.example.com(10.20.0.20)", "Session Error (The RPC server is unavailable.)");
        page->OnServerStatusMsg("edir1(10.20.0.30)", "Connecting (Can't contact LDAP server)");
        page->OnServerStatusMsg("10.20.0.40 : 514", "Connected");
        page->OnServerStatusMsg("127.0.0.1 : 40112", "Connected (XML API)");
        return true;
    }
    if (spec == "sources") {
        CKaVMMonitorDlg* page = dlg.VMPage();
        const char* statuses[] = {"Connected", "Disconnected"};
        for (size_t i = 0; i < page->m_sourceList.size(); ++i)
            page->OnSourceStatusMsg(Qs(page->m_sourceList[i]->m_strName), statuses[i % 2]);
        return true;
    }
    if (spec == "log") {
        QByteArray lines;
        for (int i = 0; i < 40; ++i)
            lines += "12/14/26 17:" + QByteArray::number(10 + i / 10) + ":0" + QByteArray::number(i % 10) +
                     ":120 [ Info " + QByteArray::number(200 + i) + "]: Mapping 10.30.0." + QByteArray::number(i) +
                     " to corp\\user" + QByteArray::number(i) + " added.\r\n";
        lines += "12/14/26 17:14:00:001 [Error  512]: Connection to 10.20.0.30 failed.\r\n";
        dlg.LogPage()->OnDebugLogMsg(lines);
        return true;
    }
    if (spec == "mdm") {
        CKaMdmDlg* page = dlg.MdmPage();
        page->OnMdmStateMsg(4);
        page->OnMdmServerStatusMsg("airwatch.corp.example.com", "Connected");
        page->OnGatewayStatusMsg("10.40.1.1 : 51022", "Connected");
        page->OnGatewayStatusMsg("10.40.1.2 : 49310", "Connected");
        return true;
    }
    if (spec == "devices") {
        const char* types[] = {"Apple", "Android", "WindowsPhone"};
        std::string body = "<devices><add_list>";
        for (int i = 0; i < 24; ++i)
            body += "<entry><udid>" + std::to_string(0x5A3F1000 + i * 7919) + "C0FFEE" + std::to_string(i) +
                    "</udid><user>corp\\user" + std::to_string(i) + "</user><name>Device " + std::to_string(i) +
                    "</name><type>" + types[i % 3] + "</type></entry>";
        dlg.DevicesPage()->OnDevicesMsg(QByteArray::fromStdString(body + "</add_list></devices>"));
        return true;
    }
    return false;
}

QDialog* OpenDialog(CKaControllerDlg& dlg, const std::string& spec, DialogState& state)
{
    CKaSetupDlg* setup = dlg.SetupPage();
    if (spec.rfind("setup-edit:", 0) == 0) {
        // The Credentials tab shows only where the credential agent service is installed; the
        // picture's temporary install folder gets a record of it.
        kestrin::ServiceConfig credential;
        credential.imagePath = "/usr/bin/true";
        credential.displayName = "Kestrin Credential Agent";
        kestrin::CreateService("KestrinCredentialService", credential);
        auto* editor = new CKaSetupEditDlg(setup, &dlg, &dlg);
        editor->Tabs()->setCurrentIndex(std::atoi(spec.c_str() + 11));
        return editor;
    }
    if (spec == "acl") {
        state.acl.reset(kestrin::CConfigACL::CreateInstance());
        if (!setup->m_aclList.empty())
            state.acl->CopyFrom(*setup->m_aclList.front());
        return new CSetupACLAddDlg(state.acl.get(), &dlg);
    }
    if (spec == "profile-regex" || spec == "profile-field") {
        const bool field = spec == "profile-field";
        state.editor = std::make_unique<CKaSetupEditDlg>(setup, &dlg, nullptr);
        state.profile.reset(kestrin::CConfigSyslogProfile::CreateInstance());
        for (const auto& p : setup->m_profileList)
            if ((p->m_bFieldProfile == 1) == field) {
                *state.profile = *p;
                break;
            }
        state.profile->m_bFieldProfile = field ? 1 : 0;
        return new CEditSyslogProfileAddDlg(state.editor->SyslogTab(), 0, state.profile.get(), &dlg);
    }
    CKaDiscoveryDlg* discovery = dlg.DiscoveryPage();
    if (spec.rfind("server:", 0) == 0 || spec == "filter") {
        const size_t row = spec == "filter" ? 0 : static_cast<size_t>(std::atoi(spec.c_str() + 7));
        state.server.reset(kestrin::CConfigServer::CreateInstance());
        size_t at = row;
        if (spec == "filter")  // the first syslog server
            for (at = 0; at < discovery->m_serverList.size(); ++at)
                if (discovery->m_serverList[at]->m_nType == kestrin::SERVER_TYPE_SYSLOG)
                    break;
        if (at < discovery->m_serverList.size())
            state.server->CopyFrom(*discovery->m_serverList[at]);
        if (spec != "filter")
            return new CServerAddDlg(discovery, state.server.get(), static_cast<int>(at), setup, &dlg);
        state.serverDlg = std::make_unique<CServerAddDlg>(discovery, state.server.get(), static_cast<int>(at),
                                                          setup, nullptr);
        state.filter = std::make_unique<kestrin::CConfigSyslogParseProfile>();
        if (!state.serverDlg->Filters().empty())
            *state.filter = state.serverDlg->Filters().front();
        return new CServerSyslogParseProfileAddDlg(state.serverDlg.get(), 0, state.filter.get(), &dlg);
    }
    if (spec == "net") {
        state.net.reset(kestrin::CConfigIncExcNet::CreateInstance());
        if (!discovery->m_incExcList.empty())
            state.net->CopyFrom(*discovery->m_incExcList.front());
        return new CNetAddDlg(state.net.get(), &dlg);
    }
    if (spec == "vm") {
        state.source.reset(kestrin::CConfigVMSource::CreateInstance());
        if (!dlg.VMPage()->m_sourceList.empty())
            state.source->CopyFrom(*dlg.VMPage()->m_sourceList.back());
        return new CSetupVMSourceDlg(state.source.get(), &dlg);
    }
    if (spec == "upload") {
        state.cert.reset(kestrin::CConfigServerCert::CreateInstance());
        return new CUploadCertDlg(*state.cert, &dlg);
    }
    if (spec == "mdm-edit")
        return new CKaMdmSetupEditDlg(dlg.MdmSetupPage()->m_setup, &dlg);
    if (spec == "device-state") {
        state.device.m_strMdmData =
            "<Device>\r\n<Udid>5A3F1000C0FFEE0</Udid>\r\n<SerialNumber>F2LX81QPHG7F</SerialNumber>\r\n"
            "<Platform>Apple</Platform>\r\n<Model>iPad Pro</Model>\r\n<OperatingSystem>17.2</OperatingSystem>"
            "\r\n<EnrollmentStatus>Enrolled</EnrollmentStatus>\r\n</Device>";
        state.device.m_strHip =
            "<hip-report>\r\n<md5-sum>3b1c0e0f6f1a4a52a1d1c2f8e36f0b55</md5-sum>\r\n<user-name>corp\\user0</user-name>"
            "\r\n<host-id>5A3F1000C0FFEE0</host-id>\r\n<generate-time>12/14/2026 17:10:00</generate-time>"
            "\r\n<categories>\r\n<entry name=\"host-info\">\r\n<os>Apple iOS 17.2</os>\r\n</entry>\r\n"
            "</categories>\r\n</hip-report>";
        return new CKaMdmDeviceStateDlg(state.device, &dlg);
    }
    std::fprintf(stderr, "unknown dialog %s\n", spec.c_str());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s out.png [page [dialog]]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KaController"));
    // No links: no service runs for the picture, and the status line would only tell that.
    CKaControllerDlg dlg(nullptr, false);
    dlg.OnInitDialog();
    const int page = argc > 2 ? std::atoi(argv[2]) : 1;
    for (QTreeWidgetItemIterator it(dlg.Tree()); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toInt() == page)
            dlg.Tree()->setCurrentItem(*it);
    dlg.move(20, 20);
    dlg.show();
    DialogState state;
    if (argc > 3 && !FillLivePage(dlg, argv[3])) {
        QDialog* dialog = OpenDialog(dlg, argv[3], state);
        if (!dialog)
            return 2;
        dialog->move(140, 90);
        dialog->show();
    }
    int rc = 1;
    // A moment for the X server to map and draw the windows.
    QTimer::singleShot(1500, &app, [&] {
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        rc = shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
