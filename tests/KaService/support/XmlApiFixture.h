#pragma once
// An XML API server for tests: a temporary install folder, configuration, service object with
// its mapping table, a recording firewall link (statuses and forwarded request bodies) and a
// COpenLdap made and initialised there (Start is up to the test).
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/XmlApi/OpenLdap.h"
#include "common/runtime/KaLogLink.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// Takes the forwarded XML API batches and keeps their bodies.
class RecordingLogLink : public CKaLogLink {
public:
    RecordingLogLink() { g_pLogLink = this; }
    ~RecordingLogLink() { g_pLogLink = nullptr; }
    int SendLogs(CMsgLogs* pLogs) override;
    std::vector<std::string> Bodies();

private:
    std::mutex m_lock;
    std::vector<std::string> m_bodies;
};

class XmlApiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // (Re)creates the server on the install folder and runs Init; Start when start is set
    // (listening on a free loopback port with the test certificates).
    void MakeServer(bool start);
    void DropServer();
    // Processes one document; the reply payload in *reply when given.
    int Process(const std::string& doc, std::string* reply = nullptr, int cacheFile = 0,
                const char* source = nullptr);
    // The statuses posted to the console, "name|status".
    std::vector<std::string> Statuses();
    // Waits up to 10 s for the posted statuses to hold the text.
    bool WaitStatus(const std::string& text);

    KaTestDir dir;
    CKaService svc;
    RecordingDevLink devLink;
    RecordingLogLink logLink;
    COpenLdap* server = nullptr;
};
