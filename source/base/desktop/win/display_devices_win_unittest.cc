/*
 * Runs the display-device calls against a fake desktop of two monitors and checks their answers.
 * The fixture installs the fake as the process's backend, so a call made on the test's thread gets
 * its monitor layout and display modes from it. The fake's backend, layout and modes share one
 * state object owned by the fixture: a test sets it to make the desktop unreachable and reads from
 * it which monitor ids were asked for modes.
 */
#include "base/desktop/win/display_devices_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace base::win {
namespace {

// A desktop of two monitors whose ids are not their places in the list, as a compositor's are;
// its display modes answer for the second one only. |gone| makes the desktop unreachable.
class TwoMonitorBackend final : public DesktopBackend
{
public:
    struct State
    {
        bool gone = false;
        // Ids in the order modes() and currentMode() were called with them; setMode() and
        // restore() leave no entry.
        std::vector<int64_t> asked_modes_of;
    };

    explicit TwoMonitorBackend(State* state) : state_(state) {}

    // The ids 7 and 9 match neither the list indexes 0 and 1 nor the HMONITOR values 1 and 2, so
    // code that mixes these up gets a wrong answer instead of passing by luck.
    static std::vector<DesktopMonitor> monitorList()
    {
        DesktopMonitor left;
        left.id = 7;
        left.name = "DP-1";
        left.rect = Rect::makeXYWH(0, 0, 1280, 720);
        left.primary = true;
        DesktopMonitor right;
        right.id = 9;
        right.name = "HDMI-1";
        right.rect = Rect::makeXYWH(1280, -100, 1920, 1080);
        right.dpi = Point(144, 144);
        return {left, right};
    }

    DesktopKind kind() const final { return DesktopKind::WAYLAND; }
    std::unique_ptr<MonitorLayout> createMonitorLayout() final
    {
        class Layout final : public MonitorLayout
        {
        public:
            explicit Layout(State* state) : state_(state) {}
            std::optional<std::vector<DesktopMonitor>> monitors() final
            {
                // Only this answer fails when the desktop is gone; a layout can still be made. The
                // caller therefore drops the layout, makes a second one, gets nothing again and
                // sets ENXIO.
                if (state_->gone)
                    return std::nullopt;
                return monitorList();
            }
            // The box around both monitors: right edge 1280 + 1920 = 3200, bottom edge -100 + 1080
            // = 980.
            Rect desktopRect() final { return Rect(0, -100, 3200, 980); }

        private:
            State* state_;
        };
        return std::make_unique<Layout>(state_);
    }
    std::unique_ptr<DisplayModes> createDisplayModes() final
    {
        class Modes final : public DisplayModes
        {
        public:
            explicit Modes(State* state) : state_(state) {}
            std::vector<DisplayMode> modes(int64_t monitor_id) final
            {
                state_->asked_modes_of.push_back(monitor_id);
                if (monitor_id != 9)
                    return {};
                // The order counts, as a mode number is an index into this list: 1 is the 1280x720
                // mode at 50.
                return {DisplayMode{Size(1920, 1080), 60, 90},
                        DisplayMode{Size(1280, 720), 50, 90}};
            }
            std::optional<DisplayMode> currentMode(int64_t monitor_id) final
            {
                state_->asked_modes_of.push_back(monitor_id);
                if (monitor_id != 9)
                    return std::nullopt;
                return DisplayMode{Size(1920, 1080), 60, 90};
            }
            Result setMode(int64_t /* monitor_id */, const DisplayMode& /* mode */,
                           std::optional<Point> /* position */) final
            {
                return Result::FAILED;
            }
            Result restore(int64_t /* monitor_id */) final { return Result::DONE; }
            void restoreAll() final {}

        private:
            State* state_;
        };
        return std::make_unique<Modes>(state_);
    }
    bool supports(DesktopFacility facility) const final
    {
        return facility == DesktopFacility::MONITORS || facility == DesktopFacility::DISPLAY_MODES;
    }

private:
    State* state_;
};

class DisplayDevicesWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A new backend for each test makes the next call replace the layout and modes kept from
        // an earlier one.
        DesktopBackend::setForProcess(std::make_shared<TwoMonitorBackend>(&state_));
    }
    void TearDown() override { DesktopBackend::setForProcess(nullptr); }

    TwoMonitorBackend::State state_;
};

