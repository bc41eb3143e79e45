#include "base/wayland/session_bus.h"

#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"
#include "base/test/silent_listener.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace base::wayland {

namespace {

using base::test::SilentListener;

// Only a "unix:path=" socket directly in the runtime folder is taken, whatever else the text
// holds or however it escapes its bytes.
TEST(SessionBusTest, OnlyASocketOfTheRuntimeFolderIsTaken)
{
    const std::string runtime = "/run/user/1000";
    const struct
    {
        const char* address;
        bool taken;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", true},
        {"unix:path=/run/user/1000/bus,guid=0123456789abcdef0123456789abcdef", true},
        {"unix:guid=0123456789abcdef0123456789abcdef,path=/run/user/1000/bus", true},
        {"unix:path=%2frun/user/1000/%62us", true},
        {"unixexec:path=/tmp/x", false},
        {"unixexec:path=/bin/sh,argv1=-c", false},
        {"tcp:host=127.0.0.1,port=4000", false},
        {"nonce-tcp:host=127.0.0.1,port=4000", false},
        {"unix:abstract=/run/user/1000/bus", false},
        {"unix:tmpdir=/run/user/1000", false},
        {"unix:runtime=yes", false},
        {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", false},
        {"autolaunch:", false},
        {"unix:path=/run/user/1000/bus;unixexec:path=/tmp/x", false},
        {"unix:path=/run/user/1000/bus,path=/tmp/bus", false},
        {"unix:path=/run/user/1000/bus,abstract=x", false},
        {"unix:path=/tmp/bus", false},
        {"unix:path=/run/user/10000/bus", false},
        {"unix:path=/run/user/1000", false},
        {"unix:path=/run/user/1000/sub/bus", false},
        {"unix:path=/run/user/1000/../0/bus", false},
        {"unix:path=/run/user/1000/%2e%2e/0/bus", false},
        {"unix:path=/run/user/1000/./bus", false},
        {"unix:path=/run/user/1000//bus", false},
        {"unix:path=run/user/1000/bus", false},
        {"unix:path=/run/user/1000/bus%00x", false},
        {"unix:path=/run/user/1000/bus%2", false},
        {"unix:path", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        const std::string refusal = sessionBusRefusal(c.address, runtime);
        EXPECT_EQ(refusal.empty(), c.taken) << c.address << ": " << refusal;
    }
    EXPECT_FALSE(sessionBusRefusal("unix:path=/bus", "").empty());
    EXPECT_FALSE(sessionBusRefusal("unix:path=/run/user/1000/bus", "/run/user/1000/").empty());
}

// What a bus address names is never reached by the library unless it is a "unix:path=" socket:
// not the program of "unixexec:" (which would run with the caller's real ids), not a TCP port, not
// an abstract socket.
TEST(SessionBusTest, OtherTransportsAreNeverReached)
{
    base::test::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string marker = scratch.file("ran");
    const std::string script = scratch.file("bus.sh");
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marker << "'\nexec sleep 5\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    uint16_t port = 0;
    std::unique_ptr<SilentListener> tcp = SilentListener::tcp(&port);
    const std::string abstract_name = "orvinta-bus-test-" + std::to_string(::getpid());
    std::unique_ptr<SilentListener> abstract = SilentListener::abstract(abstract_name);
    ASSERT_TRUE(tcp && abstract);

    for (const std::string& address :
         {"unixexec:path=" + script, "unixexec:path=/bin/sh,argv1=" + script,
          "tcp:host=127.0.0.1,port=" + std::to_string(port), "unix:abstract=" + abstract_name})
    {
        sd_bus* bus = nullptr;
        EXPECT_EQ(openSessionBus(address, &bus), -EINVAL) << address;
        EXPECT_EQ(bus, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(tcp->reached());
    EXPECT_FALSE(abstract->reached());
}

// A thread that has taken another user's effective ids alone is not that user to the bus library,
// which would connect and authenticate with the real ones: it is refused before connecting.
TEST(SessionBusTest, AHalfChangedIdentityIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to take another user's effective ids";
    std::unique_ptr<base::test::PrivateDbus> bus_daemon =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus_daemon);
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;

    int result = 1;
    std::thread([&] {
        // The raw call changes this thread alone; it ends with the thread.
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0)
            return;
        sd_bus* bus = nullptr;
        result = openSessionBus(bus_daemon->address(), &bus);
        sd_bus_unref(bus);
    }).join();
    EXPECT_EQ(result, -EPERM);

    // Wholly root, the same bus is reached.
    sd_bus* bus = nullptr;
    EXPECT_EQ(openSessionBus(bus_daemon->address(), &bus), 0);
    sd_bus_flush_close_unref(bus);
}

// A runtime folder is the process's own only when it is a folder, not a link, of its real user,
// closed to everyone else.
TEST(SessionBusTest, TheRuntimeFolderMustBeTheUsersOwnAndClosed)
{
    base::test::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string own = scratch.file("own");
    const std::string open = scratch.file("open");
    const std::string link = scratch.file("link");
    const std::string file = scratch.file("file");
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    std::ofstream(file) << "x";

    EXPECT_EQ(runtimeFolderRefusal(own), "");
    for (const std::string& folder : {open, link, file, scratch.file("missing")})
        EXPECT_NE(runtimeFolderRefusal(folder), "") << folder;
    if (::geteuid() == 0)
    {
        const std::string others = scratch.file("others");
        ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_NE(runtimeFolderRefusal(others), "");
    }
}

// A bus peer at |path| that takes one connection and its handshake, as a bus daemon does, and then
// answers nothing: not the connection's hello, nor any call. Ends its thread when it goes.
class MuteBusPeer
{
public:
    explicit MuteBusPeer(const std::string& path)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (listener_ < 0 || path.size() >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 1) != 0)
        {
            return;
        }
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~MuteBusPeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }

    bool ok() const { return ok_; }

private:
    // Whether |fd| is readable within a tenth of a second.
    static bool readable(int fd)
    {
        pollfd descriptor{fd, POLLIN, 0};
        return ::poll(&descriptor, 1, 100) == 1;
    }

    void serve()
    {
        int connection = -1;
        while (!stop_ && connection < 0)
        {
            if (readable(listener_))
                connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string received;
        bool begun = false;
        while (!stop_ && connection >= 0)
        {
            if (!readable(connection))
                continue;
            char buffer[512];
            const ssize_t count = ::read(connection, buffer, sizeof(buffer));
            if (count <= 0)
                break;
            if (begun)
                continue;
            received.append(buffer, static_cast<size_t>(count));
            // The client's lines: "\0AUTH EXTERNAL <uid>", "NEGOTIATE_UNIX_FD", "BEGIN".
            for (size_t end = received.find("\r\n"); end != std::string::npos;
                 end = received.find("\r\n"))
            {
                const std::string line = received.substr(0, end);
                received.erase(0, end + 2);
                std::string answer;
                if (line.find("AUTH") != std::string::npos)
                    answer = "OK 0123456789abcdef0123456789abcdef\r\n";
                else if (line == "NEGOTIATE_UNIX_FD")
                    answer = "AGREE_UNIX_FD\r\n";
                else if (line == "BEGIN")
                    begun = true;
                if (!answer.empty() && ::write(connection, answer.data(), answer.size()) < 0)
                    break;
            }
        }
        if (connection >= 0)
            ::close(connection);
    }

    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A session bus that takes the connection and never answers, or never even answers its handshake
// (a daemon that hangs, or something else listening on the socket), is given up within seconds:
// the agent's thread that asks the compositor is not held for the bus library's own limits.
TEST(SessionBusTest, ABusThatNeverAnswersIsGivenUpWithinSeconds)
{
    // Past the bus's time to take a connection, well below the library's limits (25 s and 90 s).
    constexpr std::chrono::seconds kGivenUpWithin{10};
    test::ScratchDir scratch;
    const std::string silent_path = scratch.file("silent");
    const std::string mute_path = scratch.file("mute");
    std::unique_ptr<SilentListener> silent = SilentListener::atPath(silent_path);
    MuteBusPeer mute(mute_path);
    ASSERT_TRUE(silent && mute.ok());

    for (const std::string& path : {silent_path, mute_path})
    {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        sd_bus* bus = nullptr;
        EXPECT_EQ(openSessionBus("unix:path=" + path, &bus), -ETIMEDOUT);
        EXPECT_EQ(bus, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kGivenUpWithin);
    }
}

} // namespace

} // namespace base::wayland
