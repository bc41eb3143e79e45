#include "updater/service/named_pipe_server.h"

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace updater::service {
namespace {

int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

class NamedPipeServerTest : public ::testing::Test
{
protected:
    NamedPipeServerTest()
        : root_variable_("ORVINTA_ROOT", scratch_.file("root")), path_(updaterPipePath())
    {
        chmod(scratch_.path().c_str(), 0755);
    }

    base::test::ScratchDir scratch_;
    base::test::ScopedEnvironmentVariable root_variable_;
    std::string path_;
};

TEST_F(NamedPipeServerTest, ReadsExactlyAndWritesWholeFrames)
{
    EXPECT_EQ(path_, scratch_.file("root") + "/run/orvinta/VelmoraUpdater");
    std::unique_ptr<PipeListener> listener = PipeListener::create(path_, updaterGroup());
    ASSERT_TRUE(listener);
    struct stat status;
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0077 & ~0060, 0u);
    ASSERT_EQ(lstat(std::filesystem::path(path_).parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    const int client = connectTo(path_);
    ASSERT_GE(client, 0);
    std::unique_ptr<NamedPipeServer> server = listener->accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peer().pid, getpid());
    EXPECT_EQ(server->peer().uid, geteuid());

    // A message sent one byte at a time, paced so that each byte is a read of its own, arrives
    // whole.
    std::thread sender([client] {
        for (char c : std::string("0123456789"))
        {
            ASSERT_EQ(send(client, &c, 1, MSG_NOSIGNAL), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    uint8_t buffer[10] = {};
    server->inputStream().read(buffer);
    sender.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");

    // Two writers at once: each frame arrives whole, one after the other.
    constexpr size_t kFrame = 256 * 1024;
    auto writer = [&](uint8_t fill) {
        std::vector<uint8_t> frame(kFrame, fill);
        server->outputStream().write(frame);
    };
    std::thread a(writer, uint8_t{'a'});
    std::thread b(writer, uint8_t{'b'});
    std::string received;
    char chunk[4096];
    while (received.size() < 2 * kFrame)
    {
        const ssize_t got = recv(client, chunk, sizeof(chunk), 0);
        ASSERT_GT(got, 0);
        received.append(chunk, static_cast<size_t>(got));
    }
    a.join();
    b.join();
    EXPECT_EQ(received.find_first_not_of(received[0]), kFrame);
    EXPECT_EQ(received.find_first_not_of(received[kFrame], kFrame), std::string::npos);

    // The client goes away: a waiting read ends with a broken pipe. The pause lets the read begin
    // its wait first.
    std::thread closer([client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(client);
    });
    try
    {
        server->inputStream().read(buffer);
        ADD_FAILURE() << "the read did not fail";
    }
    catch (const IOException& error)
    {
        EXPECT_STREQ(error.what(), "ERROR_BROKEN_PIPE");
    }
    closer.join();
    EXPECT_THROW(server->outputStream().write(std::vector<uint8_t>(kFrame, 'c')), IOException);
}

TEST_F(NamedPipeServerTest, OnlyTheServiceAndItsGroupMayConnect)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::unique_ptr<PipeListener> listener = PipeListener::create(path_, "orvinta-no-such-group");
    ASSERT_TRUE(listener);

    const pid_t child = fork();
    if (child == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(connectTo(path_) < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody connected";

    // A blocked accept ends when the listener is closed. The pause lets the accept begin its wait
    // first.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listener->close();
    });
    EXPECT_FALSE(listener->accept());
    closer.join();
}

TEST_F(NamedPipeServerTest, AnUnsafeFolderOrFileIsRefused)
{
    const std::string folder = std::filesystem::path(path_).parent_path();
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());

    // A link in place of the folder.
    std::filesystem::create_directories(scratch_.file("elsewhere"));
    std::filesystem::create_directory_symlink(scratch_.file("elsewhere"), folder);
    EXPECT_FALSE(PipeListener::create(path_, updaterGroup()));
    std::filesystem::remove(folder);

    // A folder others may write to.
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0777);
    EXPECT_FALSE(PipeListener::create(path_, updaterGroup()));
    chmod(folder.c_str(), 0755);

    // A plain file where the socket goes is not replaced.
    { std::ofstream(path_) << "data"; }
    EXPECT_FALSE(PipeListener::create(path_, updaterGroup()));
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
    std::filesystem::remove(path_);

    // A stale socket of an earlier run is.
    {
        std::unique_ptr<PipeListener> first = PipeListener::create(path_, updaterGroup());
        ASSERT_TRUE(first);
    }
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(stale);
    EXPECT_TRUE(PipeListener::create(path_, updaterGroup()));
}

} // namespace
} // namespace updater::service
