#include "host/desktop_agent/screen_capturer_proxy.h"

#include "base/desktop/frame.h"
#include "base/desktop/test/fake_dxgi_backend.h"
#include "base/desktop/test/simulated_mirror_driver.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/threading/thread.h"
#include "base/win/login_session_win.h"
#include "base/win/windows_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <X11/Xlib.h>

#include <unistd.h>

namespace host {
namespace {

using Backend = base::test::FakeDxgiBackend;
using Type = ScreenCapturer::Type;
using base::Point;
using base::Rect;
using base::Size;

// What the proxy reported, read on the test's thread between captures.
class RecordingDelegate : public ScreenCapturer::Delegate
{
public:
    void onScreenListChanged(const ScreenCapturer::ScreenList& list,
                             ScreenCapturer::ScreenId screen_id) override
    {
        lists.emplace_back(list, screen_id);
    }

    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* cursor) override
    {
        // The frame belongs to the capturer; only what the test needs is kept.
        frames.push_back(frame ? static_cast<Type>(frame->capturerType()) : Type::DEFAULT);
        sizes.push_back(frame ? frame->size() : Size());
        cursors += cursor != nullptr;
    }

    void onCursorPositionChanged(const Point& position) override { positions.push_back(position); }
    void onSharingStopped() override { ++sharing_stops; }
    void onPictureArrived() override { ++pictures_arrived; }

    std::vector<std::pair<ScreenCapturer::ScreenList, ScreenCapturer::ScreenId>> lists;
    std::vector<Type> frames;
    std::vector<Size> sizes;
    int cursors = 0;
    std::vector<Point> positions;
    int sharing_stops = 0;
    int pictures_arrived = 0;
};

base::win::LoginSession consoleSession()
{
    base::win::LoginSession session;
    session.id = 1;
    session.connect_state = base::win::WTSActive;
    session.uid = getuid();
    return session;
}

class ScreenCapturerProxyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base::win::writeSessionTable({consoleSession()}));
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
    }

    void TearDown() override
    {
        proxy_.reset();
        capture_thread_.stop();
        base::win::setDxgiBackend(nullptr);
    }

    void startProxy()
    {
        capture_thread_.start(base::MessageLoop::TYPE_DEFAULT);
        proxy_ = std::make_unique<ScreenCapturerProxy>(capture_thread_.taskRunner());
        proxy_->createCapturer();
        proxy_->start(&delegate_);
    }

    // One capture request, answered before the next one is made (as the agent does).
    void capture()
    {
        const size_t answered = delegate_.frames.size() + 1;
        proxy_->captureFrame();
        ASSERT_TRUE(base::test::runLoopUntil([&] { return delegate_.frames.size() == answered; }));
    }

    void selectScreen(ScreenCapturer::ScreenId id, const Size& size)
    {
        proxy_->selectScreen(id, size);
        // A capture after it shows that the selection has run.
        capture();
    }

    void movePointer(int x, int y)
    {
        XWarpPointer(screen_->connection()->display(), None, screen_->connection()->rootWindow(), 0,
                     0, 0, 0, x, y);
        ASSERT_TRUE(screen_->connection()->sync());
    }

    base::test::ScratchDir scratch_;
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::unique_ptr<base::test::X11Screen> screen_;
    base::MessageLoop loop_;
    base::Thread capture_thread_;
    RecordingDelegate delegate_;
    std::unique_ptr<ScreenCapturerProxy> proxy_;
};

std::shared_ptr<Backend> failingDxgi()
{
    auto backend = std::make_shared<Backend>();
    backend->failures().create_factory = base::win::E_FAIL;
    return backend;
}