// The display devices, their modes, the monitor of a rectangle, the DPI and the monitor count are
// the session backend's monitors, in its order, the modes asked by the backend's monitor ids.
TEST_F(DisplayDevicesWinTest, MonitorsAreTheSessionBackendsOwn)
{
    DisplayDeviceWin device;
    ASSERT_TRUE(enumDisplayDevicesW(0, &device));
    EXPECT_EQ(device.device_name, L"DP-1");
    EXPECT_EQ(device.state_flags,
              DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
    ASSERT_TRUE(enumDisplayDevicesW(1, &device));
    EXPECT_EQ(device.device_name, L"HDMI-1");
    EXPECT_EQ(device.state_flags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
    // Copied, because the next call overwrites the whole record.
    const std::wstring right_key = device.device_key;
    ASSERT_TRUE(enumDisplayDevicesW(0, &device));
    EXPECT_NE(device.device_key, right_key);
    // Index 2 is past both monitors and goes on to the mirror devices as 2 - 2 = 0; none is
    // expected there.
    EXPECT_FALSE(enumDisplayDevicesW(2, &device));

    DevModeWin mode;
    // Position and size come from the layout's monitor rectangle, frequency and orientation from
    // the display modes.
    ASSERT_TRUE(enumDisplaySettingsExW(L"HDMI-1", ENUM_CURRENT_SETTINGS, &mode, 0));
    EXPECT_EQ(mode.position, Point(1280, -100));
    EXPECT_EQ(mode.pels_width, 1920u);
    EXPECT_EQ(mode.pels_height, 1080u);
    EXPECT_EQ(mode.display_frequency, 60u);
    EXPECT_EQ(mode.display_orientation, DMDO_90);
    // The fake layout does not override bitsPerPixel(), so this is the base class's answer.
    EXPECT_EQ(mode.bits_per_pel, 32u);
    ASSERT_TRUE(enumDisplaySettingsExW(L"HDMI-1", 1, &mode, 0));
    EXPECT_EQ(mode.pels_width, 1280u);
    EXPECT_EQ(mode.display_frequency, 50u);
    EXPECT_FALSE(enumDisplaySettingsExW(L"HDMI-1", 2, &mode, 0));
    // The monitors could be listed but none has this name, hence ENODEV and not ENXIO; the display
    // modes are not asked.
    EXPECT_FALSE(enumDisplaySettingsExW(L"VGA-1", ENUM_CURRENT_SETTINGS, &mode, 0));
    EXPECT_EQ(lastError(), static_cast<uint32_t>(ENODEV));
    for (int64_t id : state_.asked_modes_of)
        EXPECT_EQ(id, 9);

    struct Case
    {
        Rect rect;
        uint32_t flags;
        HMONITOR monitor;
    };
    // The second rectangle spans x 1200 to 1400: 80 * 10 = 800 pixels on the left monitor, 120 *
    // 10 = 1200 on the right, so the result is 2. The one at x 4000 touches neither, and the flag
    // decides: the right monitor's edge at 3200 is 800 away, the left's at 1280 is 2720 away,
    // while the primary is the left one.
    const Case cases[] = {
        {Rect::makeXYWH(100, 100, 10, 10), MONITOR_DEFAULTTONULL, 1},
        // Mostly on the right one.
        {Rect::makeXYWH(1200, 0, 200, 10), MONITOR_DEFAULTTONULL, 2},
        {Rect::makeXYWH(4000, 0, 10, 10), MONITOR_DEFAULTTONULL, 0},
        {Rect::makeXYWH(4000, 0, 10, 10), MONITOR_DEFAULTTONEAREST, 2},
        {Rect::makeXYWH(4000, 0, 10, 10), MONITOR_DEFAULTTOPRIMARY, 1},
    };
    for (const Case& test_case : cases)
        EXPECT_EQ(monitorFromRect(test_case.rect, test_case.flags), test_case.monitor)
            << test_case.rect << " flags " << test_case.flags;

    uint32_t dpi_x = 0;
    uint32_t dpi_y = 0;
    EXPECT_EQ(getDpiForMonitor(2, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y), 0);
    EXPECT_EQ(dpi_x, 144u);
    EXPECT_EQ(dpi_y, 144u);
    // Handles are 1 + index, so 3 is the first one past two monitors.
    EXPECT_NE(getDpiForMonitor(3, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y), 0);
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 2);
}

// A desktop that went away has no devices and no modes, and says so.
TEST_F(DisplayDevicesWinTest, ADesktopThatWentAwayHasNoMonitors)
{
    state_.gone = true;
    DisplayDeviceWin device;
    EXPECT_FALSE(enumDisplayDevicesW(0, &device));
    DevModeWin mode;
    EXPECT_FALSE(enumDisplaySettingsExW(L"DP-1", ENUM_CURRENT_SETTINGS, &mode, 0));
    // Checked after this call because it leaves the ENXIO of the failed monitor query in place,
    // whereas enumDisplayDevicesW replaces it with ENODEV.
    EXPECT_EQ(lastError(), static_cast<uint32_t>(ENXIO));
    // Without a monitor list the call returns 0 before it reaches the fallback to the primary
    // monitor.
    EXPECT_EQ(monitorFromRect(Rect::makeXYWH(0, 0, 10, 10), MONITOR_DEFAULTTOPRIMARY), 0u);
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 0);

    // Back again: seen at once, as the monitors are asked anew.
    state_.gone = false;
    // The one-second retry delay does not apply: it follows a layout that could not be made, and
    // here making one succeeded throughout.
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 2);
    EXPECT_TRUE(enumDisplayDevicesW(0, &device));
}

} // namespace
} // namespace base::win
