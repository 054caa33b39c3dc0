#pragma once
// Installation tests on a temporary install folder and its system folder (registry, service
// records, credential store). The test program itself stands in for the service programs: a
// record whose program is a link to this program runs, when started, a small service that
// reports running and stops on the stop control. With KA_TEST_STUCK_SERVICE=1 in the
// environment at its start it ignores stop controls until the test ends, as a service that
// does not stop; with KA_TEST_DYING_SERVICE=1 it reports stopped at once, as a service whose
// start fails.
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Links `folder` + `program` to this test program (creating the folder).
    static void LinkProgram(const std::string& folder, const std::string& program);
    // Registers a service whose program is `folder` + `program` (linked as above) and, with
    // `run`, starts it and waits until it runs.
    static void AddService(const std::string& name, const std::string& folder,
                           const std::string& program, uint32_t startType, bool run,
                           bool stuck = false);
    // Polls the service's state until it reads `state` (at most 10 s).
    static bool WaitForState(const std::string& name, uint32_t state);
    static uint32_t StateOf(const std::string& name);  // 0 when the service does not exist
    bool Logged(const std::string& text) const { return dir.Log().find(text) != std::string::npos; }

    KaTestDir dir;
    std::string systemDir;
};
