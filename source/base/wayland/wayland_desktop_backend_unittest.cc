#include "base/wayland/wayland_desktop_backend.h"

#include "base/desktop/frame_simple.h"
#include "base/test/log_capture.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/private_dbus.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace base::wayland {

namespace {

using namespace std::chrono_literals;

constexpr auto kBackendWaitTimeout = 30s;
constexpr auto kBackendCaptureInterval = 10ms;
// How long the screen cast may bring no wanted picture before the test moves the pointer.
constexpr auto kBackendStillScreen = 1s;

// Whether |frame| shows the client's picture |number| in |part| (all of it when empty), drawn at
// that part's size; the fourth byte carries no colour.
bool showsPicture(const Frame& frame, uint32_t number, Rect part = Rect())
{
    if (part.isEmpty())
        part = Rect::makeSize(frame.size());
    for (int32_t y = 0; y < part.height(); ++y)
    {
        for (int32_t x = 0; x < part.width(); ++x)
        {
            uint32_t got;
            std::memcpy(&got, frame.frameDataAtPos(Point(part.left() + x, part.top() + y)),
                        sizeof(got));
            const uint32_t want =
                test::wayland_picture::pixelAt(number, x, y, part.width(), part.height());
            if ((got & 0xFFFFFF) != (want & 0xFFFFFF))
                return false;
        }
    }
    return true;
}

// Whether every pixel of |part| of |frame| is black.
bool isBlack(const Frame& frame, const Rect& part)
{
    for (int32_t y = part.top(); y < part.bottom(); ++y)
    {
        for (int32_t x = part.left(); x < part.right(); ++x)
        {
            uint32_t got;
            std::memcpy(&got, frame.frameDataAtPos(Point(x, y)), sizeof(got));
            if ((got & 0xFFFFFF) != 0)
                return false;
        }
    }
    return true;
}

// Captures from |source| into |frame| until |wanted| holds, for kBackendWaitTimeout at most. The
// screen cast does not carry every picture the compositor paints: the last picture of a window's
// opening animation is often left out, and nothing follows while the screen stays still. A move
// of the pointer through |input| (metadata, not in the picture) after each kBackendStillScreen
// without the wanted picture brings a new picture of the screen as it is.
bool captureUntil(FrameSource* source, FrameSimple* frame, InputInjection* input,
                  const std::function<bool(const Frame&)>& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + kBackendWaitTimeout;
    auto last_nudge = std::chrono::steady_clock::now();
    int nudges = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (source->rect().size() == frame->size() &&
            source->captureFrame(frame) == FrameSource::Result::CAPTURED && wanted(*frame))
        {
            return true;
        }
        if (std::chrono::steady_clock::now() - last_nudge >= kBackendStillScreen)
        {
            last_nudge = std::chrono::steady_clock::now();
            ++nudges;
            input->movePointer(Point(10 + nudges % 2, 10));
        }
        std::this_thread::sleep_for(kBackendCaptureInterval);
    }
    return false;
}

