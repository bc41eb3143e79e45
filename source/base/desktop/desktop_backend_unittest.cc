#include "base/desktop/desktop_backend.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/input_win.h"
#include "base/system_error.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/wait_until.h"
#include "base/win/message_queue_win.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fontconfig reads its configuration once per process and keeps it to the end. The sanitizer
// looks for this name.
extern "C" const char* __lsan_default_suppressions() // NOLINT(bugprone-reserved-identifier)
{
    return "leak:libfontconfig.so\n";
}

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

// The process's backend is kept while the session's variables stay, and chosen again when one
// changes. The names are exact, as the X and Wayland libraries read them: a lower-case
// "wayland_display", or a variable whose name only begins with WAYLAND_DISPLAY, names no
// compositor.
TEST(DesktopBackendTest, TheProcessBackendFollowsTheSessionsVariablesByTheirExactNames)
{
    const test::ScopedEnvironmentVariable display("DISPLAY", ":97");
    const test::ScopedEnvironmentVariable session_type("XDG_SESSION_TYPE", "x11");
    std::optional<test::ScopedEnvironmentVariable> wayland_display;
    if (std::getenv("WAYLAND_DISPLAY"))
        wayland_display.emplace("WAYLAND_DISPLAY", "");
    DesktopBackend::setForProcess(nullptr);

    const std::shared_ptr<DesktopBackend> x11 = DesktopBackend::forProcess();
    EXPECT_EQ(x11->kind(), DesktopKind::X11);
    EXPECT_EQ(DesktopBackend::forProcess(), x11);
    {
        const test::ScopedEnvironmentVariable lower_case("wayland_display", "wayland-0");
        const test::ScopedEnvironmentVariable longer_name("WAYLAND_DISPLAY_NAME", "wayland-0");
        EXPECT_EQ(DesktopBackend::forProcess(), x11);
    }
    {
        const test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_EQ(DesktopBackend::forProcess()->kind(), DesktopKind::WAYLAND);
    }
    EXPECT_EQ(DesktopBackend::forProcess()->kind(), DesktopKind::X11);
    DesktopBackend::setForProcess(nullptr);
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

// A backend registered by a test, as a backend of its own folder would be: it names itself, and
// records what the process's input calls hand its injection.
class RegisteredBackend final : public DesktopBackend
{
public:
    class Input final : public InputInjection
    {
    public:
        explicit Input(std::vector<std::string>* calls) : calls_(calls) {}
        bool movePointer(const Point& position) final
        {
            calls_->push_back("move " + std::to_string(position.x()) + "," +
                              std::to_string(position.y()));
            return true;
        }
        bool pressButton(Button /* button */, bool /* down */) final { return true; }
        bool scroll(int32_t /* vertical */, int32_t /* horizontal */) final { return true; }
        bool pressKey(uint32_t evdev_code, bool down) final
        {
            calls_->push_back("key " + std::to_string(evdev_code) + (down ? " down" : " up"));
            return true;
        }
        std::optional<LockKeys> lockKeys() final { return LockKeys{true, false}; }
        bool keepDisplayAwake() final { return true; }
        bool flush() final { return true; }

    private:
        std::vector<std::string>* calls_;
    };

    class Layout final : public MonitorLayout
    {
    public:
        std::optional<std::vector<DesktopMonitor>> monitors() final
        {
            return std::vector<DesktopMonitor>(1);
        }
        Rect desktopRect() final { return Rect::makeXYWH(0, 0, 801, 601); }
    };

    explicit RegisteredBackend(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    std::vector<std::string>& calls() { return calls_; }

    DesktopKind kind() const final { return DesktopKind::WAYLAND; }
    std::unique_ptr<InputInjection> createInputInjection() final
    {
        return std::make_unique<Input>(&calls_);
    }
    std::unique_ptr<MonitorLayout> createMonitorLayout() final
    {
        return std::make_unique<Layout>();
    }
    bool supports(DesktopFacility facility) const final
    {
        return facility == DesktopFacility::INPUT_INJECTION ||
               facility == DesktopFacility::MONITORS;
    }

protected:
    std::string unsupportedReason(DesktopFacility /* facility */) const final
    {
        return name_ + " has no such thing";
    }

private:
    const std::string name_;
    std::vector<std::string> calls_;
};

// The name of the backend chosen for |variables|: a registered one's, else the kind's name.
std::string chosenFor(const DesktopSessionVariables& variables)
{
    const std::shared_ptr<DesktopBackend> backend = DesktopBackend::forSession(variables);
    if (auto* registered = dynamic_cast<RegisteredBackend*>(backend.get()))
        return registered->name();
    return desktopKindName(backend->kind());
}

// Two Wayland backends side by side, as GNOME's and a wlroots one would be: the session's
// desktop names pick one, whole and without regard to case, and a Wayland session that names
// neither goes to the fallback. Nothing but the registrations tells them apart.
TEST(DesktopBackendTest, TheRegistrationsNamedDesktopsChooseTheBackend)
{
    using Factory = DesktopBackend::Factory;
    const Factory fallback = [](const DesktopSessionVariables&) -> std::shared_ptr<DesktopBackend> {
        return std::make_shared<RegisteredBackend>("fallback");
    };
    const Factory other = [](const DesktopSessionVariables&) -> std::shared_ptr<DesktopBackend> {
        return std::make_shared<RegisteredBackend>("other");
    };
    // A backend that finds a named session not its own hands it on.
    const Factory declining =
        [](const DesktopSessionVariables&) -> std::shared_ptr<DesktopBackend> { return nullptr; };
    DesktopBackend::registerBackend({"fallback", DesktopKind::WAYLAND, {"Main"}, true, fallback});
    DesktopBackend::registerBackend(
        {"other", DesktopKind::WAYLAND, {"sway", "Hyprland"}, false, other});
    DesktopBackend::registerBackend(
        {"declining", DesktopKind::WAYLAND, {"Picky"}, false, declining});

    struct Case
    {
        DesktopSessionVariables variables;
        const char* chosen;
    };
    const Case cases[] = {
        {{.wayland_display = "wayland-0", .current_desktop = "sway"}, "other"},
        {{.wayland_display = "wayland-0", .current_desktop = "HYPRLAND"}, "other"},
        {{.session_type = "wayland", .current_desktop = "vendor:sway"}, "other"},
        {{.wayland_display = "wayland-0", .current_desktop = "ubuntu:main"}, "fallback"},
        // Part of a name, or no name at all, names nothing.
        {{.wayland_display = "wayland-0", .current_desktop = "swayfx"}, "fallback"},
        {{.wayland_display = "wayland-0", .current_desktop = ""}, "fallback"},
        {{.wayland_display = "wayland-0", .current_desktop = "Picky"}, "fallback"},
        // The kind comes first: an X session is X's whatever desktop it names.
        {{.display = ":5", .current_desktop = "sway"}, "X11"},
        {{.current_desktop = "sway"}, "no desktop"},
    };
    for (const Case& entry : cases)
    {
        EXPECT_EQ(chosenFor(entry.variables), entry.chosen)
            << "XDG_CURRENT_DESKTOP=" << entry.variables.current_desktop;
    }

    // A later fallback replaces the earlier one, which keeps the desktops it names; a null
    // factory takes a registration away.
    DesktopBackend::registerBackend({"newer", DesktopKind::WAYLAND, {}, true, other});
    EXPECT_EQ(chosenFor({.wayland_display = "wayland-0"}), "other");
    EXPECT_EQ(chosenFor({.wayland_display = "wayland-0", .current_desktop = "Main"}), "fallback");
    for (const char* name : {"fallback", "other", "declining", "newer"})
        DesktopBackend::registerBackend({name, DesktopKind::WAYLAND, {}, false, nullptr});
    EXPECT_EQ(chosenFor({.wayland_display = "wayland-0", .current_desktop = "sway"}), "Wayland");
}

// A new backend needs its registration and nothing else: the process's choice reads the session's
// XDG_CURRENT_DESKTOP, and the Windows-shaped callers reach the backend's facilities unchanged.
TEST(DesktopBackendTest, ARegisteredBackendServesTheProcessWithoutACallerKnowingIt)
{
    static std::shared_ptr<RegisteredBackend> made;
    DesktopBackend::registerBackend(
        {"compositor",
         DesktopKind::WAYLAND,
         {"compositor"},
         false,
         [](const DesktopSessionVariables&) -> std::shared_ptr<DesktopBackend> {
             made = std::make_shared<RegisteredBackend>("compositor");
             return made;
         }});
    {
        const test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-7");
        const test::ScopedEnvironmentVariable desktop("XDG_CURRENT_DESKTOP", "compositor");
        DesktopBackend::setForProcess(nullptr);
        ASSERT_EQ(DesktopBackend::forProcess(), made);

        win::INPUT inputs[2];
        inputs[0].type = win::INPUT_MOUSE;
        inputs[0].mi.dx = 65535;
        inputs[0].mi.dy = 0;
        inputs[0].mi.dwFlags = win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_ABSOLUTE;
        inputs[1].type = win::INPUT_KEYBOARD;
        inputs[1].ki.wScan = 0x1E;
        inputs[1].ki.dwFlags = win::KEYEVENTF_SCANCODE;
        EXPECT_EQ(win::sendInput(2, inputs, sizeof(win::INPUT)), 2u);
        EXPECT_EQ(made->calls(), (std::vector<std::string>{"move 800,0", "key 30 down"}));
        EXPECT_EQ(win::getKeyState(static_cast<int>(win::VK_CAPITAL)), 1);
        EXPECT_EQ(win::getSystemMetrics(win::SM_CXVIRTUALSCREEN), 801);
        EXPECT_FALSE(win::blockInput(true));
        EXPECT_EQ(lastError(), ENOSYS);
        win::releaseThreadInput();
    }
    DesktopBackend::registerBackend({"compositor", DesktopKind::WAYLAND, {}, false, nullptr});
    DesktopBackend::setForProcess(nullptr);
    made.reset();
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

// A caller that keeps one frame for its source gets only what changed written into it: the rest
// of the frame keeps what it held, here a colour the screen never shows.
TEST_F(X11DesktopBackendTest, AnUpdatedFrameGetsOnlyWhatChanged)
{
    struct Draw
    {
        Rect rect;
        uint32_t rgb;
    };
    struct Case
    {
        const char* name;
        // The source's area: the whole screen, or a monitor made over it.
        Rect area;
        // A capture into a frame of the wrong size comes after the drawing.
        bool refused_between;
        std::vector<Draw> draws;
        // In the source's coordinates.
        std::vector<Rect> expected;
    };
    const Rect screen(0, 0, 1920, 1080);
    const Case cases[] = {
        {"a still screen", screen, false, {}, {}},
        {"one rectangle",
         screen,
         false,
         {{Rect::makeXYWH(100, 200, 30, 40), 0x3366CC}},
         {Rect::makeXYWH(100, 200, 30, 40)}},
        {"two rectangles apart",
         screen,
         false,
         {{Rect::makeXYWH(10, 10, 20, 20), 0x112233},
          {Rect::makeXYWH(1500, 900, 50, 60), 0x445566}},
         {Rect::makeXYWH(10, 10, 20, 20), Rect::makeXYWH(1500, 900, 50, 60)}},
        {"a capture refused in between loses nothing",
         screen,
         true,
         {{Rect::makeXYWH(10, 10, 5, 5), 0x778899}},
         {Rect::makeXYWH(10, 10, 5, 5)}},
        {"a monitor gets the part drawn on it, in its own coordinates",
         Rect::makeXYWH(960, 0, 960, 1080),
         false,
         {{Rect::makeXYWH(900, 100, 100, 50), 0xAA0000}},
         {Rect::makeXYWH(0, 100, 40, 50)}},
    };
    constexpr uint32_t kUntouched = 0x5A5A5A;

    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        ASSERT_TRUE(screen_->fill(screen, 0x000000));
        int64_t monitor_id = DesktopBackend::kWholeDesktop;
        if (test_case.area != screen)
        {
            ASSERT_TRUE(screen_->setMonitor("PART", test_case.area, false, false));
            std::optional<std::vector<DesktopMonitor>> monitors =
                backend_->createMonitorLayout()->monitors();
            ASSERT_TRUE(monitors);
            auto found =
                std::find_if(monitors->begin(), monitors->end(),
                             [](const DesktopMonitor& monitor) { return monitor.name == "PART"; });
            ASSERT_NE(found, monitors->end());
            monitor_id = found->id;
        }
        std::unique_ptr<FrameSource> source = backend_->createFrameSource(monitor_id);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->rect(), test_case.area);
        const Size size = test_case.area.size();
        std::unique_ptr<Frame> frame = FrameSimple::create(size, PixelFormat::ARGB());
        ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
        for (int y = 0; y < size.height(); ++y)
            std::memset(frame->frameDataAtPos(Point(0, y)), 0x5A,
                        static_cast<size_t>(size.width()) * 4);
        for (const Draw& draw : test_case.draws)
            ASSERT_TRUE(screen_->fill(draw.rect, draw.rgb));
        if (test_case.refused_between)
        {
            std::unique_ptr<Frame> small = FrameSimple::create(Size(64, 64), PixelFormat::ARGB());
            ASSERT_EQ(source->captureFrame(small.get()), FrameSource::Result::TEMPORARY_ERROR);
        }

        ASSERT_EQ(source->updateFrame(frame.get()), FrameSource::Result::CAPTURED);
        Region expected;
        for (const Rect& rect : test_case.expected)
            expected.addRect(rect);
        EXPECT_TRUE(frame->updatedRegion()->equals(expected));

        // The region holds the screen of now, the rest what the frame held.
        std::unique_ptr<FrameSource> fresh = backend_->createFrameSource(monitor_id);
        ASSERT_TRUE(fresh);
        std::unique_ptr<Frame> now = FrameSimple::create(size, PixelFormat::ARGB());
        ASSERT_EQ(fresh->captureFrame(now.get()), FrameSource::Result::CAPTURED);
        int wrong = 0;
        for (int y = 0; y < size.height(); ++y)
        {
            for (int x = 0; x < size.width(); ++x)
            {
                const bool changed =
                    std::any_of(test_case.expected.begin(), test_case.expected.end(),
                                [x, y](const Rect& rect) { return rect.contains(x, y); });
                const uint32_t want = changed ? pixel(*now, x, y) : kUntouched;
                wrong += pixel(*frame, x, y) != want ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A caller that follows the pointer apart from the pictures (the GDI stand-in's GetCursorInfo)
// sees it move and change shape without taking one.
TEST_F(X11DesktopBackendTest, ThePointerIsFollowedWithoutAPicture)
{
    std::unique_ptr<FrameSource> source =
        backend_->createFrameSource(DesktopBackend::kWholeDesktop);
    ASSERT_TRUE(source);
    ::Display* display = screen_->connection()->display();
    const Window root = screen_->connection()->rootWindow();

    XWarpPointer(display, None, root, 0, 0, 0, 0, 700, 300);
    ASSERT_TRUE(screen_->connection()->sync());
    ASSERT_EQ(source->updateCursor(), FrameSource::Result::CAPTURED);
    EXPECT_TRUE(source->cursorShape());
    EXPECT_EQ(source->cursorPosition(), Point(700, 300));

    XWarpPointer(display, None, root, 0, 0, 0, 0, 20, 40);
    ASSERT_TRUE(screen_->defineCursor({"###", "#.#", "###"}, 0xFFFFFF, 0x000000, 1, 1));
    ASSERT_EQ(source->updateCursor(), FrameSource::Result::CAPTURED);
    EXPECT_EQ(source->cursorPosition(), Point(20, 40));
    const MouseCursor* shape = source->cursorShape();
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size(), Size(3, 3));
    EXPECT_FALSE(source->cursorShape());

    // What was drawn meanwhile still reaches the first picture, which is whole.
    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(5, 5, 10, 10), 0xFF0000));
    ASSERT_EQ(source->updateCursor(), FrameSource::Result::CAPTURED);
    std::unique_ptr<Frame> frame = FrameSimple::create(source->rect().size(), PixelFormat::ARGB());
    ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
    EXPECT_TRUE(frame->updatedRegion()->equals(Region(Rect::makeSize(frame->size()))));
    EXPECT_EQ(pixel(*frame, 5, 5), 0xFF0000u);

    const std::string mode = screen_->addMode(Size(1280, 720), 60);
    ASSERT_FALSE(mode.empty());
    ASSERT_TRUE(screen_->switchMode(mode));
    EXPECT_EQ(source->updateCursor(), FrameSource::Result::PERMANENT_ERROR);
}

// A caller about to hand out a picture it took earlier learns that the server went, without a
// request that would wait for it.
TEST_F(X11DesktopBackendTest, ASourceTellsItEndedWhenItsServerWent)
{
    std::unique_ptr<FrameSource> source =
        backend_->createFrameSource(DesktopBackend::kWholeDesktop);
    ASSERT_TRUE(source);
    std::unique_ptr<Frame> frame = FrameSimple::create(source->rect().size(), PixelFormat::ARGB());
    ASSERT_EQ(source->captureFrame(frame.get()), FrameSource::Result::CAPTURED);
    EXPECT_FALSE(source->ended());
    screen_->xvfb()->kill();
    EXPECT_TRUE(source->ended());
    EXPECT_EQ(source->updateFrame(frame.get()), FrameSource::Result::PERMANENT_ERROR);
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

TEST_F(X11DesktopBackendTest, DisplayModesChangeAMonitorAndPutItBack)
{
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    ASSERT_FALSE(screen_->addMode(Size(1024, 768), 60).empty());
    std::unique_ptr<DisplayModes> modes = backend_->createDisplayModes();
    std::unique_ptr<MonitorLayout> layout = backend_->createMonitorLayout();
    ASSERT_TRUE(modes);
    ASSERT_TRUE(layout);
    const std::optional<DisplayMode> start = modes->currentMode(0);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->size, Size(1920, 1080));
    const DisplayMode small{Size(1280, 720), 60, 0};
    const DisplayMode smaller{Size(1024, 768), 60, 0};
    const std::vector<DisplayMode> listed = modes->modes(0);
    EXPECT_NE(std::find(listed.begin(), listed.end(), small), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), smaller), listed.end());

    // The screen follows the monitor; a second change keeps the first mode to go back to.
    ASSERT_EQ(modes->setMode(0, small, std::nullopt), DisplayModes::Result::DONE);
    EXPECT_EQ(modes->currentMode(0), small);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1280, 720));
    ASSERT_EQ(modes->setMode(0, smaller, std::nullopt), DisplayModes::Result::DONE);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1024, 768));

    // What does not exist changes nothing.
    EXPECT_EQ(modes->setMode(0, DisplayMode{Size(1280, 720), 75, 0}, std::nullopt),
              DisplayModes::Result::NO_SUCH_MODE);
    EXPECT_EQ(modes->setMode(7, small, std::nullopt), DisplayModes::Result::NO_SUCH_MODE);
    EXPECT_TRUE(modes->modes(7).empty());
    EXPECT_FALSE(modes->currentMode(7));
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1024, 768));

    // Another object has changed nothing to put back.
    std::unique_ptr<DisplayModes> other = backend_->createDisplayModes();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->restore(0), DisplayModes::Result::DONE);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1024, 768));

    modes->restoreAll();
    EXPECT_EQ(modes->currentMode(0), start);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(modes->restore(0), DisplayModes::Result::DONE);
    EXPECT_EQ(layout->desktopRect(), Rect(0, 0, 1920, 1080));
}

