#include "base/desktop/gnome_desktop_settings.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/desktop/test/x11_screen.h"
#include "base/test/log_capture.h"
#include "base/test/private_dbus.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

namespace base {
namespace {

using Switch = GnomeDesktopSettings::Switch;

constexpr char kDconfService[] = "/usr/libexec/dconf-service";
constexpr char kGsettings[] = "/usr/bin/gsettings";

// The pid of a session bus that D-Bus started on its own for this user on |connection|'s display
// (its autolaunch, which registers the bus with the display), -1 when one is registered without a
// pid, 0 when none is.
long autolaunchedBus(x11::Connection* connection)
{
    std::string machine_id;
    for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"})
    {
        std::ifstream stream(file);
        if (std::getline(stream, machine_id) && !machine_id.empty())
            break;
    }
    const passwd* user = ::getpwuid(::geteuid());
    if (machine_id.empty() || !user)
        return 0;
    ::Display* display = connection->display();
    const std::string selection =
        std::string("_DBUS_SESSION_BUS_SELECTION_") + user->pw_name + "_" + machine_id;
    const Window owner =
        XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (owner == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, owner, XInternAtom(display, "_DBUS_SESSION_BUS_PID", False), 0,
                           1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data && format == 32 && items == 1)
    {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data)
        XFree(data);
    return pid;
}

// A user's GNOME settings on a private session bus: the real dconf service keeps them in the
// test's own configuration folder, and gsettings reaches it as the desktop's programs do.
class GnomeDesktopSettingsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(kDconfService, X_OK) != 0 || ::access(kGsettings, X_OK) != 0)
            GTEST_SKIP() << "dconf-service or gsettings is not installed";
        for (const char* folder : {"config", "home", "run"})
            std::filesystem::create_directories(scratch_.file(folder));
        // dconf keeps its change flags in the runtime folder only when it is the user's alone.
        ::chmod(scratch_.file("run").c_str(), 0700);
        bus_ = test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
        ASSERT_TRUE(bus_);
        ASSERT_TRUE(bus_->startService({kDconfService}, "ca.desrt.dconf",
                                       {"XDG_CONFIG_HOME=" + scratch_.file("config"),
                                        "XDG_RUNTIME_DIR=" + scratch_.file("run")}));
        if (get("org.gnome.desktop.background", "picture-options").empty())
            GTEST_SKIP() << "the GNOME desktop schemas are not installed";
    }

    std::string get(const std::string& schema, const std::string& key)
    {
        const test::ProgramResult result = test::runProgram({kGsettings, "get", schema, key});
        std::string output = result.output;
        if (!output.empty() && output.back() == '\n')
            output.pop_back();
        return result.status && *result.status == 0 ? output : std::string();
    }

    void set(const std::string& schema, const std::string& key, const std::string& value)
    {
        ASSERT_EQ(test::runProgram({kGsettings, "set", schema, key, value}).status, 0);
    }

    struct Values
    {
        std::string wallpaper;
        std::string font_smoothing;
        std::string animations;
        bool operator==(const Values&) const = default;
    };

    Values values()
    {
        return {get("org.gnome.desktop.background", "picture-options"),
                get("org.gnome.desktop.interface", "font-antialiasing"),
                get("org.gnome.desktop.interface", "enable-animations")};
    }

    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", scratch_.file("config")};
    test::ScopedEnvironmentVariable home_{"HOME", scratch_.file("home")};
    test::ScopedEnvironmentVariable runtime_{"XDG_RUNTIME_DIR", scratch_.file("run")};
    test::ScopedEnvironmentVariable backend_{"GSETTINGS_BACKEND", "dconf"};
    std::unique_ptr<test::PrivateDbus> bus_;
};