TEST(WaylandDesktopBackendTest, ServesGnomesCompositorAndSwitchesOffWhatItHasNot)
{
    std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    auto client =
        test::WaylandTestClient::start(compositor->waylandDisplay(), compositor->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->command("draw 7"));
    ASSERT_TRUE(client->waitForDrawn(7, kBackendWaitTimeout)) << client->log();

    // The agent's way in: the factory registered for Wayland, chosen from the session's variables.
    WaylandDesktopBackend::registerForProcess();
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::create(
        DesktopKind::WAYLAND,
        DesktopSessionVariables{":5", compositor->waylandDisplay(), "wayland"});
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->kind(), DesktopKind::WAYLAND);

    struct Facility
    {
        DesktopFacility facility;
        const char* line; // empty: served
    };
    const Facility facilities[] = {
        {DesktopFacility::FRAMES, ""},
        {DesktopFacility::INPUT_INJECTION, ""},
        {DesktopFacility::MONITORS, ""},
        {DesktopFacility::CLIPBOARD, ""},
        {DesktopFacility::LOCAL_INPUT_BLOCKING,
         "blocking of local input is off on this Wayland desktop: the compositor lets no client "
         "hold back its own keyboard and pointer"},
        {DesktopFacility::DISPLAY_MODES,
         "display mode changes is off on this Wayland desktop: the compositor changes monitor "
         "modes only through its own settings"},
        {DesktopFacility::LOCAL_INPUT_WATCH,
         "watching of local input is off on this Wayland desktop: a Wayland client sees no input "
         "but its own windows'"},
        {DesktopFacility::REMOTE_CURSOR_OVERLAY,
         "remote cursor windows is off on this Wayland desktop: a Wayland client cannot place a "
         "window over the others"},
        {DesktopFacility::APPEARANCE,
         "desktop appearance is off on this Wayland desktop: GNOME keeps its appearance in its "
         "own settings store"},
    };
    for (const Facility& test_case : facilities)
    {
        SCOPED_TRACE(desktopFacilityName(test_case.facility));
        const bool served = std::string_view(test_case.line).empty();
        EXPECT_EQ(backend->supports(test_case.facility), served);
        if (!served)
        {
            EXPECT_EQ(backend->unsupported(test_case.facility), test_case.line);
        }
    }
    EXPECT_FALSE(backend->createLocalInputBlocker());
    EXPECT_FALSE(backend->createDisplayModes());
    EXPECT_FALSE(backend->createRemoteCursorOverlay());

    std::unique_ptr<InputInjection> input = backend->createInputInjection();
    ASSERT_TRUE(input);

    // The monitor, and its pictures through its own id and as the whole desktop.
    std::unique_ptr<MonitorLayout> layout = backend->createMonitorLayout();
    ASSERT_TRUE(layout);
    std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    const Rect screen = Rect::makeWH(compositor->monitorWidth(), compositor->monitorHeight());
    EXPECT_EQ(monitors->front().rect, screen);
    EXPECT_FALSE(backend->createFrameSource(monitors->front().id + 1)) << "a monitor not there";
    for (int64_t id : {monitors->front().id, DesktopBackend::kWholeDesktop})
    {
        SCOPED_TRACE(id);
        std::unique_ptr<FrameSource> source = backend->createFrameSource(id);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->rect(), screen);
        std::unique_ptr<FrameSimple> frame =
            FrameSimple::create(screen.size(), PixelFormat::ARGB());
        EXPECT_TRUE(captureUntil(source.get(), frame.get(), input.get(),
                                 [](const Frame& shown) { return showsPicture(shown, 7); }));
    }

    // Input reaches the client; the first key too (the injection warms the keyboard up).
    ASSERT_TRUE(input->movePointer(Point(100, 50)));
    std::optional<test::WaylandTestClient::Event> motion =
        client->next(kBackendWaitTimeout, [](const test::WaylandTestClient::Event& event) {
            return (event.kind == "motion" || event.kind == "pointer-enter") &&
                   event.rest == "100.00 50.00";
        });
    EXPECT_TRUE(motion) << client->log();
    constexpr uint32_t kKeyQ = 16;
    ASSERT_TRUE(input->pressKey(kKeyQ, true));
    ASSERT_TRUE(input->pressKey(kKeyQ, false));
    std::optional<test::WaylandTestClient::Event> key =
        client->next(kBackendWaitTimeout, [](const test::WaylandTestClient::Event& event) {
            return event.kind == "key" && event.rest == "16 pressed";
        });
    EXPECT_TRUE(key) << client->log();

    // The compositor gone: the pictures end for good.
    std::unique_ptr<FrameSource> source = backend->createFrameSource(DesktopBackend::kWholeDesktop);
    ASSERT_TRUE(source);
    compositor->killMutter();
    std::unique_ptr<FrameSimple> frame = FrameSimple::create(screen.size(), PixelFormat::ARGB());
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + kBackendWaitTimeout;
    while (!ended && std::chrono::steady_clock::now() < deadline)
    {
        ended = source->captureFrame(frame.get()) == FrameSource::Result::PERMANENT_ERROR;
        std::this_thread::sleep_for(kBackendCaptureInterval);
    }
    EXPECT_TRUE(ended);
    DesktopBackend::registerFactory(DesktopKind::WAYLAND, nullptr);
}

