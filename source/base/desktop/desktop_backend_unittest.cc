#include "base/desktop/desktop_backend.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>

namespace base {
namespace {

TEST(DesktopBackendTest, SessionKindFollowsWaylandBeforeDisplay)
{
    struct Case
    {
        DesktopSessionVariables variables;
        DesktopKind kind;
    };
    const Case cases[] = {
        // GNOME on Wayland names Xwayland's display too: still a Wayland desktop.
        {{":0", "wayland-0", "wayland"}, DesktopKind::WAYLAND},
        {{":0", "wayland-0", ""}, DesktopKind::WAYLAND},
        {{":0", "", "wayland"}, DesktopKind::WAYLAND},
        {{"", "wayland-0", "tty"}, DesktopKind::WAYLAND},
        {{":0", "", "x11"}, DesktopKind::X11},
        {{":5", "", ""}, DesktopKind::X11},
        {{"", "", "x11"}, DesktopKind::NONE},
        {{"", "", "tty"}, DesktopKind::NONE},
    };
    for (const Case& entry : cases)
    {
        EXPECT_EQ(desktopKindOf(entry.variables), entry.kind)
            << "DISPLAY=" << entry.variables.display
            << " WAYLAND_DISPLAY=" << entry.variables.wayland_display
            << " XDG_SESSION_TYPE=" << entry.variables.session_type;
    }
}

TEST(DesktopBackendTest, AKindWithoutBackendServesNothingAndSaysWhy)
{
    const std::shared_ptr<DesktopBackend> backend =
        DesktopBackend::create(DesktopKind::WAYLAND, {":0", "wayland-0", "wayland"});
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->kind(), DesktopKind::WAYLAND);
    EXPECT_FALSE(backend->supports(DesktopFacility::FRAMES));
    EXPECT_FALSE(backend->createFrameSource(DesktopBackend::kWholeDesktop));
    EXPECT_FALSE(backend->createInputInjection());
    EXPECT_FALSE(backend->createMonitorLayout());
    EXPECT_FALSE(backend->createClipboard(nullptr, nullptr));
    EXPECT_EQ(backend->unsupported(DesktopFacility::FRAMES),
              "screen capture is off on this Wayland desktop: this build has no backend for "
              "Wayland desktops yet");
}

TEST(DesktopBackendTest, ARegisteredFactoryServesItsKind)
{
    static DesktopSessionVariables seen;
    DesktopBackend::registerFactory(
        DesktopKind::WAYLAND,
        [](const DesktopSessionVariables& variables) -> std::shared_ptr<DesktopBackend> {
            seen = variables;
            // A backend of the kind that still serves nothing is enough to see it chosen.
            return DesktopBackend::create(DesktopKind::NONE, variables);
        });
    const std::shared_ptr<DesktopBackend> backend =
        DesktopBackend::create(DesktopKind::WAYLAND, {"", "wayland-1", "wayland"});
    DesktopBackend::registerFactory(DesktopKind::WAYLAND, nullptr);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->kind(), DesktopKind::NONE);
    EXPECT_EQ(seen.wayland_display, "wayland-1");
    EXPECT_EQ(DesktopBackend::create(DesktopKind::WAYLAND, {})->kind(), DesktopKind::WAYLAND);
}

// The X11 backend against a private X server.
class X11DesktopBackendTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = test::X11Screen::start();
        ASSERT_TRUE(screen_);
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), 0x000000));
        backend_ =
            DesktopBackend::create(DesktopKind::X11, {screen_->xvfb()->displayName(), "", "x11"});
        ASSERT_TRUE(backend_);
        ASSERT_EQ(backend_->kind(), DesktopKind::X11);
    }

    static uint32_t pixel(const Frame& frame, int x, int y)
    {
        uint32_t value = 0;
        std::memcpy(&value, frame.frameDataAtPos(Point(x, y)), 4);
        return value & 0xFFFFFF;
    }

    std::unique_ptr<test::X11Screen> screen_;
    std::shared_ptr<DesktopBackend> backend_;
};

TEST_F(X11DesktopBackendTest, FramesCarryWhatChangedAndTheCursor)
{
    std::unique_ptr<FrameSource> source =
        backend_->createFrameSource(DesktopBackend::kWholeDesktop);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->reportsChanges());
    const Rect rect = source->rect();
    ASSERT_EQ(rect, Rect(0, 0, 1920, 1080));
    std::unique_ptr<Frame> frame = FrameSimple::create(rect.size(), PixelFormat::ARGB());

    // The first picture is new everywhere, as is the shape.
    ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
    EXPECT_TRUE(frame->updatedRegion()->equals(Region(Rect::makeSize(rect.size()))));
    EXPECT_EQ(pixel(*frame, 500, 500), 0x000000u);
    EXPECT_TRUE(source->cursorShape());
    EXPECT_FALSE(source->cursorShape());

    // Then only what was drawn, with its pixels, and in a frame that another capture filled.
    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(100, 200, 30, 40), 0x3366CC));
    std::unique_ptr<Frame> other = FrameSimple::create(rect.size(), PixelFormat::ARGB());
    ASSERT_EQ(source->captureFrame(other.get()), FrameSource::Result::CAPTURED);
    EXPECT_TRUE(other->updatedRegion()->equals(Region(Rect::makeXYWH(100, 200, 30, 40))));
    EXPECT_EQ(pixel(*other, 100, 200), 0x3366CCu);
    EXPECT_EQ(pixel(*other, 129, 239), 0x3366CCu);
    EXPECT_EQ(pixel(*other, 130, 240), 0x000000u);

    ASSERT_TRUE(screen_->defineCursor({"#.", ".#"}, 0xFFFFFF, 0x000000, 1, 0));
    XWarpPointer(screen_->connection()->display(), None, screen_->connection()->rootWindow(), 0, 0,
                 0, 0, 700, 300);
    ASSERT_TRUE(screen_->connection()->sync());
    ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
    EXPECT_TRUE(frame->updatedRegion()->isEmpty());
    const MouseCursor* cursor = source->cursorShape();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->size(), Size(2, 2));
    EXPECT_EQ(cursor->hotSpot(), Point(1, 0));
    EXPECT_EQ(source->cursorPosition(), Point(700, 300));

    // A frame of another size gets nothing; a new screen size ends the source.
    std::unique_ptr<Frame> small = FrameSimple::create(Size(640, 480), PixelFormat::ARGB());
    EXPECT_EQ(source->captureFrame(small.get()), FrameSource::Result::TEMPORARY_ERROR);
    const std::string mode = screen_->addMode(Size(1280, 720), 60);
    ASSERT_FALSE(mode.empty());
    ASSERT_TRUE(screen_->switchMode(mode));
    EXPECT_EQ(source->captureFrame(frame.get()), FrameSource::Result::PERMANENT_ERROR);
}

