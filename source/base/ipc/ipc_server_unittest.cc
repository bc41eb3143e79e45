#include "base/ipc/ipc_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "base/ipc/ipc_channel.h"
#include "base/ipc/test/child_process.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"

namespace base {

namespace {

using namespace std::chrono_literals;

// The unprivileged account that peer-check tests drop to.
constexpr uid_t kNobody = 65534;

// The sanitizers need descriptors of their own (UBSan opens a pipe to check a vtable) and report
// false errors when none are left, so tests that use up the descriptors run in a build without
// them (scripts/test.sh builds one for the tests named "DescriptorExhaustion").
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A client connection made without a channel, so that it neither checks the server nor waits for
// it. A full queue is waited out with the loop running.
int connectRaw(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    for (int attempt = 0; attempt < 5000; ++attempt)
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        const int error = errno;
        ::close(fd);
        if (error != EAGAIN)
            return -1;
        test::runLoopFor(1ms);
    }
    return -1;
}

class IpcServerTest : public testing::Test
{
protected:
    std::string socketPath(const std::wstring& id)
    {
        return ipc_directory_.path() + "/orvinta." + utf8FromWide(id);
    }

    test::ScopedIpcDirectory ipc_directory_;
    MessageLoop loop_{MessageLoop::TYPE_ASIO};
    test::CollectingDelegate delegate_;
};

TEST_F(IpcServerTest, UniqueIdsShareProcessAndCountUp)
{
    const std::regex pattern("([0-9]+)\\.([0-9]+)\\.([0-9]+)");
    std::smatch first;
    std::smatch second;
    std::string first_id = utf8FromWide(IpcServer::createUniqueId());
    std::string second_id = utf8FromWide(IpcServer::createUniqueId());
    ASSERT_TRUE(std::regex_match(first_id, first, pattern)) << first_id;
    ASSERT_TRUE(std::regex_match(second_id, second, pattern)) << second_id;

    EXPECT_EQ(first[1].str(), std::to_string(::getpid()));
    EXPECT_EQ(second[1].str(), first[1].str());
    EXPECT_EQ(std::stoul(second[2].str()), std::stoul(first[2].str()) + 1);
}

TEST_F(IpcServerTest, StartRefusesEmptyNameAndSecondStartAfterStop)
{
    IpcServer server;
    EXPECT_FALSE(server.start(L"", &delegate_));

    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate_));
    server.stop();
    EXPECT_FALSE(server.start(id, &delegate_));
}

// Nine clients at once: more than the waiting accepts, all served.
TEST_F(IpcServerTest, NineClientsAreAllAccepted)
{
    constexpr size_t kClients = 9;
    IpcServer server;
    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate_));

    std::vector<std::unique_ptr<test::ChildProcess>> helpers;
    for (size_t i = 0; i < kClients; ++i)
    {
        helpers.push_back(std::make_unique<test::ChildProcess>());
        ASSERT_TRUE(helpers.back()->start({test::helperPath(), "echo", utf8FromWide(id)}));
    }
    ASSERT_TRUE(
        test::runLoopUntil([&]() { return delegate_.channels.size() == kClients; }));

    // Every channel is a working, distinct connection to one of the helpers.
    std::vector<test::RecordingIpcListener> listeners(kClients);
    std::set<uint32_t> peers;
    for (size_t i = 0; i < kClients; ++i)
    {
        IpcChannel* channel = delegate_.channels[i].get();
        peers.insert(channel->peerProcessId());
        channel->setListener(&listeners[i]);
        channel->resume();
        channel->send(ByteArray(1, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(peers.size(), kClients);
    ASSERT_TRUE(test::runLoopUntil([&]() {
        for (const auto& listener : listeners)
        {
            if (listener.received == 0)
                return false;
        }
        return true;
    }));
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_EQ(listeners[i].messages[0], ByteArray(1, static_cast<uint8_t>(i)));

    delegate_.channels.clear();
    for (auto& helper : helpers)
        EXPECT_TRUE(helper->wait(30s).has_value());
}

// A server never takes over a live socket, but replaces a stale one of its own; stop() removes
// its socket file.
TEST_F(IpcServerTest, SocketFileRules)
{
    std::wstring id = IpcServer::createUniqueId();
    std::string path = socketPath(id);

    {
        IpcServer first;
        ASSERT_TRUE(first.start(id, &delegate_));
        IpcServer second;
        test::CollectingDelegate second_delegate;
        EXPECT_FALSE(second.start(id, &second_delegate));

        // The first server still serves.
        IpcChannel client;
        ASSERT_TRUE(client.connect(id));
        ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate_.channels.empty(); }));
        EXPECT_TRUE(second_delegate.channels.empty());
    }
    delegate_.channels.clear();
    struct stat info;
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << "socket file left behind";

    // A stale socket: bound, then its listener went away.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);

    IpcServer server;
    EXPECT_TRUE(server.start(id, &delegate_));

    // A file that is not a socket is never removed.
    server.stop();
    std::wstring other_id = IpcServer::createUniqueId();
    std::string other_path = socketPath(other_id);
    fd = ::open(other_path.c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
    IpcServer other;
    EXPECT_FALSE(other.start(other_id, &delegate_));
    EXPECT_EQ(::lstat(other_path.c_str(), &info), 0);
}

