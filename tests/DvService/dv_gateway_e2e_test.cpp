// The DvService program end to end with a test gateway: the gateway messages answered from the
// device map the program loads at its start (config, keepalive, the whole device list in
// 31-entry messages, HIP reports), and a hostile "DevicesMap.txt".
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeGateway.h"
#include "tests/peers/FreePort.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>

using kestrin::test::FakeGateway;
using kestrin::test::FwMessage;
using kestrin::test::GwDeviceEntry;
using kestrin::test::ParseDeviceEntries;
using kestrin::test::TestCerts;

namespace {

class DvGatewayE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetDword("DebugLevel", KA_LOG_LEVEL_INFO), 0u);
    }
    void TearDown() override { StopService(); }

    // Starts the program on the install folder as it stands, with the gateway port free now.
    void StartService()
    {
        kestrin::test::FreePort port;
        m_port = port.port;
        std::string config = DvTestDir::SampleConfig();
        const std::string zero = "<mdm-listening-port>0</mdm-listening-port>";
        config.replace(config.find(zero), zero.size(),
                       "<mdm-listening-port>" + std::to_string(m_port) + "</mdm-listening-port>");
        m_pid = StartDvConsole(m_dir, config);
        ASSERT_GT(m_pid, 0) << m_dir.Log();
    }
    void StopService()
    {
        if (m_pid <= 0)
            return;
        EXPECT_EQ(InterruptDvService(m_pid), 0) << m_dir.Log();
        m_pid = -1;
    }
    std::unique_ptr<FakeGateway> Gateway()
    {
        auto gw = std::make_unique<FakeGateway>();
        if (!gw->Connect("127.0.0.1", m_port, &TestCerts::Shared().client, TestCerts::Shared().ca.cert, 0, 0,
                         "127.0.0.2"))
            return nullptr;
        return gw;
    }
    // A keepalive and its ack; *first is the first message that arrived after the keepalive
    // went out (the ack unless the service sent something else before it).
    static bool Ping(FakeGateway& gw, std::unique_ptr<FwMessage>* first = nullptr)
    {
        if (!gw.Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE))
            return false;
        auto msg = gw.Read();
        if (!msg)
            return false;
        const bool acked = msg->Cmd() == QRV_MDM_MSG_CMD_ACK;
        if (first != nullptr)
            *first = std::move(msg);
        return acked || gw.ReadUntil(QRV_MDM_MSG_CMD_ACK) != nullptr;
    }
    void WriteReport(const std::string& udid, const std::string& bytes)
    {
        mkdir(m_dir.File("hipreports").c_str(), 0700);
        mkdir(m_dir.File("hipreports/" + udid).c_str(), 0700);
        m_dir.Write("hipreports/" + udid + "/" + udid + ".hip", bytes);
    }
    // Reads reply devices messages until `count` entries arrived; the entries by udid.
    static std::map<std::string, GwDeviceEntry> ReadDeviceList(FakeGateway& gw, size_t count, size_t* messages,
                                                               size_t* largest)
    {
        std::map<std::string, GwDeviceEntry> seen;
        size_t received = 0;
        while (received < count) {
            auto msg = gw.ReadUntil(QRV_MDM_MSG_CMD_DEVICES, 60000);
            if (!msg)
                break;
            EXPECT_EQ(msg->Op(), static_cast<uint32_t>(QRV_MDM_MSG_OP_REPLY));
            const auto entries = ParseDeviceEntries(*msg);
            ++*messages;
            *largest = std::max(*largest, entries.size());
            for (const auto& e : entries) {
                EXPECT_TRUE(seen.emplace(e.udid, e).second) << "received twice: " << e.udid;
                ++received;
            }
        }
        return seen;
    }

    DvTestDir m_dir;
    int m_port = 0;
    int m_pid = -1;
};

