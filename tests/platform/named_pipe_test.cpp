// Local named pipes: message boundaries, peeking, sizes, time-outs, one instance, the 0700
// folder and the peer-user checks on both ends.
#include "common/platform/LastError.h"
#include "common/platform/NamedPipe.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"
#include "tests/peers/OtherUserPeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace kestrin;

namespace {

class NamedPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kapipe-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/system").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KESTRIN_SYSTEM_DIR");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Connects a client and accepts it on the server.
    std::unique_ptr<NamedPipeClient> Connect(NamedPipeServer& server, const char* name)
    {
        EXPECT_TRUE(server.Listen());
        auto client = NamedPipeClient::Open(name);
        EXPECT_NE(client, nullptr);
        EXPECT_EQ(WaitForSingle(server, 2000), WAIT_OBJECT_0);
        EXPECT_TRUE(server.ConnectResult());
        return client;
    }


    std::string m_dir;
};

TEST_F(NamedPipe, MessagesKeepTheirBoundaries)
{
    auto server = NamedPipeServer::Create("\\\\.\\pipe\\Test_Pipe");
    ASSERT_NE(server, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(PipePath("Test_Pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(stat((GetSystemDir() + "pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Nothing connected yet: the wait times out and the connect is pending.
    ASSERT_TRUE(server->Listen());
    EXPECT_EQ(WaitForSingle(*server, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(server->ConnectResult());
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

    auto client = Connect(*server, "Test_Pipe");
    ASSERT_NE(client, nullptr);
    uint32_t written = 0;
    ASSERT_TRUE(client->Write("hello", 5, &written));
    ASSERT_TRUE(client->Write("", 0, &written));
    ASSERT_TRUE(client->Write("second message", 14, &written));
    EXPECT_EQ(written, 14u);

    char buf[64];
    uint32_t peeked = 0, total = 0, got = 0;
    ASSERT_TRUE(server->Peek(buf, 3, &peeked, &total));
    EXPECT_EQ(peeked, 3u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    // Too small a buffer: refused and nothing taken.
    EXPECT_FALSE(server->Read(buf, 4, &got, 1000));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(server->Read(buf, sizeof buf, &got, 1000));
    EXPECT_EQ(std::string(buf, got), "hello");
    ASSERT_TRUE(server->Read(buf, sizeof buf, &got, 1000));
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(server->Read(buf, sizeof buf, &got, 1000));
    EXPECT_EQ(std::string(buf, got), "second message");

    // The client goes: the next peek and read say so.
    client.reset();
    EXPECT_FALSE(server->Peek(buf, 5, &peeked, &total));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST_F(NamedPipe, PartialMessagesTimeOutAndDropTheClient)
{
    auto server = NamedPipeServer::Create("Partial");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Listen());
    // A raw client that announces 100 bytes and sends 10.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, PipePath("Partial").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const uint8_t head[4] = {0, 0, 0, 100};
    ASSERT_EQ(write(fd, head, 4), 4);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    ASSERT_EQ(WaitForSingle(*server, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(server->ConnectResult());

    char buf[128];
    uint32_t peeked = 0, total = 0, got = 0;
    ASSERT_TRUE(server->Peek(buf, 16, &peeked, &total));
    EXPECT_EQ(peeked, 10u);
    EXPECT_EQ(total, 100u);
    EXPECT_FALSE(server->Read(buf, sizeof buf, &got, 100));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT_ERROR);
    EXPECT_FALSE(server->IsConnected());

    // A client that closes inside a message: the peek fails at once instead of waiting.
    ASSERT_TRUE(server->Listen());
    int fd2 = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd2, head, 3), 3);
    close(fd2);
    ASSERT_EQ(WaitForSingle(*server, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(server->ConnectResult());
    EXPECT_FALSE(server->Peek(buf, 16, &peeked, &total));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    close(fd);
}

TEST_F(NamedPipe, OneInstanceAndMissingPipes)
{
    EXPECT_EQ(NamedPipeClient::Open("Nobody"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    for (const char* bad : {"", "a/b", "..", "\\\\.\\pipe\\"}) {
        EXPECT_EQ(NamedPipeServer::Create(bad), nullptr) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
    }
    EXPECT_EQ(NamedPipeServer::Create(std::string(200, 'x')), nullptr);

    auto first = NamedPipeServer::Create("Single");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NamedPipeServer::Create("Single"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    // A socket file left behind by an ended server is taken over.
    const std::string path = PipePath("Single");
    first.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    EXPECT_NE(NamedPipeServer::Create("Single"), nullptr);
}

TEST_F(NamedPipe, PeersOfAnotherUserAreRefusedOnBothEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another user";
    auto server = NamedPipeServer::Create("Guarded");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Listen());
    ASSERT_TRUE(OpenPipesToOtherUsers({PipePath("Guarded")}));

    // A client of another user is refused by the server.
    EXPECT_NE(WriteAsOtherUser("Guarded", {'x'}), 99);
    ASSERT_EQ(WaitForSingle(*server, 2000), WAIT_OBJECT_0);
    EXPECT_FALSE(server->ConnectResult());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(server->PeerUid(), kOtherUserUid);
    // The pipe listens again and takes a client of its own user.
    auto client = Connect(*server, "Guarded");
    EXPECT_NE(client, nullptr);

    // A pipe served by another user is refused by the client.
    pid_t foreign = ListenAsOtherUser(PipePath("Foreign"));
    ASSERT_GT(foreign, 0);
    EXPECT_EQ(NamedPipeClient::Open("Foreign"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    StopChild(foreign);
}

}  // namespace