// The layout keeps the screen's rectangle and the pointer's button map, and follows what another
// program changes, also when it is asked for nothing else (as on the input thread).
TEST_F(X11DesktopBackendTest, TheLayoutsKeptValuesFollowAnotherProgramsChanges)
{
    const std::string small = screen_->addMode(Size(1280, 720), 60);
    const std::string smaller = screen_->addMode(Size(800, 600), 60);
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(smaller.empty());
    std::unique_ptr<MonitorLayout> layout = backend_->createMonitorLayout();
    ASSERT_TRUE(layout);
    ::Display* display = screen_->connection()->display();
    // A new map has as many buttons as the pointer (the wheel's among them).
    unsigned char map[32] = {};
    const int buttons = XGetPointerMapping(display, map, sizeof(map));
    ASSERT_GE(buttons, 3);
    struct Step
    {
        // The screen's mode to switch to; empty for the one it has.
        std::string mode;
        bool swapped;
        Rect rect;
    };
    const Step steps[] = {
        {"", false, Rect(0, 0, 1920, 1080)},
        {small, true, Rect(0, 0, 1280, 720)},
        {smaller, false, Rect(0, 0, 800, 600)},
    };
    for (const Step& step : steps)
    {
        if (!step.mode.empty())
        {
            ASSERT_TRUE(screen_->switchMode(step.mode)) << step.mode;
        }
        map[0] = step.swapped ? 3 : 1;
        map[2] = step.swapped ? 1 : 3;
        ASSERT_EQ(XSetPointerMapping(display, map, buttons), MappingSuccess);
        ASSERT_TRUE(screen_->connection()->sync());
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return layout->desktopRect() == step.rect &&
                       layout->buttonsSwapped() == step.swapped;
            },
            std::chrono::seconds(5)))
            << step.mode << " " << layout->desktopRect() << " " << layout->buttonsSwapped();
    }
}