const char kReport[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report>\n</hip-report>\n";

TEST_F(DvGatewayE2eTest, GatewayMessagesFromTheLoadedMap)
{
    constexpr int kDevices = 100000;
    std::string map;
    for (int i = 0; i < kDevices; ++i)
        map += "udid-" + std::to_string(i) + "|user" + std::to_string(i) + "|name " + std::to_string(i) +
               "|Apple|0123456789abcdef0123456789abcdef|" + (i == 2 ? "no" : "yes") + "|2026-12-14T10:00:00\r\n";
    // A stored id that cannot name a file (not loaded), one of the longest length, and a report
    // over the size limit.
    map += "../escape|u|n|t|d|yes|x\r\n";
    const std::string longId = "udid-" + std::string(123, 'L');
    map += longId + "|u|n|t|0123456789abcdef0123456789abcdef|yes|x\r\n";
    m_dir.Write("DevicesMap.txt", map);
    WriteReport("udid-1", std::string(kReport) + '\0');
    WriteReport("udid-2", kReport);
    WriteReport(longId, std::string(kReport) + '\0');
    WriteReport("udid-3", std::string(50001, 'x'));
    mkdir(m_dir.File("hipreports/escape").c_str(), 0700);
    m_dir.Write("hipreports/escape/escape.hip", kReport);
    StartService();
    auto gw = Gateway();
    ASSERT_NE(gw, nullptr);

    std::unique_ptr<FwMessage> first;
    ASSERT_TRUE(Ping(*gw, &first));
    EXPECT_EQ(first->Op(), static_cast<uint32_t>(QRV_MDM_MSG_OP_POST));

    // get config: four lines of text and a blank line, ending with a NUL that body_len counts.
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_CONFIG));
    auto config = gw->ReadUntil(QRV_MDM_MSG_CMD_CONFIG);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Op(), static_cast<uint32_t>(QRV_MDM_MSG_OP_REPLY));
    EXPECT_FALSE(config->IsXml());
    const std::string text = config->Body();
    EXPECT_EQ(text.rfind("OS: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nProduct Version: 11.1.1\nProtocol Version: 5\n\nIgnore Users:\n"), std::string::npos)
        << text;
    EXPECT_EQ(config->Raw()->body_len, text.size() + 1);

    // HIP reports: a managed device, an unmanaged one, and four left without an answer.
    for (const char* id : {"udid-unknown", "udid-3", "../escape", "udid-4"}) {
        ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_HIP_REPORT,
                             std::string("<mobile-id>") + id + "</mobile-id>"));
        ASSERT_TRUE(Ping(*gw, &first)) << id;
        EXPECT_EQ(first->Cmd(), static_cast<uint32_t>(QRV_MDM_MSG_CMD_ACK)) << id << " is not answered";
    }
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_HIP_REPORT, "<mobile-id>udid-1</mobile-id>"));
    auto report = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_REPORT);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->Op(), static_cast<uint32_t>(QRV_MDM_MSG_OP_POST));
    EXPECT_TRUE(report->IsXml());
    EXPECT_EQ(report->Body(), kReport);
    EXPECT_EQ(report->Param("mobile-id"), "udid-1");
    EXPECT_EQ(report->Param("cksum"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(report->Param("last-checkin-time"), "2026-12-14T10:00:00");
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_HIP_REPORT, "<mobile-id>udid-2</mobile-id>"));
    report = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_REPORT);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->Param("action"), "unenrolled");
    EXPECT_EQ(report->Param("cksum"), "");
    EXPECT_EQ(report->Body(), kReport);
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_HIP_REPORT, "<mobile-id>" + longId + "</mobile-id>"));
    report = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_REPORT);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->Param("mobile-id"), longId) << "the whole id";
    EXPECT_TRUE(gw->XmlProblems().empty()) << gw->XmlProblems().front();

    // get devices without a body is not answered; with one, every device arrives once, in
    // messages of at most 31 entries, while the gateway keeps talking.
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES));
    ASSERT_TRUE(Ping(*gw, &first));
    EXPECT_EQ(first->Cmd(), static_cast<uint32_t>(QRV_MDM_MSG_CMD_ACK));
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "all", false));
    size_t messages = 0;
    size_t largest = 0;
    const auto seen = ReadDeviceList(*gw, kDevices + 1, &messages, &largest);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kDevices + 1));
    EXPECT_EQ(messages, static_cast<size_t>((kDevices + 1 + 30) / 31));
    EXPECT_EQ(largest, 31u);
    const GwDeviceEntry& one = seen.at("udid-77");
    EXPECT_EQ(one.user, "user77");
    EXPECT_EQ(one.name, "name 77");
    EXPECT_EQ(one.type, "Apple");
    EXPECT_TRUE(Ping(*gw));
    EXPECT_TRUE(gw->XmlProblems().empty()) << gw->XmlProblems().front();
    StopService();
    EXPECT_TRUE(m_dir.Logged("Saved 100001 udid devices mappings in file"));
}

// Values with separators and line breaks, short lines and a UTF-16 file neither crash the
// service nor make devices of their own.
TEST_F(DvGatewayE2eTest, HostileDevicesMapLoadsSafely)
{
    const std::string hostile = "udid-a|user|name with | pipe|Apple|d|yes|x\r\n"
                                "udid-b|user|name\r\n"
                                "udid-phantom|u|n|t|d|yes|x|\r\n"
                                "udid-c|CORP\\x5Cuser|two\\x0Alines\\x7Cpipe|Apple|d|yes|x\r\n"
                                "\x01\x02|\xff|<&>|t|d|no|x\n"
                                "udid-e|\xff|<&>\x01|t|d|no|x\n"
                                "udid-d|u|n|t|d|no|x";
    m_dir.Write("DevicesMap.txt", hostile);
    StartService();
    auto gw = Gateway();
    ASSERT_NE(gw, nullptr);
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "all", false));
    size_t messages = 0;
    size_t largest = 0;
    const auto seen = ReadDeviceList(*gw, 3, &messages, &largest);
    ASSERT_EQ(seen.size(), 3u) << m_dir.Log();
    EXPECT_EQ(seen.at("udid-c").user, "CORP\\user");
    EXPECT_EQ(seen.at("udid-c").name, "two\nlines|pipe");
    EXPECT_TRUE(seen.count("udid-d"));
    // Values text XML cannot carry are listed with U+FFFD in their place; an unusable id is not
    // loaded at all.
    EXPECT_EQ(seen.at("udid-e").user, "\xEF\xBF\xBD");
    EXPECT_EQ(seen.at("udid-e").name, "<&>\xEF\xBF\xBD");
    EXPECT_TRUE(Ping(*gw)) << "nothing more than the three devices";
    EXPECT_TRUE(gw->XmlProblems().empty()) << gw->XmlProblems().front();
    EXPECT_TRUE(m_dir.Logged("holds an unusable udid, skipped")) << m_dir.Log();
    EXPECT_FALSE(m_dir.Logged("left out of the device list"));
    StopService();

    // A file saved as UTF-16 loads nothing; the service runs and saves its map over it.
    m_dir.Write("DevicesMap.txt", std::string("\xFF\xFEu\0d\0i\0d\0", 10));
    StartService();
    EXPECT_TRUE(m_dir.Logged("Unsupported file format for"));
    StopService();
    EXPECT_EQ(m_dir.Read("DevicesMap.txt"), "");
}

}  // namespace