// A user who binds a service's fixed name while the service is down holds it no longer than
// that: the root server takes the name over, live socket or file, and the clients of every user
// reach the service. What the user put there before is refused by a root client. A folder under
// the name is never touched, and a server not told the name is fixed takes over nothing.
TEST_F(IpcServerTest, RootServerTakesItsFixedNameFromAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold a name as another user";

    enum class Squat
    {
        LIVE_SOCKET,
        FILE,
        FOLDER
    };
    struct Case
    {
        Squat squat;
        bool fixed_name;
        bool started;
    } cases[] = {
        {Squat::LIVE_SOCKET, true, true},
        {Squat::LIVE_SOCKET, false, false},
        {Squat::FILE, true, true},
        {Squat::FOLDER, true, false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "squat " << static_cast<int>(c.squat) << ", fixed name " << c.fixed_name);
        const std::wstring id = IpcServer::createUniqueId();
        const std::string path = socketPath(id);

        test::ChildProcess squatter;
        switch (c.squat)
        {
            case Squat::LIVE_SOCKET:
            {
                ASSERT_TRUE(
                    squatter.start({test::helperPath(), "--as-user", std::to_string(kNobody),
                                    "serve-echo", utf8FromWide(id)}));
                ASSERT_EQ(squatter.readLine(30s), "ready");
                // Our client does not talk to it.
                IpcChannel client;
                EXPECT_FALSE(client.connect(id));
                break;
            }
            case Squat::FILE:
            {
                const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                ::close(fd);
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                break;
            }
            case Squat::FOLDER:
                ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                break;
        }

        IpcServer server;
        test::CollectingDelegate delegate;
        server.allowAnyLocalUser();
        if (c.fixed_name)
            server.takeOverFixedName();
        EXPECT_EQ(server.start(id, &delegate), c.started);

        if (c.started)
        {
            struct stat info;
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_uid, 0u);

            // A client of the squatting user reaches the service now.
            test::ChildProcess client;
            ASSERT_TRUE(client.start({test::helperPath(), "--as-user", std::to_string(kNobody),
                                      "connect", utf8FromWide(id)}));
            EXPECT_EQ(client.readLine(30s), "connected");
            ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
            EXPECT_EQ(delegate.channels.front()->peerUserId(), kNobody);
            client.closeStdin();
            EXPECT_TRUE(client.wait(30s).has_value());
        }
        else
        {
            struct stat info;
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, kNobody) << "the other user's file was touched";
        }

        if (c.squat == Squat::LIVE_SOCKET)
        {
            squatter.closeStdin();
            EXPECT_TRUE(squatter.wait(30s).has_value());
        }
        server.stop();
        if (c.squat == Squat::FOLDER)
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
    }
}

// Who may connect decides the socket file's owner and mode.
TEST_F(IpcServerTest, SocketModeFollowsAllowedPeers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the socket to another user needs root";

    enum class Access
    {
        OWN_USER,
        PEER,
        ANY_USER
    };
    struct Case
    {
        Access access;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {Access::OWN_USER, 0600, 0},
        {Access::PEER, 0600, kNobody},
        {Access::ANY_USER, 0666, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.access));
        IpcServer server;
        if (c.access == Access::PEER)
            server.setPeerUid(kNobody);
        else if (c.access == Access::ANY_USER)
            server.allowAnyLocalUser();
        std::wstring id = IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(id, &delegate_));

        struct stat info;
        ASSERT_EQ(::lstat(socketPath(id).c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, c.owner);
    }
}

