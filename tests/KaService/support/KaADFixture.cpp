/*
 * Gives each test the configuration fixture plus an initialised user table on the service. Make
 * wraps the general settings in their element, loads the configuration, then creates and
 * initialises the monitor, and starts it when asked. Item and UserOf read the table by address,
 * and WaitFor polls a condition. TearDown prints the debug log on failure, then frees the monitor
 * before the table and configuration are released.
 */
#include "tests/KaService/support/KaADFixture.h"

#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/qrv_prefix.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace kestrin;

void KaADFixture::SetUp()
{
    KaConfigFixture::SetUp();
    ASSERT_EQ(svc.m_userIpMap.Init("", "", "", nullptr, 4096), 0);
}

void KaADFixture::TearDown()
{
    if (HasFailure())
        printf("%s\n", dir.Log().c_str());
    // Stop, Cleanup and delete run before the table's Cleanup, so the monitor is gone while the
    // table it was made against still exists.
    if (m_ad != nullptr) {
        m_ad->Stop();
        m_ad->Cleanup();
        delete m_ad;
        m_ad = nullptr;
    }
    svc.m_userIpMap.Cleanup();
    KaConfigFixture::TearDown();
}

void KaADFixture::Make(const std::string& general, const std::string& sections, bool start)
{
    ASSERT_EQ(Load(Doc("<general-settings>\r\n" + general + "</general-settings>\r\n" + sections)), 0);
    m_ad = CKaAD::CreateInstance();
    ASSERT_NE(m_ad, nullptr);
    ASSERT_EQ(m_ad->Init(), 0);
    if (start) {
        ASSERT_EQ(m_ad->Start(), 0);
    }
}

CUserIpItem* KaADFixture::Item(const std::string& address)
{
    uint8_t key[16];
    // An address that does not convert gives null without touching the table.
    if (qrv_prefix_from_address(key, address.c_str()) != 0)
        return nullptr;
    return svc.m_userIpMap.CacheLookup(key, 1, 0);
}

std::string KaADFixture::UserOf(const std::string& address)
{
    // Item expects the table's lock to be held; the name is copied into a string before the guard
    // releases the lock.
    std::lock_guard<CriticalSection> guard(svc.m_userIpMap.m_lock);
    CUserIpItem* item = Item(address);
    return item != nullptr ? std::string(item->Name()) : std::string("-");
}

bool KaADFixture::WaitFor(const std::function<bool()>& done, int ms)
{
    // Checks every 20 ms, so the default 15000 ms allows up to 750 checks. One last check after
    // the time runs out still counts a condition met in the final interval.
    for (int waited = 0; waited < ms; waited += 20) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}
