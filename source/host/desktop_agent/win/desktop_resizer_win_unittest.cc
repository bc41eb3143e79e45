/*
 * Runs the resizer against a virtual X server, against a made-up desktop backend, and with modes
 * fed straight into a Screen. The fixture starts a server for each test; a test adds modes to it,
 * builds a resizer and compares what the resizer answers with what the display settings, the
 * capturer, the log or the backend's call list show. Modes must be added before the resizer is
 * built, because it reads them only in its constructor. One test spreads the work over several
 * threads and ends by killing the server if they hang.
 */
#include "host/desktop_agent/win/desktop_resizer_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame.h"
#include "base/desktop/test/x11_screen.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/test/wait_until.h"
#include "base/threading/thread.h"
#include "base/x11/connection.h"
#include "host/desktop_agent/win/client_cursor_impl_win.h"
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace host {
namespace {

using base::Size;
using base::win::DevModeWin;

// Gives each test its own X server. A derived fixture picks the window manager by overriding
// windowManager(), and SetUp can rely on that override because it runs after the whole object has
// been constructed.
class DesktopResizerWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start(base::test::Xvfb::Options(), windowManager());
        ASSERT_TRUE(screen_);
    }
    virtual base::test::X11Screen::WindowManager windowManager() const
    {
        return base::test::X11Screen::WindowManager::NONE;
    }
    // Takes out the backend a test may have installed. Such a backend is process-wide and holds a
    // pointer to a list local to that test, so it must not stay for the next one.
    void TearDown() override { base::DesktopBackend::setForProcess(nullptr); }

    // Asks the display settings and not the resizer, so a test sees what the screen really shows
    // and not what the resizer remembers.
    static Size currentSize()
    {
        DevModeWin mode;
        EXPECT_TRUE(base::win::enumDisplaySettingsExW(L"screen", base::win::ENUM_CURRENT_SETTINGS,
                                                      &mode, 0));
        return Size(static_cast<int32_t>(mode.pels_width), static_cast<int32_t>(mode.pels_height));
    }

    // Tells two modes of the same size apart, which currentSize() cannot do.
    static uint32_t currentFrequency()
    {
        DevModeWin mode;
        EXPECT_TRUE(base::win::enumDisplaySettingsExW(L"screen", base::win::ENUM_CURRENT_SETTINGS,
                                                      &mode, 0));
        return mode.display_frequency;
    }

    std::unique_ptr<base::test::X11Screen> screen_;
};

TEST_F(DesktopResizerWinTest, SwitchesDownAndBackAndTheCapturerFollows)
{
    // addMode returns the new mode's name, and an empty name means that it failed.
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    ASSERT_FALSE(screen_->addMode(Size(1024, 768), 60).empty());
    // The capturer takes a frame before any switch, so that the later frames have an old desktop
    // rectangle to differ from.
    ScreenCapturerGdi capturer;
    ScreenCapturer::Error error;
    const base::Frame* frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), Size(1920, 1080));

    auto resizer = std::make_unique<DesktopResizerWin>();
    // The list is sorted by width and not by the order of adding: 1280 × 720 was added first but
    // comes second. The server's starting size is in it too.
    EXPECT_EQ(resizer->supportedResolutions(0),
              (std::vector<Size>{Size(1024, 768), Size(1280, 720), Size(1920, 1080)}));

    base::test::LogCapture log;
    ASSERT_TRUE(resizer->setResolution(0, Size(1280, 720)));
    EXPECT_EQ(currentSize(), Size(1280, 720));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), Size(1280, 720));
    // After a change of size the whole new frame must be reported as updated, since nothing of the
    // old frame can be reused at the new size.
    EXPECT_EQ(frame->constUpdatedRegion().bounds(), base::Rect(0, 0, 1280, 720));
    EXPECT_TRUE(
        log.contains("Desktop rect changed from Rect(0 0 1920 1080) to Rect(0 0 1280 720)"));

    ASSERT_TRUE(resizer->setResolution(0, Size(1920, 1080)));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), Size(1920, 1080));

    // What was set stays set until the resizer goes, which puts every screen back.
    ASSERT_TRUE(resizer->setResolution(0, Size(1024, 768)));
    EXPECT_EQ(currentSize(), Size(1024, 768));
    // The destructor's restoreAll() is what brings the screen back here; no restore is asked for
    // by hand.
    resizer.reset();
    EXPECT_EQ(currentSize(), Size(1920, 1080));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), Size(1920, 1080));
}