TEST_F(X11DesktopBackendTest, AMonitorWithoutAnOutputHasNoModes)
{
    ASSERT_TRUE(screen_->setMonitor("LEFT", Rect(0, 0, 960, 1080), true, false));
    std::unique_ptr<MonitorLayout> layout = backend_->createMonitorLayout();
    std::unique_ptr<DisplayModes> modes = backend_->createDisplayModes();
    ASSERT_TRUE(layout);
    ASSERT_TRUE(modes);
    std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
    ASSERT_TRUE(monitors);
    auto left = std::find_if(monitors->begin(), monitors->end(),
                             [](const DesktopMonitor& monitor) { return monitor.name == "LEFT"; });
    ASSERT_NE(left, monitors->end());
    EXPECT_TRUE(modes->modes(left->id).empty());
    EXPECT_FALSE(modes->currentMode(left->id));
    EXPECT_EQ(modes->setMode(left->id, DisplayMode{Size(1920, 1080), 0, 0}, std::nullopt),
              DisplayModes::Result::NO_SUCH_MODE);
}

// The local devices are switched off and on again; XTest's stay on, so injection goes on.
TEST_F(X11DesktopBackendTest, BlockingStopsTheLocalDevicesOnly)
{
    ::Display* display = screen_->connection()->display();
    auto enabledDevices = [display]() {
        std::vector<std::string> names;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i)
        {
            if (devices[i].enabled && devices[i].use != XIMasterPointer &&
                devices[i].use != XIMasterKeyboard)
            {
                names.emplace_back(devices[i].name);
            }
        }
        XIFreeDeviceInfo(devices);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> all = enabledDevices();
    ASSERT_NE(std::find(all.begin(), all.end(), "Xvfb mouse"), all.end());
    const std::vector<std::string> xtest = {"Virtual core XTEST keyboard",
                                            "Virtual core XTEST pointer"};

    std::unique_ptr<LocalInputBlocker> blocker = backend_->createLocalInputBlocker();
    ASSERT_TRUE(blocker);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(blocker->setBlocked(true));
        EXPECT_EQ(enabledDevices(), xtest);
    }
    ASSERT_TRUE(blocker->setBlocked(false));
    EXPECT_EQ(enabledDevices(), all);

    // A blocker that goes lets the devices work again.
    ASSERT_TRUE(blocker->setBlocked(true));
    EXPECT_EQ(enabledDevices(), xtest);
    blocker.reset();
    EXPECT_EQ(enabledDevices(), all);
}