// The capturer for each request and release on an X desktop: DXGI where it works whatever the
// release (never the mirror driver after it failed), the mirror driver only when asked for and
// installed, GDI otherwise; the backend's own capturer for LINUX_X11.
TEST_F(ScreenCapturerProxyTest, CapturerFollowsTheRequestAndWhatWorks)
{
    struct Case
    {
        uint32_t major;
        uint32_t minor;
        Type requested;
        bool dxgi_works;
        bool mirror_driver;
        Type expected;
        const char* log;
    };
    const Case cases[] = {
        {10, 0, Type::DEFAULT, true, true, Type::WIN_DXGI, "Using DXGI capturer"},
        {10, 0, Type::WIN_DXGI, false, true, Type::WIN_GDI, "Using GDI capturer"},
        {10, 0, Type::WIN_GDI, true, true, Type::WIN_GDI, "Using GDI capturer"},
        {10, 0, Type::WIN_MIRROR, true, true, Type::WIN_MIRROR, "Using MIRROR capturer"},
        {10, 0, Type::LINUX_X11, true, true, Type::LINUX_X11, "Using LINUX_X11 capturer"},
        // The reported release no longer decides.
        {6, 1, Type::DEFAULT, true, true, Type::WIN_DXGI, "Using DXGI capturer"},
        {6, 1, Type::WIN_MIRROR, true, false, Type::WIN_GDI, "MIRROR capturer unavailable"},
        {6, 0, Type::DEFAULT, false, true, Type::WIN_GDI, "Using GDI capturer"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.major << "." << test.minor << " "
                                        << ScreenCapturer::typeToString(test.requested));
        // Each case on a machine of its own: the simulated driver leaves its files behind.
        base::test::ScratchDir root;
        base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
        ASSERT_TRUE(base::win::writeSessionTable({consoleSession()}));
        base::win::ScopedOSInfoOverride release(test.major, test.minor, 7601,
                                                base::win::OSInfo::X64_ARCHITECTURE);
        base::win::setDxgiBackend(test.dxgi_works ? nullptr : failingDxgi());
        std::optional<base::test::SimulatedMirrorDriver> driver;
        if (test.mirror_driver)
            driver.emplace(base::test::SimulatedMirrorDriver::Kind::kMv2, Size(1920, 1080));

        base::test::LogCapture log;
        std::unique_ptr<ScreenCapturer> capturer = ScreenCapturer::create(test.requested);
        ASSERT_TRUE(capturer);
        EXPECT_EQ(capturer->type(), test.expected);
        EXPECT_TRUE(log.contains(test.log)) << log.text();
        EXPECT_TRUE(log.contains(std::string("Selecting screen capturer: ") +
                                 ScreenCapturer::typeToString(test.requested)));
        if (!test.dxgi_works || test.expected == Type::WIN_MIRROR)
        {
            EXPECT_FALSE(log.contains("Using DXGI capturer"));
        }
        if (test.requested != Type::WIN_MIRROR)
        {
            EXPECT_FALSE(log.contains("MIRROR"));
        }
    }
}

// A Wayland session gets the backend's capturer whatever is asked, even with an X display beside
// it (Xwayland shows only X clients: the DXGI and GDI capturers would send a black screen). Its
// frames are not served yet: a permanent error, logged once.
TEST_F(ScreenCapturerProxyTest, WaylandSessionNeverGetsAnXCapturer)
{
    base::test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    for (Type requested : {Type::DEFAULT, Type::WIN_DXGI, Type::WIN_GDI, Type::LINUX_X11})
    {
        SCOPED_TRACE(ScreenCapturer::typeToString(requested));
        base::test::LogCapture log;
        std::unique_ptr<ScreenCapturer> capturer = ScreenCapturer::create(requested);
        ASSERT_TRUE(capturer);
        EXPECT_EQ(capturer->type(), Type::LINUX_WAYLAND);
        ScreenCapturer::Error error = ScreenCapturer::Error::SUCCEEDED;
        EXPECT_FALSE(capturer->captureFrame(&error));
        EXPECT_EQ(error, ScreenCapturer::Error::PERMANENT);
        EXPECT_FALSE(capturer->captureFrame(&error));
        const std::string& text = log.text();
        const std::string line = "screen capture is off on this Wayland desktop";
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    }
}

// Through the proxy a Wayland session keeps the backend's capturer (no GDI fall-back, which would
// show Xwayland's black root) and says once that it has no frames.
TEST_F(ScreenCapturerProxyTest, WaylandSessionKeepsItsCapturerAndSaysSoOnce)
{
    base::test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    base::test::LogCapture log;
    startProxy();
    for (int i = 0; i < 3; ++i)
        capture();
    EXPECT_EQ(delegate_.frames, std::vector<Type>(3, Type::DEFAULT));
    const std::string& text = log.text();
    auto count = [&text](const std::string& line) {
        size_t found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("Permanent error for the capturer (type=LINUX_WAYLAND)"), 1u) << text;
    EXPECT_EQ(count("screen capture is off on this Wayland desktop"), 1u) << text;
    EXPECT_FALSE(log.contains("Switched to GDI capturer"));
}

