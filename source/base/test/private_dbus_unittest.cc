/*
 * Starts real private buses, one system and one session, puts dbusmock processes on them, and
 * compares what the wrapper reports with what the processes show. Each test keeps its bus in an
 * inner scope and copies pids or the folder out of it, so that checks after the scope can look for
 * what the destructor had to end or remove. Inside, a method is called through the bus, its reply
 * is compared in text form, and the mock is then asked which calls it received.
 */
#include "base/test/private_dbus.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace base::test {
namespace {

using MockCall = PrivateDbus::MockCall;

// An upper limit only: waitForName() returns as soon as the name has an owner.
constexpr std::chrono::seconds kNameTimeout{10};

bool processGone(pid_t pid)
{
    // Signal 0 sends nothing and only asks whether the pid exists; ESRCH is the one error that
    // says it does not. A child that ended but was not waited for still exists, so true also shows
    // it was reaped. The guard matters because pid() is -1 without a process, and kill() takes 0
    // and -1 as groups of processes.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(PrivateDbusTest, TemplateRecordsCallsAndEverythingEndsWithTheBus)
{
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, since a later setenv() may invalidate the pointer. An unset variable and an empty
    // one both become "" here and in the last check.
    const std::string previous = before ? before : "";
    pid_t mock_pid = -1;
    std::string folder;
    {
        std::unique_ptr<PrivateDbus> bus = PrivateDbus::start(PrivateDbus::Kind::kSystem);
        ASSERT_TRUE(bus);
        folder = bus->folder();
        // Asserted first, because the next line compares the pointer's text with a string and must
        // not be given null.
        ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
        EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus->address());

        PrivateDbus::Mock* logind =
            bus->startTemplate("logind", "org.freedesktop.login1", "/org/freedesktop/login1");
        ASSERT_TRUE(logind);
        mock_pid = logind->pid();

        // A template's own method, one of the manager's, and arguments of several types.
        const PrivateDbus::Reply added =
            logind->callMock("AddSession", "ssusb", {"c7", "seat0", "1000", "someone", "true"});
        ASSERT_TRUE(added.ok) << added.error_message;
        EXPECT_EQ(added.values, std::vector<std::string>{"/org/freedesktop/login1/session/c7"});
        // The comparison after PowerOff is exact, so the record has to start empty.
        ASSERT_TRUE(logind->clearCalls());
        const PrivateDbus::Reply powered =
            bus->call("org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "PowerOff", "b", {"false"});
        ASSERT_TRUE(powered.ok) << powered.error_message;
        EXPECT_EQ(logind->calls(), (std::vector<MockCall>{MockCall{"PowerOff", {"false"}}}));

        // A refusal comes back as the error the mock raised.
        ASSERT_TRUE(logind->addMethod(
            "", "org.freedesktop.login1.Manager", "Reboot", "b", "",
            "raise dbus.exceptions.DBusException('denied', "
            "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')"));
        const PrivateDbus::Reply refused =
            bus->call("org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "Reboot", "b", {"true"});
        EXPECT_FALSE(refused.ok);
        // The name given to the Python exception arrives as the D-Bus error name.
        EXPECT_EQ(refused.error_name,
                  "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");

        ASSERT_TRUE(logind->clearCalls());
        // calls() is also empty when the mock cannot be asked, so it is the asserted clearCalls()
        // that shows the mock still answered.
        EXPECT_EQ(logind->calls(), std::vector<MockCall>());

        // Containers in a reply, in their text form.
        ASSERT_TRUE(logind->addMethod("", "org.freedesktop.login1.Manager", "Shapes", "",
                                      "a(su)a{sv}",
                                      "ret = ([('a', 1), ('b', 2)], {'k': dbus.Boolean(True)})"));
        const PrivateDbus::Reply shapes =
            bus->call("org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "Shapes", "", {});
        ASSERT_TRUE(shapes.ok) << shapes.error_message;
        // The signature holds two complete types, a(su) and a{sv}, so the reply has two values;
        // the variant in the dictionary shows as its content, true.
        EXPECT_EQ(shapes.values, (std::vector<std::string>{"[(a, 1), (b, 2)]", "{k: true}"}));

        logind->stop();
        EXPECT_TRUE(processGone(mock_pid));
        // The daemon itself owns this name, so finding it shows the bus still answers and the
        // missing login1 name below is not just a dead connection.
        EXPECT_TRUE(bus->waitForName("org.freedesktop.DBus", kNameTimeout));
        EXPECT_FALSE(bus->hasName("org.freedesktop.login1"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    const char* after = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(after ? after : "", previous);
}

TEST(PrivateDbusTest, SessionBusHostsABareMockAndEndsItsDaemon)
{
    pid_t mock_pid = -1;
    pid_t daemon_pid = -1;
    {
        std::unique_ptr<PrivateDbus> bus = PrivateDbus::start(PrivateDbus::Kind::kSession);
        ASSERT_TRUE(bus);
        daemon_pid = bus->daemonPid();
        EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        PrivateDbus::Mock* mock =
            bus->startMock("org.example.Settings", "/org/example/Settings", "org.example.Settings");
        ASSERT_TRUE(mock);
        mock_pid = mock->pid();
        ASSERT_TRUE(mock->addMethod("", "org.example.Settings", "Read", "s", "v",
                                    "ret = dbus.String('value of ' + args[0], variant_level=1)"));
        const PrivateDbus::Reply read = bus->call("org.example.Settings", "/org/example/Settings",
                                                  "org.example.Settings", "Read", "s", {"key"});
        ASSERT_TRUE(read.ok) << read.error_message;
        // The "v" reply is unwrapped to the string inside it: "key" went in, "value of key" comes
        // out.
        EXPECT_EQ(read.values, std::vector<std::string>{"value of key"});
        EXPECT_EQ(mock->calls(), (std::vector<MockCall>{MockCall{"Read", {"key"}}}));

        // Arguments that do not parse as their type never reach the bus.
        EXPECT_FALSE(bus->call("org.example.Settings", "/org/example/Settings",
                               "org.example.Settings", "Read", "u", {"many"})
                         .ok);
    }
    EXPECT_TRUE(processGone(mock_pid));
    EXPECT_TRUE(processGone(daemon_pid));
}

} // namespace
} // namespace base::test