TEST_F(GnomeDesktopSettingsTest, SwitchesTurnOffForTheSessionAndTheUsersValuesComeBack)
{
    set("org.gnome.desktop.background", "picture-options", "'zoom'");
    set("org.gnome.desktop.interface", "font-antialiasing", "'rgba'");
    const Values users = values();
    ASSERT_EQ(users, (Values{"'zoom'", "'rgba'", "true"}));

    std::unique_ptr<GnomeDesktopSettings> settings = GnomeDesktopSettings::open();
    ASSERT_TRUE(settings);
    for (Switch what : {Switch::WALLPAPER, Switch::FONT_SMOOTHING, Switch::ANIMATIONS})
        EXPECT_TRUE(settings->turnOff(what));
    EXPECT_EQ(values(), (Values{"'none'", "'none'", "false"}));

    // A second viewer's change, or one after a crash, never takes the "off" values for the
    // user's own: the restore, from any process, brings back what the user chose.
    settings.reset();
    ASSERT_TRUE(GnomeDesktopSettings::open()->turnOff(Switch::WALLPAPER));
    EXPECT_TRUE(GnomeDesktopSettings::restoreSaved());
    EXPECT_EQ(values(), users);
    EXPECT_FALSE(std::filesystem::exists(GnomeDesktopSettings::savedValuesPath()));
    // Nothing saved: nothing to do.
    EXPECT_TRUE(GnomeDesktopSettings::restoreSaved());
    EXPECT_EQ(values(), users);
}

// The values saved for a viewer of one session go back only into that session, over its own bus:
// never where there is no session bus (gsettings there had D-Bus start a bus of its own for it,
// which outlived the agent, and wrote the settings of whoever the environment named), nor into
// another session of the user while the one they were changed for still runs. Once that one has
// ended, the user's next session puts them back.
TEST_F(GnomeDesktopSettingsTest, SavedValuesGoBackOnlyToTheirSessionOverItsOwnBus)
{
    set("org.gnome.desktop.background", "picture-options", "'zoom'");
    const Values users = values();
    ASSERT_TRUE(GnomeDesktopSettings::open()->turnOff(Switch::WALLPAPER));
    const Values off = values();
    ASSERT_NE(off, users);
    const std::filesystem::path saved = GnomeDesktopSettings::savedValuesPath();

    {
        SCOPED_TRACE("an X session without a session bus");
        std::unique_ptr<test::X11Screen> screen = test::X11Screen::start();
        ASSERT_TRUE(screen);
        test::ScopedEnvironmentVariable no_bus("DBUS_SESSION_BUS_ADDRESS", "");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_FALSE(GnomeDesktopSettings::restoreSaved());
        const long started = autolaunchedBus(screen->connection());
        if (started > 0)
            ::kill(static_cast<pid_t>(started), SIGTERM);
        EXPECT_EQ(started, 0) << "a session bus was started for the display";
    }
    EXPECT_EQ(values(), off);
    EXPECT_TRUE(std::filesystem::exists(saved));

    // Ends last: the variable is set back to what it was before the test's buses.
    std::optional<test::ScopedEnvironmentVariable> other_session_bus;
    std::unique_ptr<test::PrivateDbus> other =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->startService(
        {kDconfService}, "ca.desrt.dconf",
        {"XDG_CONFIG_HOME=" + scratch_.file("config"), "XDG_RUNTIME_DIR=" + scratch_.file("run")}));
    const std::string other_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    {
        SCOPED_TRACE("another session of the user while the saving one runs");
        EXPECT_FALSE(GnomeDesktopSettings::restoreSaved());
        EXPECT_EQ(values(), off);
        EXPECT_TRUE(std::filesystem::exists(saved));
    }

    bus_.reset();
    other_session_bus.emplace("DBUS_SESSION_BUS_ADDRESS", other_address);
    {
        SCOPED_TRACE("the next session, once the saving one has ended");
        EXPECT_TRUE(GnomeDesktopSettings::restoreSaved());
        EXPECT_EQ(values(), users);
        EXPECT_FALSE(std::filesystem::exists(saved));
    }
}

TEST_F(GnomeDesktopSettingsTest, WithoutASessionBusNoStoreIsKnownAndOneLineSaysSo)
{
    test::LogCapture log;
    {
        test::ScopedEnvironmentVariable no_bus("DBUS_SESSION_BUS_ADDRESS", "");
        EXPECT_FALSE(GnomeDesktopSettings::open());
    }
    EXPECT_TRUE(
        log.contains("No settings store of the session's desktop is known (the session "
                     "has no session bus)"));
}

} // namespace
} // namespace base