TEST_F(ScreenCapturerProxyTest, FirstCaptureSelectsThePrimaryScreenAndReportsTheList)
{
    ASSERT_TRUE(screen_->setMonitor("main", Rect(0, 0, 1920, 1080), true, true));
    base::test::LogCapture log;
    startProxy();
    capture();
    EXPECT_TRUE(log.contains("Using DXGI capturer"));
    EXPECT_TRUE(log.contains("Screen count changed: 1 (old: 0)"));
    ASSERT_EQ(delegate_.lists.size(), 1u);
    EXPECT_EQ(delegate_.lists[0].second, 0);
    ASSERT_EQ(delegate_.lists[0].first.screens.size(), 1u);
    EXPECT_EQ(delegate_.lists[0].first.screens[0].resolution, Size(1920, 1080));
    EXPECT_EQ(delegate_.frames, std::vector<Type>{Type::WIN_DXGI});
    EXPECT_EQ(delegate_.sizes, std::vector<Size>{Size(1920, 1080)});
}

TEST_F(ScreenCapturerProxyTest, ResolutionRequestsGoToTheResizer)
{
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    base::win::setDxgiBackend(failingDxgi());
    startProxy();
    // No screen is marked primary (Xvfb names none): the screen at the desktop's origin takes
    // its place, and the first list is whole, with that screen current and its modes.
    capture();
    ASSERT_EQ(delegate_.lists.size(), 1u);
    EXPECT_EQ(delegate_.lists[0].second, 0);
    EXPECT_EQ(delegate_.lists[0].first.resolutions,
              (std::vector<Size>{Size(1280, 720), Size(1920, 1080)}));

    base::test::LogCapture log;
    selectScreen(0, Size());
    EXPECT_TRUE(log.contains("Empty resolution"));
    EXPECT_EQ(delegate_.lists.size(), 2u);

    selectScreen(0, Size(1280, 720));
    EXPECT_TRUE(log.contains("Change resolution for screen 0 to: Size(1280 720)"));
    ASSERT_EQ(delegate_.lists.size(), 3u);
    EXPECT_EQ(delegate_.lists[2].first.screens[0].resolution, Size(1280, 720));
    capture();
    EXPECT_EQ(delegate_.sizes.back(), Size(1280, 720));

    // A mode the screen does not have: nothing is reported.
    selectScreen(0, Size(800, 600));
    EXPECT_TRUE(log.contains("setResolution failed"));
    EXPECT_EQ(delegate_.lists.size(), 3u);

    // A second monitor: the resizer is made anew, the primary screen selected and the list
    // reported with both.
    ASSERT_TRUE(screen_->setMonitor("left", Rect(0, 0, 640, 720), true, true));
    ASSERT_TRUE(screen_->setMonitor("right", Rect(640, 0, 1280, 720), false, false));
    capture();
    EXPECT_TRUE(log.contains("Screen count changed: 2 (old: 1)"));
    ASSERT_EQ(delegate_.lists.size(), 4u);
    EXPECT_EQ(delegate_.lists[3].second, 0);
    EXPECT_EQ(delegate_.lists[3].first.screens.size(), 2u);
}

// A screen whose mode another program changes, with as many screens as before, is reported
// again within the proxy's comparison interval, and only when something changed.
TEST_F(ScreenCapturerProxyTest, AScreenChangedBehindTheViewerIsReportedAgain)
{
    const std::string mode = screen_->addMode(Size(1280, 720), 60);
    ASSERT_FALSE(mode.empty());
    base::win::setDxgiBackend(failingDxgi());
    startProxy();
    capture();
    ASSERT_EQ(delegate_.lists.size(), 1u);
    EXPECT_EQ(delegate_.lists[0].first.screens.at(0).resolution, Size(1920, 1080));

    ASSERT_TRUE(screen_->switchMode(mode));
    const auto past_interval =
        ScreenCapturerProxy::kScreenListCheckInterval + std::chrono::milliseconds(100);
    std::this_thread::sleep_for(past_interval);
    capture();
    ASSERT_EQ(delegate_.lists.size(), 2u);
    EXPECT_EQ(delegate_.lists[1].second, 0);
    EXPECT_EQ(delegate_.lists[1].first.screens.at(0).resolution, Size(1280, 720));
    EXPECT_FALSE(delegate_.lists[1].first.resolutions.empty());

    std::this_thread::sleep_for(past_interval);
    capture();
    EXPECT_EQ(delegate_.lists.size(), 2u);
}

