#pragma once
// The directory of the group-mapping benchmarks: a private slapd holding 100,000 users and
// 10,000 groups of ten, with "Domain Users" (everyone, through primaryGroupID) nested into ten
// further groups: 1.2 million memberships in all.
#include "tests/peers/Slapd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestrin::bench {

constexpr uint32_t kUsers = 100000;
constexpr uint32_t kGroups = 10000;
constexpr uint32_t kMembers = 10;
constexpr uint32_t kNested = 10;

inline std::string ExtraGroups(const test::TestDirectory& d)
{
    std::string out;
    out.reserve(static_cast<size_t>(kGroups) * (kMembers * 50 + 100));
    for (uint32_t g = 0; g < kGroups; ++g) {
        out += "dn: cn=g" + std::to_string(g) + ",ou=Groups," + d.suffix + "\nobjectClass: group\ncn: g" +
               std::to_string(g) + "\n";
        for (uint32_t m = 0; m < kMembers; ++m)
            out += "member: " + test::TestUserDn(d, (g * kMembers + m) % kUsers) + "\n";
        out += "\n";
    }
    for (uint32_t n = 0; n < kNested; ++n)
        out += "dn: cn=nest" + std::to_string(n) + ",ou=Groups," + d.suffix + "\nobjectClass: group\ncn: nest" +
               std::to_string(n) + "\nmember: " + test::TestGroupDn(d, "Domain Users") + "\n\n";
    return out;
}

// The started server (aborts the program when it cannot start).
inline std::unique_ptr<test::Slapd> StartGroupDirectory()
{
    test::SlapdOptions options;
    options.directory.users = kUsers;
    options.directory.staffLimit = 1000;
    options.extraLdif = ExtraGroups(options.directory);
    std::string error;
    std::unique_ptr<test::Slapd> slapd = test::Slapd::Start(options, &error);
    if (!slapd) {
        fprintf(stderr, "slapd: %s\n", error.c_str());
        abort();
    }
    return slapd;
}

}  // namespace kestrin::bench