// The person at the computer moves the pointer: reported with its position; what XTest puts in
// (the input of InputInjection, whoever sends it) is not.
TEST_F(X11DesktopBackendTest, LocalInputWatchSeesTheLocalPointerOnly)
{
    class Listener final : public LocalInputWatch::Listener
    {
    public:
        void onLocalPointerInput(const Point& position) final { positions.push_back(position); }
        std::vector<Point> positions;
    } listener;
    std::unique_ptr<LocalInputWatch> watch = backend_->createLocalInputWatch(&listener, nullptr);
    ASSERT_TRUE(watch);

    // Runs this thread's queue, which reads the watch's display, for |duration|.
    auto pumpFor = [](std::chrono::milliseconds duration) {
        constexpr win::DWORD kWaitMs = 20;
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline)
        {
            win::MSG message;
            while (win::peekMessage(&message, nullptr, 0, 0, win::PM_REMOVE))
                win::dispatchMessage(&message);
            win::msgWaitForMultipleObjectsEx(0, nullptr, kWaitMs, win::QS_ALLINPUT, 0);
        }
    };

    ::Display* display = screen_->connection()->display();
    std::unique_ptr<InputInjection> input = backend_->createInputInjection();
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->movePointer(Point(40, 50)));
    ASSERT_TRUE(input->pressButton(InputInjection::Button::LEFT, true));
    ASSERT_TRUE(input->pressButton(InputInjection::Button::LEFT, false));
    ASSERT_TRUE(input->flush());
    XTestFakeMotionEvent(display, -1, 60, 70, CurrentTime);
    ASSERT_TRUE(screen_->connection()->sync());
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(listener.positions.empty());

    // The screen's own mouse, as a local device moves it.
    XDevice* mouse = nullptr;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display, &count);
    for (int i = 0; i < count; ++i)
    {
        if (std::string_view(devices[i].name) == "Xvfb mouse")
            mouse = XOpenDevice(display, devices[i].id);
    }
    XFreeDeviceList(devices);
    ASSERT_TRUE(mouse);
    int axes[2] = {300, 310};
    XTestFakeDeviceMotionEvent(display, mouse, False, 0, axes, 2, CurrentTime);
    XCloseDevice(display, mouse);
    ASSERT_TRUE(screen_->connection()->sync());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listener.positions.empty() && std::chrono::steady_clock::now() < deadline)
        pumpFor(std::chrono::milliseconds(50));
    ASSERT_FALSE(listener.positions.empty());
    EXPECT_EQ(listener.positions.back(), Point(300, 310));
}