// Clients of another user get in only when the server lets them; the kernel's credentials of an
// accepted client are its own.
TEST_F(IpcServerTest, ClientOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";

    enum class Access
    {
        OWN_USER,
        PEER,
        ANY_USER
    };
    struct Case
    {
        Access access;
        bool accepted;
    } cases[] = {
        {Access::OWN_USER, false},
        {Access::PEER, true},
        {Access::ANY_USER, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.access));
        IpcServer server;
        test::CollectingDelegate delegate;
        if (c.access == Access::PEER)
            server.setPeerUid(kNobody);
        else if (c.access == Access::ANY_USER)
            server.allowAnyLocalUser();
        std::wstring id = IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(id, &delegate));

        test::ChildProcess helper;
        ASSERT_TRUE(helper.start({test::helperPath(), "--as-user", std::to_string(kNobody),
                                  "connect", utf8FromWide(id)}));
        if (c.accepted)
        {
            ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
            EXPECT_EQ(helper.readLine(30s), "connected");
            EXPECT_EQ(delegate.channels.front()->peerProcessId(),
                      static_cast<uint32_t>(helper.pid()));
            helper.closeStdin();
        }
        auto status = helper.wait(30s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.accepted ? 0 : 2);
        test::runLoopFor(10ms);
        EXPECT_EQ(delegate.channels.size(), c.accepted ? 1u : 0u);
    }
}

// Both ends check the other's user: a root client does not trust a server of another user, and a
// server for its own user only closes a client of another user even when the file mode could not
// stop it (root passes any mode).
TEST_F(IpcServerTest, PeerCredentialsAreCheckedOnBothEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";

    struct Case
    {
        bool private_server;
    } cases[] = {{false}, {true}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.private_server ? "private server" : "server for every user");
        std::wstring id = IpcServer::createUniqueId();
        test::ChildProcess helper;
        std::vector<std::string> argv = {test::helperPath(), "--as-user", std::to_string(kNobody),
                                         "serve-echo", utf8FromWide(id)};
        if (c.private_server)
            argv.push_back("--private");
        ASSERT_TRUE(helper.start(argv));
        ASSERT_EQ(helper.readLine(30s), "ready");

        // Our channel refuses the server: it runs neither as root nor as us.
        IpcChannel channel;
        EXPECT_FALSE(channel.connect(id));

        // A bare connection shows what the server does with us.
        std::optional<std::string> path = win::pipeSocketPath(win::kPipeNamePrefix + id);
        ASSERT_TRUE(path);
        int fd = win::connectSocket(*path, 5000);
        ASSERT_GE(fd, 0);
        const uint8_t frame[] = {1, 0, 0, 0, 42};
        ASSERT_EQ(::send(fd, frame, sizeof(frame), MSG_NOSIGNAL), 5);
        uint8_t reply[5] = {};
        ssize_t received = ::recv(fd, reply, sizeof(reply), MSG_WAITALL);
        ::close(fd);

        if (c.private_server)
        {
            EXPECT_LE(received, 0) << "a client of another user was served";
        }
        else
        {
            EXPECT_EQ(received, 5);
            EXPECT_EQ(reply[4], 42);
        }

        helper.closeStdin();
        ASSERT_TRUE(helper.wait(30s).has_value());
    }
}

// A server keeps at most kMaxClients pipe instances; further clients wait in the kernel's queue and
// are served as channels go.
TEST_F(IpcServerTest, ClientsBeyondTheLimitWaitForRoom)
{
    constexpr size_t kExtra = 3;
    IpcServer server;
    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate_));

    std::vector<int> clients;
    for (size_t i = 0; i < IpcServer::kMaxClients + kExtra; ++i)
    {
        int fd = connectRaw(socketPath(id));
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
    }

    ASSERT_TRUE(test::runLoopUntil(
        [&]() { return delegate_.channels.size() == IpcServer::kMaxClients; }));
    test::runLoopFor(50ms);
    EXPECT_EQ(delegate_.channels.size(), IpcServer::kMaxClients);

    size_t served = delegate_.channels.size();
    for (size_t i = 0; i < kExtra; ++i)
    {
        delegate_.channels.erase(delegate_.channels.begin());
        ASSERT_TRUE(test::runLoopUntil(
            [&]() { return delegate_.channels.size() == IpcServer::kMaxClients; }));
        ++served;
    }
    EXPECT_EQ(served, IpcServer::kMaxClients + kExtra);

    delegate_.channels.clear();
    for (int fd : clients)
        ::close(fd);
}