TEST_F(DesktopResizerWinTest, RefusedRequestsChangeNothing)
{
    // The name is kept so that this very mode can be taken away again below.
    const std::string small = screen_->addMode(Size(1280, 720), 60);
    ASSERT_FALSE(small.empty());
    DesktopResizerWin resizer;
    base::test::LogCapture log;

    // The screen already has this size, so the answer is false although nothing went wrong.
    EXPECT_FALSE(resizer.setResolution(0, Size(1920, 1080)));
    EXPECT_TRUE(log.contains("Screen #0 already has specified resolution (Size(1920 1080))"));
    EXPECT_FALSE(resizer.setResolution(0, Size(800, 600)));
    EXPECT_TRUE(log.contains("Specified mode Size(800 600) for screen 0 not found"));
    // Only screen 0 exists here, so this request fails at the lookup of the id, before any size is
    // looked at.
    EXPECT_FALSE(resizer.setResolution(3, Size(1280, 720)));
    EXPECT_TRUE(resizer.supportedResolutions(3).empty());
    EXPECT_TRUE(log.contains("Specified screen not found: 3"));

    // The display no longer offers a mode it listed when the resizer was made.
    ASSERT_TRUE(screen_->removeMode(small));
    // The resizer still holds the mode it read at construction, so its own lookup succeeds and the
    // refusal comes from the display call. The -2 in the log is the Windows result for a bad mode.
    EXPECT_FALSE(resizer.setResolution(0, Size(1280, 720)));
    EXPECT_TRUE(log.contains("ChangeDisplaySettingsW failed: -2"));
    EXPECT_EQ(currentSize(), Size(1920, 1080));
}

TEST_F(DesktopResizerWinTest, RestoredSizeIsStillRememberedAsCurrent)
{
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    DesktopResizerWin resizer;
    ASSERT_TRUE(resizer.setResolution(0, Size(1280, 720)));
    resizer.restoreResolution(0);
    EXPECT_EQ(currentSize(), Size(1920, 1080));

    base::test::LogCapture log;
    EXPECT_FALSE(resizer.setResolution(0, Size(1280, 720)));
    EXPECT_TRUE(log.contains("already has specified resolution (Size(1280 720))"));
}

TEST_F(DesktopResizerWinTest, ModeWithTheCurrentRefreshRateIsPreferred)
{
    // The current mode runs at 60 Hz; of two 1024 × 768 modes the one at 60 Hz is kept although
    // it comes first, of two 800 × 600 modes at other rates the later one.
    const std::string current = screen_->addMode(Size(1280, 720), 60);
    // Switched before the resizer is built, because the constructor takes the refresh rate of the
    // current mode as the one to prefer.
    ASSERT_TRUE(screen_->switchMode(current));
    for (int hz : {60, 75})
        ASSERT_FALSE(screen_->addMode(Size(1024, 768), hz).empty());
    for (int hz : {50, 75})
        ASSERT_FALSE(screen_->addMode(Size(800, 600), hz).empty());

    base::test::LogCapture log;
    DesktopResizerWin resizer;
    // When the 75 Hz mode arrives, the kept one already runs at the current 60 Hz, so the newcomer
    // is dropped and logged.
    EXPECT_TRUE(
        log.contains("Ignoring mode 1024x768: mode matching current frequency already found."));
    // Neither 50 nor 75 equals 60, so the 75 Hz mode replaces the 50 Hz one without a message.
    EXPECT_FALSE(log.contains("Ignoring mode 800x600"));
    ASSERT_TRUE(resizer.setResolution(0, Size(1024, 768)));
    EXPECT_EQ(currentFrequency(), 60u);
    ASSERT_TRUE(resizer.setResolution(0, Size(800, 600)));
    EXPECT_EQ(currentFrequency(), 75u);
}

// The screen of an X desktop: a window manager takes it first, and follows every change of its
// size as the desktop's clients do.
class DesktopResizerWinManagedTest : public DesktopResizerWinTest
{
protected:
    base::test::X11Screen::WindowManager windowManager() const override
    {
        return base::test::X11Screen::WindowManager::OPENBOX;
    }
};