TEST_F(X11DesktopBackendTest, MonitorsAndTheirFrames)
{
    ASSERT_TRUE(screen_->setMonitor("LEFT", Rect(0, 0, 960, 1080), true, false));
    ASSERT_TRUE(screen_->setMonitor("RIGHT", Rect::makeXYWH(960, 0, 960, 1080), false, false));
    std::unique_ptr<MonitorLayout> layout = backend_->createMonitorLayout();
    ASSERT_TRUE(layout);
    std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
    ASSERT_TRUE(monitors);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1920, 1080));

    // The server lists its output's own monitor beside the two.
    auto found =
        std::find_if(monitors->begin(), monitors->end(),
                     [](const DesktopMonitor& monitor) { return monitor.name == "RIGHT"; });
    ASSERT_NE(found, monitors->end());
    const DesktopMonitor right = *found;
    EXPECT_EQ(right.id, found - monitors->begin());
    EXPECT_EQ(right.rect, Rect::makeXYWH(960, 0, 960, 1080));
    EXPECT_FALSE(right.primary);
    EXPECT_EQ(right.dpi, Point(96, 96));

    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(960, 0, 10, 10), 0xFF0000));
    std::unique_ptr<FrameSource> source = backend_->createFrameSource(right.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->rect(), right.rect);
    std::unique_ptr<Frame> frame = FrameSimple::create(right.rect.size(), PixelFormat::ARGB());
    ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
    EXPECT_EQ(pixel(*frame, 0, 0), 0xFF0000u);
    EXPECT_EQ(pixel(*frame, 10, 10), 0x000000u);

    EXPECT_FALSE(backend_->createFrameSource(static_cast<int64_t>(monitors->size())));
    EXPECT_FALSE(backend_->createFrameSource(-7));
}

// What the X server's core devices show after injected input, as a program would see it.
TEST_F(X11DesktopBackendTest, InputReachesTheCoreDevices)
{
    std::unique_ptr<InputInjection> input = backend_->createInputInjection();
    ASSERT_TRUE(input);
    ::Display* display = screen_->connection()->display();
    auto pointer = [&](unsigned int* mask) {
        Window root, child;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        XQueryPointer(display, screen_->connection()->rootWindow(), &root, &child, &root_x, &root_y,
                      &x, &y, mask);
        return Point(root_x, root_y);
    };
    auto keyDown = [&](unsigned int keycode) {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        return (keys[keycode / 8] >> (keycode % 8)) & 1;
    };

    ASSERT_TRUE(input->movePointer(Point(300, 400)));
    ASSERT_TRUE(input->pressButton(InputInjection::Button::LEFT, true));
    ASSERT_TRUE(input->pressButton(InputInjection::Button::RIGHT, true));
    // KEY_A: X key code 38 in XKB's evdev codes.
    ASSERT_TRUE(input->pressKey(30, true));
    // Far more wheel clicks than fit one flush.
    ASSERT_TRUE(input->scroll(200, -3));
    ASSERT_TRUE(input->flush());
    // A reply on the injecting connection: the server has handled everything sent before it
    // (a round trip of another client does not say so).
    ASSERT_TRUE(input->lockKeys());
    unsigned int mask = 0;
    EXPECT_EQ(pointer(&mask), Point(300, 400));
    EXPECT_TRUE(mask & Button1Mask);
    EXPECT_TRUE(mask & Button3Mask);
    EXPECT_FALSE(mask & (Button4Mask | Button5Mask));
    EXPECT_TRUE(keyDown(38));

    ASSERT_TRUE(input->pressButton(InputInjection::Button::LEFT, false));
    ASSERT_TRUE(input->pressButton(InputInjection::Button::RIGHT, false));
    ASSERT_TRUE(input->pressKey(30, false));
    std::optional<InputInjection::LockKeys> locks = input->lockKeys();
    ASSERT_TRUE(locks);
    EXPECT_FALSE(locks->caps_lock);
    // KEY_CAPSLOCK locks on its press and release.
    ASSERT_TRUE(input->pressKey(58, true));
    ASSERT_TRUE(input->pressKey(58, false));
    ASSERT_TRUE(input->flush());
    locks = input->lockKeys();
    ASSERT_TRUE(locks);
    EXPECT_TRUE(locks->caps_lock);
    EXPECT_EQ(pointer(&mask), Point(300, 400));
    EXPECT_FALSE(mask & (Button1Mask | Button3Mask));
    EXPECT_FALSE(keyDown(38));
    EXPECT_TRUE(input->keepDisplayAwake());
}

} // namespace
} // namespace base