// Running out of descriptors makes every waiting accept fail, again and again; the server keeps
// trying and serves the waiting clients once descriptors are free.
TEST_F(IpcServerTest, DescriptorExhaustionDoesNotStopAccepting)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers abort falsely without free descriptors";

    constexpr size_t kClients = 12;
    IpcServer server;
    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate_));

    // The clients wait in the queue before the descriptors run out.
    std::vector<int> clients;
    for (size_t i = 0; i < kClients; ++i)
    {
        clients.push_back(connectRaw(socketPath(id)));
        ASSERT_GE(clients.back(), 0);
    }

    std::vector<int> hoard;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        hoard.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    // Twice as many failures as waiting accepts: each was tried again.
    const bool failed_repeatedly = test::runLoopUntil([&]() { return delegate_.errors >= 16; });
    const size_t served_while_exhausted = delegate_.channels.size();
    for (int fd : hoard)
        ::close(fd);
    EXPECT_TRUE(failed_repeatedly);
    EXPECT_EQ(served_while_exhausted, 0u);

    EXPECT_TRUE(test::runLoopUntil([&]() { return delegate_.channels.size() == kClients; }));
    delegate_.channels.clear();
    for (int fd : clients)
        ::close(fd);
}

// The temporary name a server binds before linking its pipe cannot be laid out in advance: with
// every name of the old counting scheme taken by a user the server may not remove, it starts.
TEST_F(IpcServerTest, PlantedTemporaryNamesDoNotStopTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant names that the server's user cannot remove";

    std::wstring id = IpcServer::createUniqueId();
    test::ChildProcess helper;
    ASSERT_TRUE(helper.start({test::helperPath(), "--as-user", std::to_string(kNobody),
                              "serve-echo", utf8FromWide(id), "--wait"}));

    std::vector<std::string> planted;
    for (int counter = 0; counter < 1024; ++counter)
    {
        planted.push_back(ipc_directory_.path() + "/.o" + std::to_string(helper.pid()) + "." +
                          std::to_string(counter));
        int fd = ::open(planted.back().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    ASSERT_TRUE(helper.writeLine("serve"));
    EXPECT_EQ(helper.readLine(30s), "ready");
    helper.closeStdin();
    ASSERT_TRUE(helper.wait(30s).has_value());
    for (const std::string& path : planted)
        ::unlink(path.c_str());
}

// Without $ORVINTA_IPC_DIR, processes of every user meet in $ORVINTA_ROOT/run/orvinta-ipc, which
// only root makes; a user on a machine without it keeps a private folder.
TEST(IpcDirectoryTest, ChoiceFollowsUserAndSharedFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to compare the choices of two users";

    test::ScratchDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    // Empty counts as unset.
    test::ScopedEnvironmentVariable ipc_variable("ORVINTA_IPC_DIR", "");
    test::ScopedEnvironmentVariable runtime_variable("XDG_RUNTIME_DIR", "");
    const std::string shared = root.path() + "/run/orvinta-ipc";

    auto choiceOf = [](std::optional<uid_t> uid) {
        std::vector<std::string> argv = {test::helperPath()};
        if (uid)
            argv.insert(argv.end(), {"--as-user", std::to_string(*uid)});
        argv.push_back("ipc-dir");
        test::ChildProcess helper;
        if (!helper.start(argv))
            return std::string();
        return helper.readLine(30s).value_or("");
    };

    EXPECT_EQ(choiceOf(std::nullopt), shared);
    EXPECT_EQ(choiceOf(kNobody), "/tmp/.orvinta-ipc-65534");

    // Root's server makes the shared folder; from then on the user meets root there.
    MessageLoop loop(MessageLoop::TYPE_ASIO);
    IpcServer server;
    server.allowAnyLocalUser();
    test::CollectingDelegate delegate;
    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate));
    struct stat info;
    ASSERT_EQ(::lstat(shared.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(choiceOf(kNobody), shared);

    test::ChildProcess client;
    ASSERT_TRUE(client.start({test::helperPath(), "--as-user", std::to_string(kNobody), "connect",
                              utf8FromWide(id)}));
    EXPECT_EQ(client.readLine(30s), "connected");
    EXPECT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
    client.closeStdin();
    EXPECT_TRUE(client.wait(30s).has_value());
}

// A user without the root service keeps its pipes in a private folder: its runtime folder when
// that is one only the user can write to, else a folder in its home when only the user may write
// there, else /tmp/.orvinta-ipc-<uid>. The folder in /tmp made first by another user is never
// used: the user serves nothing there.
TEST(IpcDirectoryTest, PrivateFolderOfAnotherUserIsNeverUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder for another user";

    test::ScratchDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    test::ScopedEnvironmentVariable ipc_variable("ORVINTA_IPC_DIR", "");

    // A user of this test's own, so that the folder in /tmp is the test's alone; root made it,
    // as another user could have.
    const uid_t user = 2000000000u + static_cast<uid_t>(::getpid());
    const std::string squatted = "/tmp/.orvinta-ipc-" + std::to_string(user);
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    struct RemoveFolder
    {
        ~RemoveFolder() { ::rmdir(path.c_str()); }
        std::string path;
    } remove_squatted{squatted};

    // Each folder is made for the user with mode 0700, or another mode, or left to root.
    enum class Folder
    {
        UNSET,
        SOUND,
        OPEN_MODE,
        ANOTHER_OWNER,
        TOO_LONG // a sound home whose path leaves no room for the longest pipe names
    };
    enum class Served
    {
        RUNTIME,
        HOME,
        NOWHERE
    };
    struct Case
    {
        Folder runtime;
        Folder home;
        Served served;
    } cases[] = {
        {Folder::UNSET, Folder::UNSET, Served::NOWHERE},
        {Folder::SOUND, Folder::UNSET, Served::RUNTIME},
        {Folder::OPEN_MODE, Folder::UNSET, Served::NOWHERE},
        {Folder::ANOTHER_OWNER, Folder::UNSET, Served::NOWHERE},
        {Folder::UNSET, Folder::SOUND, Served::HOME},
        {Folder::OPEN_MODE, Folder::SOUND, Served::HOME},
        {Folder::SOUND, Folder::SOUND, Served::RUNTIME},
        {Folder::UNSET, Folder::OPEN_MODE, Served::NOWHERE},
        {Folder::UNSET, Folder::ANOTHER_OWNER, Served::NOWHERE},
        {Folder::UNSET, Folder::TOO_LONG, Served::NOWHERE},
    };

    // Homes in /tmp: a home leaves room in a socket address for the longest pipe names, and
    // the scratch folder's path is longer than that allows.
    std::vector<std::string> homes;
    struct RemoveHomes
    {
        ~RemoveHomes()
        {
            for (const std::string& path : *paths)
                std::filesystem::remove_all(path);
        }
        std::vector<std::string>* paths;
    } remove_homes{&homes};

    int index = 0;
    auto makeFolder = [&](Folder folder, const std::string& name, mode_t open_mode) {
        if (folder == Folder::UNSET)
            return std::string();
        std::string path = root.file(name + std::to_string(index));
        if (folder == Folder::TOO_LONG)
            path += "-of-a-user-whose-home-folder-lies-deep";
        char short_path[] = "/tmp/oh-XXXXXX";
        const bool in_tmp = name == "home" && folder != Folder::TOO_LONG;
        const bool made =
            in_tmp ? ::mkdtemp(short_path) != nullptr : ::mkdir(path.c_str(), 0700) == 0;
        if (in_tmp && made)
            homes.push_back(path = short_path);
        if (!made || ::chmod(path.c_str(), folder == Folder::OPEN_MODE ? open_mode : 0700) != 0 ||
            (folder != Folder::ANOTHER_OWNER && ::chown(path.c_str(), user, user) != 0))
        {
            return std::string("not made");
        }
        return path;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "runtime " << static_cast<int>(c.runtime) << ", home "
                                        << static_cast<int>(c.home));
        const std::string runtime = makeFolder(c.runtime, "runtime", 0755);
        // A home that its group may write, as some systems make them.
        const std::string home = makeFolder(c.home, "home", 0775);
        ++index;
        test::ScopedEnvironmentVariable runtime_variable("XDG_RUNTIME_DIR", runtime);
        // Empty counts as unset; then the user database answers, which has no entry for the user.
        test::ScopedEnvironmentVariable home_variable("HOME", home);

        auto helper = [user](test::ChildProcess* child, std::vector<std::string> arguments) {
            std::vector<std::string> argv = {test::helperPath(), "--as-user", std::to_string(user)};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            return child->start(argv);
        };

        test::ChildProcess choice;
        ASSERT_TRUE(helper(&choice, {"ipc-dir"}));
        EXPECT_EQ(choice.readLine(30s), c.served == Served::RUNTIME ? runtime + "/orvinta-ipc"
                                        : c.served == Served::HOME  ? home + "/.orvinta-ipc"
                                                                    : squatted);

        const std::string id = utf8FromWide(IpcServer::createUniqueId());
        test::ChildProcess server;
        ASSERT_TRUE(helper(&server, {"serve-echo", id, "--private"}));
        if (c.served == Served::NOWHERE)
        {
            const std::optional<int> status = server.wait(30s);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
            continue;
        }
        ASSERT_EQ(server.readLine(30s), "ready");
        test::ChildProcess client;
        ASSERT_TRUE(helper(&client, {"connect", id}));
        EXPECT_EQ(client.readLine(30s), "connected");
        client.closeStdin();
        EXPECT_TRUE(client.wait(30s).has_value());
        server.closeStdin();
        EXPECT_TRUE(server.wait(30s).has_value());
    }
}

// Each folder's rule on owner, mode and links, as root sees it.
TEST(IpcDirectoryTest, FolderRules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make folders of another user";

    using Kind = win::IpcDirectoryKind;
    enum class Setup
    {
        NONE,
        OWN_0755,
        NOBODY_1777,
        LINK
    };
    struct Case
    {
        Kind kind;
        Setup setup;
        bool accepted;
        mode_t mode; // afterwards, when accepted
    } cases[] = {
        {Kind::SHARED, Setup::NONE, true, 01777},        {Kind::SHARED, Setup::OWN_0755, true, 01777},
        {Kind::SHARED, Setup::NOBODY_1777, false, 0},    {Kind::SHARED, Setup::LINK, false, 0},
        {Kind::PRIVATE, Setup::NONE, true, 0700},        {Kind::PRIVATE, Setup::OWN_0755, true, 0700},
        {Kind::PRIVATE, Setup::NOBODY_1777, false, 0},   {Kind::PRIVATE, Setup::LINK, false, 0},
        {Kind::CONFIGURED, Setup::NONE, true, 01777},    {Kind::CONFIGURED, Setup::LINK, false, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", setup "
                                        << static_cast<int>(c.setup));
        test::ScratchDir scratch;
        const std::string path = scratch.file("run/ipc");
        ASSERT_EQ(::mkdir(scratch.file("run").c_str(), 0755), 0);
        switch (c.setup)
        {
            case Setup::NONE:
                break;
            case Setup::OWN_0755:
                ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                break;
            case Setup::NOBODY_1777:
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                break;
            case Setup::LINK:
                ASSERT_EQ(::mkdir(scratch.file("elsewhere").c_str(), 01777), 0);
                ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), path.c_str()), 0);
                break;
        }

        EXPECT_EQ(win::ensureIpcDirectory({path, c.kind}), c.accepted);
        if (c.accepted)
        {
            struct stat info;
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.mode);
            EXPECT_EQ(info.st_uid, 0u);
        }
    }
}

// A connection that completes after stop() reaches nobody.
TEST_F(IpcServerTest, StopDropsLaterConnections)
{
    IpcServer server;
    std::wstring id = IpcServer::createUniqueId();
    ASSERT_TRUE(server.start(id, &delegate_));
    server.stop();

    IpcChannel client;
    EXPECT_FALSE(client.connect(id));
    test::runLoopFor(10ms);
    EXPECT_TRUE(delegate_.channels.empty());
}

} // namespace

} // namespace base
