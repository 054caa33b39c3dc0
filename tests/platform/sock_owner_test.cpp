// The owner of a loopback peer's socket comes from the kernel's socket diagnostics.
#include "common/platform/SockOwner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(SockOwner, LoopbackPeerIsOurs)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    uint32_t uid = 12345;
    ASSERT_EQ(kestrin::GetLoopbackPeerUid(accepted, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    // Once the peer is gone there is no owner to find.
    close(client);
    close(accepted);
    EXPECT_EQ(kestrin::GetLoopbackPeerUid(listener, &uid), -1);
    close(listener);
}
