#pragma once
// A GoogleTest fixture whose suite runs a test domain controller (SambaDc.h) with Samba's NTLM
// acceptor beside it: started before the suite's first test, stopped after its last. Options
// gives the domain. Each test skips when this machine cannot run the controller and fails when
// it did not start.
#include "tests/peers/SambaNtlmAcceptor.h"

#include <gtest/gtest.h>

namespace kestrin::test {

template <SambaDcOptions (*Options)()>
class SambaDcSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_domain.Start(Options()); }
    static void TearDownTestSuite() { s_domain.Stop(); }
    void SetUp() override
    {
        if (!s_domain.Skip().empty())
            GTEST_SKIP() << s_domain.Skip();
        ASSERT_NE(s_domain.Dc(), nullptr) << s_domain.Error();
    }

    static inline SambaNtlmDomain s_domain;
};

}  // namespace kestrin::test