// A viewer's resolution change made on the capture thread while a viewer's cursor window is up on
// a UI thread: the window follows each screen change and reads the monitors again, first with a
// connection that thread opens then, while the change may still be under way. Every round has a
// new UI thread (a new first read) and goes down and back up through the screen's modes; another
// client of the display answers throughout, the window manager lives on, and the rounds end in
// time.
TEST_F(DesktopResizerWinManagedTest, ChangeWithACursorWindowUpNeverStopsTheServer)
{
    using namespace std::chrono_literals;
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    ASSERT_FALSE(screen_->addMode(Size(800, 600), 60).empty());
    // A separate connection, so that its round trips show whether the server still answers clients
    // that have no part in the resolution changes.
    std::unique_ptr<base::x11::Connection> other =
        base::x11::Connection::open(screen_->xvfb()->displayName());
    ASSERT_TRUE(other);

    constexpr int kRounds = 8;
    // These are written on the capture thread and read on the test's thread while both run, hence
    // atomic.
    std::atomic<int> rounds_done = 0;
    std::atomic<bool> changes_failed = false;
    // The resizer is built, used and destroyed inside this thread, as its thread checks demand.
    std::thread capture([&]() {
        DesktopResizerWin resizer;
        for (int round = 0; round < kRounds; ++round)
        {
            base::Thread ui_thread;
            ui_thread.start(base::MessageLoop::TYPE_WIN);
            auto cursor = std::make_shared<ClientCursorImplWin>(ui_thread.taskRunner());
            proto::internal::ClientInfo info;
            info.set_client_name("viewer");
            cursor->createCursor(info);
            proto::internal::CurrentScreen current_screen;
            current_screen.set_screen_id(0);
            cursor->setScreenOrigin(current_screen);
            // createCursor and setScreenOrigin are called from outside the UI thread and so are
            // posted to it. This task is queued behind them, and waiting for it keeps the changes
            // from starting before the cursor has been set up.
            std::promise<void> shown;
            ui_thread.taskRunner()->postTask([&]() { shown.set_value(); });
            shown.get_future().wait();

            // Each step asks for a size other than the one before it, also from one round to the
            // next (1920 × 1080 to 800 × 600). A repeated size would return false and be counted
            // as a failed change.
            if (!resizer.setResolution(0, Size(800, 600)) ||
                !resizer.setResolution(0, Size(1280, 720)) ||
                !resizer.setResolution(0, Size(1920, 1080)))
            {
                changes_failed = true;
            }
            // The order matters: the overlay can only be destroyed on the UI thread, so the thread
            // is stopped after the cursor has been destroyed and released.
            cursor->destroy();
            cursor.reset();
            ui_thread.stop();
            // Counted only after the UI thread has stopped, so a hang while closing the window
            // also leaves the round unfinished.
            ++rounds_done;
        }
    });

    // The other client's round trips, each timed; a frozen server shows as one that has not come
    // back.
    std::atomic<bool> watching = true;
    std::atomic<int64_t> last_answer_ms = 0;
    const auto start = std::chrono::steady_clock::now();
    auto since_start = [start]() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    // The time is stored only after a round trip has come back, so it stands still while the
    // server is frozen. The loop ends when watching is cleared or when the connection fails.
    std::thread watcher([&]() {
        while (watching && other->sync())
        {
            last_answer_ms = since_start();
            std::this_thread::sleep_for(10ms);
        }
    });

    // The wait ends early when the other client has been silent for more than 10 seconds: with a
    // last answer at 4,000 ms it gives up just after 14,000 ms. A slow run that is still being
    // answered gets the full 120 seconds.
    const bool finished = base::test::waitUntil(
        [&]() { return rounds_done == kRounds || since_start() - last_answer_ms > 10'000; }, 120s);
    // Worked out again because the wait ends with true both for finished rounds and for a silent
    // server.
    const bool answered = since_start() - last_answer_ms <= 10'000;
    EXPECT_TRUE(finished && rounds_done == kRounds && answered)
        << rounds_done << " of " << kRounds << " rounds done; the other client last answered "
        << since_start() - last_answer_ms << " ms ago";
    const bool stuck = rounds_done != kRounds || !answered;
    if (stuck)
    {
        // Only a server that goes away lets the stuck threads go.
        screen_->xvfb()->kill();
    }
    // Cleared before the joins, since with a living server the watcher would otherwise loop for
    // ever.
    watching = false;
    capture.join();
    watcher.join();
    // The remaining checks mean something only while the server lives; once it has been killed,
    // changes fail and the window manager goes for that reason alone.
    if (!stuck)
    {
        EXPECT_FALSE(changes_failed);
        EXPECT_FALSE(screen_->windowManager()->hasExited())
            << "the window manager " << screen_->windowManager()->howItEnded() << ": "
            << screen_->windowManagerLog();
        return;
    }
    // A connection whose server went away under another thread's request cannot be closed: Xlib
    // waits for that request's lock for ever. It is left to the end of the process.
    static std::vector<std::unique_ptr<base::x11::Connection>>* const abandoned =
        new std::vector<std::unique_ptr<base::x11::Connection>>();
    // The list is created with new and not deleted, so no destructor at exit tries to close the
    // connection either.
    abandoned->push_back(std::move(other));
}

// A desktop whose modes are not the X server's: the display settings go to its backend.
class ModesBackend final : public base::DesktopBackend
{
public:
    // Offers three fixed modes for monitor 0 and writes each change or restore into the test's
    // list of calls, in the order they arrive.
    class Modes final : public base::DisplayModes
    {
    public:
        explicit Modes(std::vector<std::string>* calls) : calls_(calls) {}

        std::vector<base::DisplayMode> modes(int64_t monitor_id) final
        {
            if (monitor_id != 0)
                return {};
            // Deliberately out of order, so the sorted list the test expects can only come from
            // the resizer.
            return {{Size(800, 600), 60, 0}, {Size(640, 480), 60, 0}, current_};
        }
        std::optional<base::DisplayMode> currentMode(int64_t monitor_id) final
        {
            return monitor_id == 0 ? std::optional(current_) : std::nullopt;
        }
        Result setMode(int64_t monitor_id, const base::DisplayMode& mode,
                       std::optional<base::Point> position) final
        {
            std::ostringstream call;
            call << "set " << monitor_id << " " << mode.size << "@" << mode.refresh_rate;
            if (position)
                call << " at " << position->x() << "," << position->y();
            // Recorded before the result is chosen, so the refused 640 × 480 request shows up in
            // the list as well.
            calls_->push_back(call.str());
            return mode.size == Size(640, 480) ? Result::FAILED : Result::DONE;
        }
        Result restore(int64_t monitor_id) final
        {
            calls_->push_back("restore " + std::to_string(monitor_id));
            return Result::DONE;
        }
        // Worded differently from a single restore, so the list shows which of the two was used.
        // The resizer goes screen by screen and leaves "restore 0".
        void restoreAll() final { calls_->push_back("restore all"); }

    private:
        // Not owned: the test's list must outlive the backend's last call.
        std::vector<std::string>* calls_;
        // Constant, so a successful setMode does not change what currentMode() reports.
        const base::DisplayMode current_{Size(1920, 1080), 60, 0};
    };

    ModesBackend(std::vector<std::string>* calls, bool has_modes)
        : calls_(calls), has_modes_(has_modes)
    {}

    base::DesktopKind kind() const final { return base::DesktopKind::WAYLAND; }
    // One monitor, the one whose modes Modes knows.
    std::unique_ptr<base::MonitorLayout> createMonitorLayout() final
    {
        class Layout final : public base::MonitorLayout
        {
        public:
            std::optional<std::vector<base::DesktopMonitor>> monitors() final
            {
                base::DesktopMonitor monitor;
                monitor.id = 0;
                monitor.name = "screen";
                monitor.rect = desktopRect();
                monitor.primary = true;
                return std::vector<base::DesktopMonitor>{monitor};
            }
            base::Rect desktopRect() final { return base::Rect(0, 0, 1920, 1080); }
        };
        return std::make_unique<Layout>();
    }
    std::unique_ptr<base::DisplayModes> createDisplayModes() final
    {
        // Must agree with supports(): without modes this returns null and DISPLAY_MODES is
        // reported as missing.
        return has_modes_ ? std::make_unique<Modes>(calls_) : nullptr;
    }
    bool supports(base::DesktopFacility facility) const final
    {
        return facility == base::DesktopFacility::MONITORS ||
               (has_modes_ && facility == base::DesktopFacility::DISPLAY_MODES);
    }

private:
    std::vector<std::string>* calls_;
    const bool has_modes_;
};

TEST_F(DesktopResizerWinTest, ModesAreTheSessionBackendsOwn)
{
    // The X server's own modes are not offered.
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    std::vector<std::string> calls;
    // Installed before the resizer is built, because the constructor already reads the screens and
    // their modes.
    base::DesktopBackend::setForProcess(std::make_shared<ModesBackend>(&calls, true));
    {
        // The block ends the resizer's life before the calls are compared, and its destructor
        // supplies the final "restore 0".
        DesktopResizerWin resizer;
        EXPECT_EQ(resizer.supportedResolutions(0),
                  (std::vector<Size>{Size(640, 480), Size(800, 600), Size(1920, 1080)}));
        EXPECT_TRUE(resizer.setResolution(0, Size(800, 600)));
        base::test::LogCapture log;
        EXPECT_FALSE(resizer.setResolution(0, Size(640, 480)));
        // The backend's FAILED reaches the resizer as -1, the Windows result for a failed change.
        EXPECT_TRUE(log.contains("ChangeDisplaySettingsW failed: -1"));
        // Only the X server has this size. The resizer's lookup refuses it, so no third "set" is
        // recorded.
        EXPECT_FALSE(resizer.setResolution(0, Size(1280, 720)));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"set 0 Size(800 600)@60 at 0,0",
                                               "set 0 Size(640 480)@60 at 0,0", "restore 0"}));
    // The X server's screen was left alone.
    EXPECT_EQ(screen_->connection()->rootSize(), Size(1920, 1080));

    // A backend without modes changes nothing.
    calls.clear();
    base::DesktopBackend::setForProcess(std::make_shared<ModesBackend>(&calls, false));
    {
        DesktopResizerWin resizer;
        // The monitor is still listed by this backend, but it has no modes to read, so there is no
        // size to offer and none to accept.
        EXPECT_TRUE(resizer.supportedResolutions(0).empty());
        EXPECT_FALSE(resizer.setResolution(0, Size(1280, 720)));
    }
    EXPECT_TRUE(calls.empty());
}