// A viewer's pointer over the desktop: black is cut away (the screen shows through), the rest and
// the name on its white box are drawn; the window takes no clicks, shows only once moved, follows
// the moves, hides, tells the screen's changes and goes with the overlay.
TEST_F(X11DesktopBackendTest, RemoteCursorOverlayDrawsThePointerAndNameOverTheScreen)
{
    constexpr uint32_t kRed = 0xFF0000;
    constexpr uint32_t kWhite = 0xFFFFFF;
    constexpr uint32_t kBlue = 0x0000FF;
    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(0, 0, 400, 300), kRed));
    ::Display* display = screen_->connection()->display();

    // A 4 x 4 pointer on black: a white diagonal and a blue corner.
    RemoteCursorOverlay::Look look;
    look.name = "Ström";
    look.window_class = "TestCursorClass";
    look.pointer_size = Size(4, 4);
    look.pointer_pixels.assign(16, 0x000000);
    for (int i = 0; i < 4; ++i)
        look.pointer_pixels[static_cast<size_t>(i) * 4 + i] = kWhite;
    look.pointer_pixels[3] = kBlue;
    look.pointer_extent = Size(3, 3);
    look.margin = 5;
    look.font_family = "sans";
    look.font_pixel_size = 13;
    look.text_color = 0x101010;
    look.opacity = 200;

    std::unique_ptr<RemoteCursorOverlay> overlay = backend_->createRemoteCursorOverlay();
    ASSERT_TRUE(overlay);
    int desktop_changes = 0;
    int error = 0;
    auto on_desktop_change = [&desktop_changes]() { ++desktop_changes; };
    ASSERT_TRUE(overlay->create(look, on_desktop_change, &error)) << error;
    EXPECT_TRUE(overlay->hasNameFont());

    // The window as another client sees it.
    auto findWindow = [display]() -> ::Window {
        ::Window root = 0, parent = 0, found = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i)
        {
            XClassHint hint = {};
            if (!XGetClassHint(display, children[i], &hint))
                continue;
            if (std::string_view(hint.res_class) == "TestCursorClass")
                found = children[i];
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (children)
            XFree(children);
        return found;
    };
    auto attributes = [display](::Window window) {
        XWindowAttributes result = {};
        XGetWindowAttributes(display, window, &result);
        return result;
    };
    const ::Window window = findWindow();
    ASSERT_NE(window, 0u);
    XWindowAttributes shown = attributes(window);
    EXPECT_NE(shown.map_state, IsViewable);
    EXPECT_TRUE(shown.override_redirect);
    // The extent, the margin and a line of text.
    EXPECT_GT(shown.width, 3 + 5 + 20);
    EXPECT_GT(shown.height, 3 + 5 + 8);

    int rectangles = -1, ordering = 0;
    XRectangle* input = XShapeGetRectangles(display, window, ShapeInput, &rectangles, &ordering);
    if (input)
        XFree(input);
    EXPECT_EQ(rectangles, 0) << "clicks must pass through";

    auto property = [display, window](const char* name) -> std::string {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string result;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                               AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
            data)
        {
            result.assign(reinterpret_cast<char*>(data),
                          format == 32 ? items * sizeof(long) : items);
            XFree(data);
        }
        return result;
    };
    EXPECT_EQ(property("_NET_WM_NAME"), look.name);
    const std::string opacity = property("_NET_WM_WINDOW_OPACITY");
    ASSERT_EQ(opacity.size(), sizeof(long));
    unsigned long opacity_value = 0;
    std::memcpy(&opacity_value, opacity.data(), sizeof(long));
    // Xlib hands 32-bit items out as longs, sign-extended.
    EXPECT_EQ(opacity_value & 0xFFFFFFFFul, 0xFFFFFFFFul * 200 / 255);

    ASSERT_TRUE(overlay->moveTo(Point(100, 50)));
    ASSERT_TRUE(test::waitUntil(
        [&]() {
            const XWindowAttributes now = attributes(window);
            return now.map_state == IsViewable && now.x == 100 && now.y == 50;
        },
        std::chrono::seconds(10)));
    XImage* image = XGetImage(display, DefaultRootWindow(display), 100, 50,
                              static_cast<unsigned int>(shown.width),
                              static_cast<unsigned int>(shown.height), AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    auto at = [image](int x, int y) { return XGetPixel(image, x, y) & 0xFFFFFF; };
    EXPECT_EQ(at(1, 1), kWhite);
    EXPECT_EQ(at(3, 0), kBlue);
    EXPECT_EQ(at(0, 1), kRed) << "black is transparent";
    EXPECT_EQ(at(1, shown.height - 1), kRed) << "beside the name's box";
    EXPECT_EQ(at(shown.width - 1, shown.height - 1), kRed) << "beyond the name's box";
    // The name: dark text on white, over the whole box (one pixel beyond the extent, the margin
    // less that pixel short of the window's edges).
    int dark = 0;
    int red = 0;
    for (int y = 4; y < shown.height - 4; ++y)
    {
        for (int x = 4; x < shown.width - 4; ++x)
        {
            dark += at(x, y) == 0x101010 ? 1 : 0;
            red += at(x, y) == kRed ? 1 : 0;
        }
    }
    XDestroyImage(image);
    EXPECT_GT(dark, 0);
    EXPECT_EQ(red, 0);

    ASSERT_TRUE(overlay->moveTo(Point(-10, 200)));
    EXPECT_TRUE(
        test::waitUntil([&]() { return attributes(window).x == -10; }, std::chrono::seconds(10)));
    ASSERT_TRUE(overlay->hide());
    EXPECT_TRUE(test::waitUntil([&]() { return attributes(window).map_state != IsViewable; },
                                std::chrono::seconds(10)));

    // A new screen size, read from the queue of the thread that made the overlay.
    ASSERT_FALSE(screen_->addMode(Size(1280, 720), 60).empty());
    std::unique_ptr<DisplayModes> modes = backend_->createDisplayModes();
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->setMode(0, DisplayMode{Size(1280, 720), 60, 0}, std::nullopt),
              DisplayModes::Result::DONE);
    EXPECT_TRUE(test::waitUntil(
        [&]() {
            win::MSG message;
            while (win::peekMessage(&message, nullptr, 0, 0, win::PM_REMOVE))
                win::dispatchMessage(&message);
            win::msgWaitForMultipleObjectsEx(0, nullptr, 20, win::QS_ALLINPUT, 0);
            return desktop_changes > 0;
        },
        std::chrono::seconds(10)));
    modes->restoreAll();

    overlay.reset();
    EXPECT_TRUE(test::waitUntil([&]() { return findWindow() == 0; }, std::chrono::seconds(10)));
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

