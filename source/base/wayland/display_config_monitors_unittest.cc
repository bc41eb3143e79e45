/*
 * Checks the monitors read from the compositor at three levels. A test compositor with virtual
 * monitors shows that a real reply is understood, and a scale changed in it through gdbus shows
 * that the next call sees the change. A mocked service then plays layouts that virtual monitors do
 * not have, with the expected rectangles written out by hand. The tests that need the compositor
 * or gdbus skip themselves where these are not to be had, while those on a private bus require it
 * to start.
 */
#include "base/wayland/display_config_monitors.h"

#include "base/test/mutter_screen_cast.h"
#include "base/test/private_dbus.h"
#include "base/test/run_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace base::wayland {

namespace {

TEST(DisplayConfigMonitorsTest, ListsTheCompositorsMonitorsSideBySide)
{
    test::MutterScreenCast::Options options;
    // Comes on top of the compositor's first monitor, which is 1280x720, so two are expected.
    options.more_monitors = {"800x600"};
    std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start(options);
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    std::unique_ptr<DisplayConfigMonitors> layout =
        DisplayConfigMonitors::create(compositor->busAddress());
    ASSERT_TRUE(layout);

    const std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
    ASSERT_TRUE(monitors) << compositor->log();
    // An assertion that ends the test, since the references below index the list.
    ASSERT_EQ(monitors->size(), 2u);
    const DesktopMonitor& first = (*monitors)[0];
    const DesktopMonitor& second = (*monitors)[1];
    EXPECT_EQ(first.name, "Meta-0");
    EXPECT_EQ(first.rect, Rect::makeXYWH(0, 0, 1280, 720));
    EXPECT_TRUE(first.primary);
    EXPECT_EQ(first.dpi, Point(96, 96));
    EXPECT_EQ(second.name, "Meta-1");
    // The second monitor begins where the first one ends, at x = 1280.
    EXPECT_EQ(second.rect, Rect::makeXYWH(1280, 0, 800, 600));
    EXPECT_FALSE(second.primary);
    // The id can be worked out from the connector's name alone, without asking this object.
    EXPECT_EQ(first.id, DisplayConfigMonitors::monitorId("Meta-0"));
    EXPECT_NE(first.id, second.id);
    // The widths add up, 1280 + 800 = 2080, and the height is that of the taller monitor.
    EXPECT_EQ(layout->desktopRect(), Rect::makeXYWH(0, 0, 2080, 720));
}

// A monitor whose scale the person changes in the compositor's settings (applied here through the
// compositor's own configuration call, as the settings panel does) is read at its new density.
TEST(DisplayConfigMonitorsTest, AScaleChangedInTheCompositorGivesTheNewDensity)
{
    test::MutterScreenCast::Options options;
    // Large enough for a scale of 2, which the compositor offers only above a least logical size.
    options.more_monitors = {"2560x1440"};
    if (::access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "no gdbus to change the compositor's configuration with";
    std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start(options);
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    std::unique_ptr<DisplayConfigMonitors> layout =
        DisplayConfigMonitors::create(compositor->busAddress());
    ASSERT_TRUE(layout);
    // The density of the monitor named |name| now; nothing when it is not listed.
    auto density = [&](const std::string& name) -> std::optional<Point> {
        const std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
        if (!monitors)
            return std::nullopt;
        for (const DesktopMonitor& monitor : *monitors)
        {
            if (monitor.name == name)
                return monitor.dpi;
        }
        return std::nullopt;
    };
    EXPECT_EQ(density("Meta-1"), Point(96, 96)) << compositor->log();

    // Calls a method of the display configuration as a separate program. The bus address in its
    // environment leads it to the test compositor instead of the session the tests run in, and the
    // time limit keeps a hung call from holding up the test.
    auto gdbus = [&](const std::string& method, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"/usr/bin/gdbus",
                                         "call",
                                         "--session",
                                         "--dest",
                                         "org.gnome.Mutter.DisplayConfig",
                                         "--object-path",
                                         "/org/gnome/Mutter/DisplayConfig",
                                         "--method",
                                         "org.gnome.Mutter.DisplayConfig." + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::runProgram(argv, {{"DBUS_SESSION_BUS_ADDRESS", compositor->busAddress()}},
                                std::chrono::seconds(10));
    };
    // The program must have run, ended by itself and returned 0; a status left empty or a death by
    // signal counts as a failure.
    auto succeeded = [](const test::ProgramResult& result) {
        return result.status && WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0;
    };
    // The state is needed first for its serial and its mode names: the compositor accepts a
    // configuration only with the serial of its current state, and names each mode by an id of its
    // own.
    const test::ProgramResult state = gdbus("GetCurrentState", {});
    ASSERT_TRUE(succeeded(state)) << state.output;
    std::smatch serial;
    std::smatch small_mode;
    std::smatch large_mode;
    ASSERT_TRUE(std::regex_search(state.output, serial, std::regex("^\\(uint32 (\\d+),")));
    // The refresh rate is part of the mode's id and is not known beforehand, so the whole id is
    // captured from the output, whatever the rate is.
    ASSERT_TRUE(std::regex_search(state.output, small_mode, std::regex("'(1280x720@[0-9.]+)'")));
    ASSERT_TRUE(std::regex_search(state.output, large_mode, std::regex("'(2560x1440@[0-9.]+)'")));

    // Applied for now (method 1, temporary), in the compositor's physical layout: the large
    // monitor at scale 2, the small one beside it as it was.
    const test::ProgramResult applied = gdbus(
        "ApplyMonitorsConfig", {serial[1].str(), "1",
                                "[(0, 0, 2.0, 0, true, [('Meta-1', '" + large_mode[1].str() +
                                    "', @a{sv} {})]), (2560, 0, 1.0, 0, false, [('Meta-0', '" +
                                    small_mode[1].str() + "', @a{sv} {})])]",
                                "{}"});
    ASSERT_TRUE(succeeded(applied)) << applied.output << "\n" << state.output;

    // 96 x 2 = 192, asked through the object made before the change, so an answer remembered from
    // the first call would fail here.
    EXPECT_EQ(density("Meta-1"), Point(192, 192)) << compositor->log();
    // The other monitor was applied at scale 1 again, which shows that the density is each
    // monitor's own and not the desktop's.
    EXPECT_EQ(density("Meta-0"), Point(96, 96));
}

// The states a real desktop has and the virtual monitors do not: scales, turned monitors, the
// physical layout, mirrors, a monitor that shows nothing. Played by a mocked service that answers
// GetCurrentState with the case's state.
TEST(DisplayConfigMonitorsTest, ScalesTurnsAndMirrorsGiveTheDesktopsRectangles)
{
    std::unique_ptr<test::PrivateDbus> bus =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus);
    test::PrivateDbus::Mock* mock =
        bus->startMock("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                       "org.gnome.Mutter.DisplayConfig");
    ASSERT_TRUE(mock);
    std::unique_ptr<DisplayConfigMonitors> layout = DisplayConfigMonitors::create(bus->address());
    ASSERT_TRUE(layout);

    // A monitor of the reply: connector, mode size, current or not.
    auto monitor = [](const std::string& connector, int width, int height, bool current = true) {
        // Python source, which the mock evaluates for its answer. The only mode is current or not
        // as asked, so a false flag gives a monitor without any current mode.
        return "(('" + connector + "', 'v', 'p', 's'), [('m', " + std::to_string(width) + ", " +
               std::to_string(height) + ", 60.0, 1.0, [1.0], {'is-current': dbus.Boolean(" +
               (current ? "True" : "False") + ", variant_level=1)})], {})";
    };
    // A logical monitor of the reply: position, scale, transform, primary or not, and its
    // connectors. The connectors come as finished text, so that several can be given for mirrored
    // monitors; the first one names the result.
    auto logical = [](int x, int y, double scale, int transform, bool primary,
                      const std::string& connectors) {
        // Begun with a character: GCC 12 warns falsely (-Wrestrict) of "(" + std::to_string(...)
        // in an optimized build.
        std::string text(1, '(');
        // The scale is written with decimals ("2.000000"), which Python reads as a float, as the
        // reply's signature wants for this field.
        text += std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(scale) + ", " +
                std::to_string(transform) + ", " + (primary ? "True" : "False") + ", [" +
                connectors + "], {})";
        return text;
    };
    // Mode 1 is the logical layout, where sizes are divided by the scale; with 2, the physical
    // one, the mode's pixels stay.
    auto layout_mode = [](int mode) {
        return "{'layout-mode': dbus.UInt32(" + std::to_string(mode) + ", variant_level=1)}";
    };

    // One state of the desktop and what must be read from it. The first two cases differ in the
    // layout mode alone: 2560x1600 at scale 2 gives 1280x800 in one and stays whole in the other,
    // with a density of 192 in both. In the mirrored case HDMI-1 leads the list of monitors but
    // has no current mode, and HDMI-2 leads the logical monitor, so a reader that took the first
    // monitor of the reply would fail.
    struct Case
    {
        const char* what;
        std::string monitors;
        std::string logical_monitors;
        std::string properties;
        std::vector<std::pair<std::string, Rect>> expected;
        // The density expected of the first monitor listed, the same in both directions.
        int32_t first_dpi;
    } cases[] = {
        {"scale 2 in the logical layout halves the size",
         monitor("eDP-1", 2560, 1600),
         logical(0, 0, 2.0, 0, true, "('eDP-1', 'v', 'p', 's')"),
         layout_mode(1),
         {{"eDP-1", Rect::makeXYWH(0, 0, 1280, 800)}},
         192},
        {"scale 2 in the physical layout keeps the pixels",
         monitor("eDP-1", 2560, 1600),
         logical(0, 0, 2.0, 0, true, "('eDP-1', 'v', 'p', 's')"),
         layout_mode(2),
         {{"eDP-1", Rect::makeXYWH(0, 0, 2560, 1600)}},
         192},
        {"a monitor turned by 90 degrees swaps its sides, one left of the primary",
         monitor("DP-1", 1920, 1080) + ", " + monitor("DP-2", 1280, 1024),
         logical(0, 0, 1.0, 1, false, "('DP-1', 'v', 'p', 's')") + ", " +
             logical(1080, 0, 1.0, 0, true, "('DP-2', 'v', 'p', 's')"),
         layout_mode(2),
         {{"DP-1", Rect::makeXYWH(0, 0, 1080, 1920)},
          {"DP-2", Rect::makeXYWH(1080, 0, 1280, 1024)}},
         96},
        {"mirrored monitors show once; the size is the current mode's",
         monitor("HDMI-1", 1920, 1080, false) + ", " + monitor("HDMI-2", 1920, 1080),
         logical(0, 0, 1.0, 0, true, "('HDMI-2', 'v', 'p', 's'), ('HDMI-1', 'v', 'p', 's')"),
         layout_mode(1),
         {{"HDMI-2", Rect::makeXYWH(0, 0, 1920, 1080)}},
         96},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The body of the mocked method. The serial 7 is arbitrary, as the reader passes over it.
        const std::string code =
            "ret = (7, [" + c.monitors + "], [" + c.logical_monitors + "], " + c.properties + ")";
        // One mock serves all the cases, so each sets the method's answer anew before the monitors
        // are asked for.
        ASSERT_TRUE(mock->addMethod("", "org.gnome.Mutter.DisplayConfig", "GetCurrentState", "",
                                    "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                                    code));
        const std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
        ASSERT_TRUE(monitors) << mock->log();
        // Must hold before the loop indexes both lists and front() is used.
        ASSERT_EQ(monitors->size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ((*monitors)[i].name, c.expected[i].first);
            EXPECT_EQ((*monitors)[i].rect, c.expected[i].second);
        }
        EXPECT_EQ(monitors->front().dpi, Point(c.first_dpi, c.first_dpi));
    }
}

// The bus itself can be reached, so create() succeeds, and the absent service shows only in the
// calls: no list of monitors and an empty desktop rectangle.
TEST(DisplayConfigMonitorsTest, ABusWithoutTheServiceAnswersNothing)
{
    std::unique_ptr<test::PrivateDbus> bus =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus);
    std::unique_ptr<DisplayConfigMonitors> layout = DisplayConfigMonitors::create(bus->address());
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->monitors());
    EXPECT_TRUE(layout->desktopRect().isEmpty());
}

} // namespace

} // namespace base::wayland