TEST(DesktopResizerWinScreenTest, ModesThatCannotStandForTheCurrentOneAreSkipped)
{
    base::test::ScopedEnvironmentVariable display("DISPLAY", "");
    base::test::LogCapture log;
    // No display: a screen with nothing read, fed modes directly.
    DesktopResizerWin::Screen screen(0);
    DevModeWin current;
    current.fields = 0x5C0080;
    current.bits_per_pel = 32;
    current.display_orientation = base::win::DMDO_DEFAULT;
    current.display_frequency = 60;

    // Copies the current mode and changes only the size, so each candidate passes every check
    // except the one a test line breaks on purpose.
    auto mode = [&](uint32_t width, uint32_t height) {
        DevModeWin candidate = current;
        candidate.pels_width = width;
        candidate.pels_height = height;
        return candidate;
    };
    DevModeWin no_frequency = mode(640, 480);
    // Clearing this one bit turns 5c0080 into 1c0080, the value expected in the log below.
    no_frequency.fields &= ~base::win::DM_DISPLAYFREQUENCY;
    DevModeWin other_depth = mode(640, 480);
    other_depth.bits_per_pel = 16;
    DevModeWin upright = mode(1024, 768);
    DevModeWin sideways = mode(1024, 768);
    sideways.display_orientation = base::win::DMDO_90;

    screen.updateBestModeForResolution(current, no_frequency);
    screen.updateBestModeForResolution(current, other_depth);
    // A mode without width is dropped without a log line; only its absence from the final list
    // shows it.
    screen.updateBestModeForResolution(current, mode(0, 768));
    // The upright mode has to come first for the sideways one to be refused. The other way round,
    // the upright mode would replace the sideways one without a message.
    screen.updateBestModeForResolution(current, upright);
    screen.updateBestModeForResolution(current, sideways);
    // The same mode twice: the second overwrites the first, and the size is still listed once.
    screen.updateBestModeForResolution(current, mode(1280, 1024));
    screen.updateBestModeForResolution(current, mode(1280, 1024));

    EXPECT_TRUE(log.contains("Ignoring mode 640x480: invalid fields 1c0080"));
    EXPECT_TRUE(log.contains("Ignoring mode 640x480: mismatched BPP: expected 32 but got 16"));
    EXPECT_TRUE(
        log.contains("Ignoring mode 1024x768: mode matching current orientation already found."));
    // Both 640 × 480 candidates were refused, one for its fields and one for its depth, so that
    // size is missing.
    EXPECT_EQ(screen.supportedResolutions(),
              (std::vector<Size>{Size(1024, 768), Size(1280, 1024)}));
}

} // namespace
} // namespace host
