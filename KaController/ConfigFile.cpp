// The configuration file as the console reads it at start and writes it on Save and Commit.
//
// The file is written whole from the pages, in a fixed section order: the general, access-control
// and syslog-profile sections of the Setup page, the server, include/exclude and custom-format
// sections of the Discovery page, the VM sources (also with none), the server certificate (when
// one is uploaded) and the MDM section (when an MDM vendor is set). UTF-8, CR LF line ends.
#include "KaController/ConfigFile.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaCertificatesDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "common/config/SharedNames.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kRootElement[] = "kestrin-agent-config";
constexpr char kBackupSuffix[] = ".bak";
constexpr uint32_t kFacilityWin32 = 0x80070000u;
constexpr int ERROR_CANCELLED = 1223;

// A Windows error number in the form the console's messages show ("%x": 80070005).
uint32_t HresultFromWin32(uint32_t err)
{
    return err == 0 ? 0 : (kFacilityWin32 | (err & 0xFFFF));
}

std::string FormatHex(const char* format, uint32_t code)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), format, code);
    return buf;
}

}  // namespace

int GetConfigFilePath(std::string& out)
{
    std::string dir;
    const int rc = kestrin::GetInstallDir(dir);
    if (rc == -1)
        return 1;
    if (rc != 0)
        return 2;
    out = kestrin::PathJoin(dir, kConfigFileName);
    return 0;
}

std::string ConfigBackupPath(const std::string& path)
{
    return path + kBackupSuffix;
}

ConfigReadResult ReadConfigDocument(const std::string& path, kestrin::CMarkup& xml, std::string& why)
{
    why.clear();
    kestrin::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        const int err = errno;
        // No file that could be created: there is nothing to lose, and Save reports why it
        // cannot write one. A file that is there but cannot be opened is another matter.
        if (struct stat st; stat(path.c_str(), &st) != 0)
            return CONFIG_NO_DOCUMENT;
        why = kestrin::FormatErrorMessage(kestrin::WinErrorFromErrno(err));
        return CONFIG_UNREADABLE;
    }
    std::string text;
    if (kestrin::ReadWholeFile(path, text) != 0) {
        why = kestrin::FormatErrorMessage(kestrin::GetLastError());
        return CONFIG_UNREADABLE;
    }
    if (text.empty())
        return CONFIG_NO_DOCUMENT;
    if (!xml.SetDoc(text) || !xml.FindElem(kRootElement)) {
        why = "It is not a configuration document.";
        return CONFIG_UNREADABLE;
    }
    return CONFIG_DOCUMENT;
}

std::string CKaControllerDlg::BuildConfigText()
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    out.append("<").append(kRootElement).append(">\r\n");
    m_pSetupDlg->WriteSettings(out);
    m_pDiscoveryDlg->WriteSettings(out);
    m_pVMDlg->WriteSettings(out);
    if (const kestrin::CConfigServerCert* cert = m_pCertDlg->Cert())
        cert->ToXml(out);
    kestrin::CConfigMdmSetup& mdm = m_pMdmSetupDlg->m_setup;
    if (!mdm.m_strVendor.empty()) {
        out += "<mdm-agent-config>\r\n";
        m_pMdmDlg->WriteConfig(out);
        mdm.ToXml(out);
        out += "</mdm-agent-config>\r\n";
    }
    out.append("</").append(kRootElement).append(">\r\n");
    return out;
}

int CKaControllerDlg::SaveConfigFile()
{
    std::string path;
    if (int rc = GetConfigFilePath(path); rc != 0) {
        SetStatusText(this, "Get config file failed with error %d!", rc);
        return rc;
    }

    // An invalid gateway port stops the save, as every other invalid value does: a file
    // without it would move the MDM service to its default port behind the console's back.
    if (!m_pMdmSetupDlg->m_setup.m_strVendor.empty() && !m_pMdmDlg->CheckPort())
        return kestrin::ERROR_INVALID_DATA;

    // A file the console could not read at start is replaced only when the person agrees, and
    // a copy of it is kept.
    if (m_bConfigUnreadable) {
        const std::string backup = ConfigBackupPath(path);
        if (ConsoleMessageBox(this,
                              "The configuration file " + path +
                                  " could not be read when the console started.\r\nSaving "
                                  "replaces it with the settings shown; the old file is kept as " +
                                  backup + ".\r\nDo you want to replace it?",
                              IConsoleUi::OK_CANCEL) != IConsoleUi::ANSWER_OK)
            return ERROR_CANCELLED;
        // The old file is copied; one that cannot even be read is kept by moving it aside
        // (a file that is gone by now leaves nothing to keep).
        std::string old;
        bool kept = false;
        if (kestrin::ReadWholeFile(path, old) == 0)
            kept = kestrin::ReplaceFile(backup, old.data(), old.size(), 0600) == 0;
        else
            kept = kestrin::MoveFile(path, backup) == 0 || kestrin::GetLastError() == kestrin::ERROR_FILE_NOT_FOUND;
        if (!kept) {
            const uint32_t code = HresultFromWin32(kestrin::GetLastError());
            ConsoleMessageBox(this, FormatHex("Copy config file failed with error %x!", code));
            return static_cast<int>(code);
        }
    }

    const std::string text = BuildConfigText();
    // The file keeps its mode; a new one may be read by everyone (passwords in it are protected).
    unsigned mode = 0644;
    if (struct stat st; stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    // Written to a temporary file, flushed and renamed over the old one, so a failed save
    // leaves the old file whole.
    if (kestrin::ReplaceFile(path, text.data(), text.size(), mode) != 0) {
        const uint32_t err = kestrin::GetLastError();
        const uint32_t code = HresultFromWin32(err);
        if (err == kestrin::ERROR_ACCESS_DENIED)
            ConsoleMessageBox(this,
                              "Access denied when creating config file. Program needs to be run "
                              "under administrator account",
                              IConsoleUi::OK_ONLY, QCoreApplication::applicationName().toStdString());
        else
            ConsoleMessageBox(this, FormatHex("Create config file failed with error %x!", code));
        return static_cast<int>(code);
    }
    m_bConfigUnreadable = false;
    return 0;
}