// A desktop of two monitors, the second smaller, to the first's right: the whole desktop is both
// monitors' pictures where they lie, with black below the smaller one; each monitor alone is its
// own stream at its place.
TEST(WaylandDesktopBackendTest, TheWholeDesktopOfTwoMonitorsHoldsBothWhereTheyLie)
{
    test::MutterScreenCast::Options options;
    options.monitor_width = 640;
    options.monitor_height = 480;
    options.more_monitors = {"320x240"};
    std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start(options);
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    auto client =
        test::WaylandTestClient::start(compositor->waylandDisplay(), compositor->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->command("draw 5"));
    ASSERT_TRUE(client->waitForDrawn(5, kBackendWaitTimeout)) << client->log();
    WaylandDesktopBackend backend(compositor->busAddress());

    std::unique_ptr<MonitorLayout> layout = backend.createMonitorLayout();
    ASSERT_TRUE(layout);
    std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    const Rect first = Rect::makeWH(640, 480);
    const Rect second = Rect::makeXYWH(640, 0, 320, 240);
    const DesktopMonitor& left = monitors->at(0).rect == first ? monitors->at(0) : monitors->at(1);
    const DesktopMonitor& right = &left == &monitors->at(0) ? monitors->at(1) : monitors->at(0);
    ASSERT_EQ(left.rect, first);
    ASSERT_EQ(right.rect, second);

    std::unique_ptr<FrameSource> whole = backend.createFrameSource(DesktopBackend::kWholeDesktop);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->rect(), Rect::makeWH(960, 480));
    std::unique_ptr<FrameSimple> frame = FrameSimple::create(Size(960, 480), PixelFormat::ARGB());
    std::unique_ptr<InputInjection> input = backend.createInputInjection();
    ASSERT_TRUE(input);
    EXPECT_TRUE(captureUntil(whole.get(), frame.get(), input.get(), [&](const Frame& shown) {
        return showsPicture(shown, 5, first);
    })) << client->log();
    EXPECT_TRUE(isBlack(*frame, Rect::makeLTRB(640, 240, 960, 480)));

    std::unique_ptr<FrameSource> alone = backend.createFrameSource(right.id);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->rect(), second);
}

// A Wayland desktop of another compositor: its session bus has none of GNOME's services, or only
// some. Nothing is served, and each facility's line names what is missing.
TEST(WaylandDesktopBackendTest, ACompositorWithoutGnomesServicesIsRefusedNamingThem)
{
    std::unique_ptr<test::PrivateDbus> bus =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    if (!bus)
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    ASSERT_TRUE(bus->startMock("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig"));

    test::LogCapture capture;
    WaylandDesktopBackend backend(bus->address());
    const std::string line = backend.refusal();
    EXPECT_NE(line.find("org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.ScreenCast"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("DisplayConfig"), std::string::npos) << line;
    EXPECT_TRUE(capture.contains(line));
    for (DesktopFacility facility : {DesktopFacility::FRAMES, DesktopFacility::INPUT_INJECTION,
                                     DesktopFacility::MONITORS, DesktopFacility::CLIPBOARD})
    {
        EXPECT_FALSE(backend.supports(facility));
        EXPECT_NE(backend.unsupported(facility).find(line), std::string::npos);
    }
    EXPECT_FALSE(backend.createFrameSource(DesktopBackend::kWholeDesktop));
    EXPECT_FALSE(backend.createInputInjection());
    EXPECT_FALSE(backend.createMonitorLayout());
}

} // namespace

} // namespace base::wayland