// The SendInput stand-in over the X backend: a relative move goes from where the pointer is, and
// the lock keys come from the same injection. The layout tells the screen's pixel size.
TEST_F(X11DesktopBackendTest, SendInputMovesByPixelsOverTheBackend)
{
    DesktopBackend::setForProcess(backend_);
    win::INPUT inputs[2];
    inputs[0].type = win::INPUT_MOUSE;
    inputs[0].mi.dx = 65535 / 2;
    inputs[0].mi.dy = 65535 / 2;
    inputs[0].mi.dwFlags = win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_ABSOLUTE;
    inputs[1].type = win::INPUT_MOUSE;
    inputs[1].mi.dx = 25;
    inputs[1].mi.dy = -40;
    inputs[1].mi.dwFlags = win::MOUSEEVENTF_MOVE;
    const test::ScopedEnvironmentVariable display("DISPLAY", screen_->xvfb()->displayName());
    EXPECT_EQ(win::sendInput(2, inputs, sizeof(win::INPUT)), 2u);
    // A reply on the injecting connection: the server has handled the moves.
    EXPECT_EQ(win::getKeyState(static_cast<int>(win::VK_CAPITAL)), 0);

    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(screen_->connection()->display(), screen_->connection()->rootWindow(), &root,
                  &child, &root_x, &root_y, &x, &y, &mask);
    EXPECT_EQ(Point(root_x, root_y), Point(960 + 25, 540 - 40));

    std::unique_ptr<MonitorLayout> layout = backend_->createMonitorLayout();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->bitsPerPixel(), 32u);
    win::releaseThreadInput();
    DesktopBackend::setForProcess(nullptr);
}

} // namespace
} // namespace base
