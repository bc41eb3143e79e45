#include "base/desktop/gnome_desktop_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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
