#pragma once
// The Active Directory monitor on a loaded configuration, for in-process tests: the service's
// mapping table, the monitor made (and started when asked) from the configuration, and the
// waits and look-ups the tests share. The monitor is stopped and freed at the end.
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "tests/KaService/support/KaConfigFixture.h"

#include <functional>
#include <string>

struct CUserIpItem;

class KaADFixture : public KaConfigFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads "general-settings" holding `general`, then `sections`, and makes the monitor;
    // starts it when asked.
    void Make(const std::string& general, const std::string& sections, bool start);
    // The user-table entry of an address, or null; the caller holds the table's lock.
    CUserIpItem* Item(const std::string& address);
    // The stored user of an address, or "-" when there is none.
    std::string UserOf(const std::string& address);
    // Polls until done() holds, at most ms milliseconds; its last answer.
    static bool WaitFor(const std::function<bool()>& done, int ms = 15000);

    CKaAD* m_ad = nullptr;
};