TEST_F(ScreenCapturerProxyTest, PointerMovesAreReportedPastOnePixel)
{
    base::win::setDxgiBackend(failingDxgi());
    movePointer(100, 100);
    startProxy();
    capture();
    capture();
    EXPECT_EQ(delegate_.positions, std::vector<Point>{Point(100, 100)});
    EXPECT_EQ(delegate_.cursors, 1) << "the cursor is captured every second time";

    movePointer(101, 101);
    capture();
    capture();
    EXPECT_EQ(delegate_.positions.size(), 1u);
    movePointer(102, 100);
    capture();
    capture();
    EXPECT_EQ(delegate_.positions, (std::vector<Point>{Point(100, 100), Point(102, 100)}));
}

TEST_F(ScreenCapturerProxyTest, PermanentDxgiErrorSwitchesToGdiOnTheSameScreen)
{
    ASSERT_TRUE(screen_->setMonitor("left", Rect(0, 0, 960, 1080), true, true));
    ASSERT_TRUE(screen_->setMonitor("right", Rect(960, 0, 1920, 1080), false, false));
    auto backend = std::make_shared<Backend>();
    backend->adapters() = {Backend::Adapter()};
    Backend::Output left;
    left.name = L"left";
    left.desktop_rect = Rect(0, 0, 64, 32);
    Backend::Output right = left;
    right.name = L"right";
    right.desktop_rect = Rect(64, 0, 128, 32);
    backend->adapters()[0].outputs = {left, right};
    Backend::Frame image;
    image.image = Backend::solidImage(Size(64, 32), 0xFF0000FF);
    Backend::Frame lost;
    lost.acquire_result = base::win::DXGI_ERROR_ACCESS_LOST;
    base::win::setDxgiBackend(backend);

    for (size_t output : {0, 1})
        backend->pushFrame(0, output, image);
    startProxy();
    capture();
    ASSERT_EQ(delegate_.frames.back(), Type::WIN_DXGI);
    selectScreen(1, Size());
    ASSERT_EQ(delegate_.frames.back(), Type::WIN_DXGI);
    EXPECT_EQ(delegate_.lists.back().second, 1);

    // The duplication is lost and comes back with an output too large for a frame.
    backend->pushFrame(0, 1, lost);
    capture();
    EXPECT_EQ(delegate_.frames.back(), Type::DEFAULT) << "a temporary failure";
    backend->adapters()[0].outputs[1].desktop_rect = Rect(64, 0, 64 + 40000, 32);
    base::test::LogCapture log;
    capture();
    EXPECT_EQ(delegate_.frames.back(), Type::DEFAULT) << "no frame this time";
    EXPECT_TRUE(log.contains("Failed to allocate a new Frame"));
    EXPECT_TRUE(log.contains("Permanent error for the capturer (type=WIN_DXGI)."));
    EXPECT_TRUE(log.contains("Switched to GDI capturer."));
    EXPECT_TRUE(log.contains("Restore selected screen: 1"));
    EXPECT_EQ(delegate_.lists.back().second, 1);

    capture();
    EXPECT_EQ(delegate_.frames.back(), Type::WIN_GDI);
    EXPECT_EQ(delegate_.sizes.back(), Size(960, 1080));
}

TEST_F(ScreenCapturerProxyTest, CallsBeforeTheCapturerExistDoNothing)
{
    capture_thread_.start(base::MessageLoop::TYPE_DEFAULT);
    proxy_ = std::make_unique<ScreenCapturerProxy>(capture_thread_.taskRunner());
    proxy_->start(&delegate_);
    base::test::LogCapture log;
    proxy_->selectScreen(0, Size());
    proxy_->captureFrame();
    // Queued work runs before the core is deleted.
    proxy_.reset();
    capture_thread_.stop();
    EXPECT_TRUE(log.contains("Screen capturer not initialized"));
    EXPECT_TRUE(log.contains("Screen capturer NOT initialized"));
    base::test::runLoopFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(delegate_.frames.empty());
}

} // namespace
} // namespace host
