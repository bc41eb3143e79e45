#include "base/wayland/session_bus.h"

#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"
#include "base/test/silent_listener.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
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

} // namespace

} // namespace base::wayland
