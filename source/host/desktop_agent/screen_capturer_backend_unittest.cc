#include "host/desktop_agent/screen_capturer_backend.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/test/scoped_environment_variable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace host {
namespace {

using Result = base::FrameSource::Result;

bool holds(const base::Region& region, const base::Point& point)
{
    for (base::Region::Iterator it(region); !it.isAtEnd(); it.advance())
    {
        if (it.rect().contains(point.x(), point.y()))
            return true;
    }
    return false;
}

// What a scripted source does at each capture: its result and, for a picture, one pixel it
// paints over a grey screen.
struct Step
{
    Result result = Result::CAPTURED;
    base::Point painted{-1, -1};
};

struct Script
{
    std::deque<Step> steps;
    // The damage told with each picture, in turn; none told when unset or used up.
    std::deque<std::optional<base::Rect>> damages;
    bool reports_changes = false;
    int sources_made = 0;
    // The sources told whom to tell of their pictures, and what the last one was given.
    int sources_watched = 0;
    std::function<void()> on_picture;
};

// A desktop like a compositor's screen cast: pictures without a changed region, the cursor as
// metadata.
class ScriptedSource final : public base::FrameSource
{
public:
    explicit ScriptedSource(Script* script) : script_(script) {}

    base::Rect rect() final { return base::Rect::makeXYWH(100, 50, 64, 48); }
    bool reportsChanges() const final { return script_->reports_changes; }
    Result captureFrame(base::Frame* frame) final
    {
        if (script_->steps.empty())
            return Result::TEMPORARY_ERROR;
        const Step step = script_->steps.front();
        script_->steps.pop_front();
        if (step.result != Result::CAPTURED)
            return step.result;
        for (int y = 0; y < frame->size().height(); ++y)
            std::memset(frame->frameDataAtPos(base::Point(0, y)), 0x80,
                        static_cast<size_t>(frame->size().width()) * 4);
        if (step.painted.x() >= 0)
            std::memset(frame->frameDataAtPos(step.painted), 0xFF, 4);
        if (script_->reports_changes)
        {
            frame->updatedRegion()->clear();
            frame->updatedRegion()->addRect(base::Rect::makeXYWH(1, 2, 3, 4));
        }
        damage_.reset();
        if (!script_->damages.empty())
        {
            if (script_->damages.front())
                damage_ = base::Region(*script_->damages.front());
            script_->damages.pop_front();
        }
        return Result::CAPTURED;
    }
    const base::Region* damage() const final { return damage_ ? &*damage_ : nullptr; }
    const base::MouseCursor* cursorShape() final { return nullptr; }
    std::optional<base::Point> cursorPosition() final { return base::Point(7, 8); }
    void watchPictures(std::function<void()> on_picture) final
    {
        ++script_->sources_watched;
        script_->on_picture = std::move(on_picture);
    }

private:
    Script* script_;
    std::optional<base::Region> damage_;
};

class ScriptedBackend final : public base::DesktopBackend
{
public:
    ScriptedBackend(base::DesktopKind kind, Script* script,
                    base::FrameReading reading = base::FrameReading::SHARED_BY_DESKTOP)
        : kind_(kind), script_(script)
    {
        setFrameReading(reading);
    }

    base::DesktopKind kind() const final { return kind_; }
    std::unique_ptr<base::FrameSource> createFrameSource(int64_t /* monitor_id */) final
    {
        ++script_->sources_made;
        return std::make_unique<ScriptedSource>(script_);
    }
    bool supports(base::DesktopFacility facility) const final
    {
        return facility == base::DesktopFacility::FRAMES;
    }

private:
    const base::DesktopKind kind_;
    Script* script_;
};

// Without change reports the changes are found against the previous frame, across
// the ring of two frames; a source that ends is made again and starts whole.
TEST(ScreenCapturerBackendTest, ChangesAreFoundWhereTheBackendReportsNone)
{
    Script script;
    script.steps = {{Result::CAPTURED, {-1, -1}},        {Result::CAPTURED, {40, 30}},
                    {Result::CAPTURED, {40, 30}},        {Result::CAPTURED, {-1, -1}},
                    {Result::TEMPORARY_ERROR, {-1, -1}}, {Result::CAPTURED, {5, 5}},
                    {Result::PERMANENT_ERROR, {-1, -1}}, {Result::CAPTURED, {5, 5}}};
    ScreenCapturerBackend capturer(
        std::make_shared<ScriptedBackend>(base::DesktopKind::WAYLAND, &script));
    EXPECT_EQ(capturer.type(), ScreenCapturer::Type::LINUX_WAYLAND);
    const base::Rect whole = base::Rect::makeSize(base::Size(64, 48));

    struct Expected
    {
        bool frame;
        // Points the region must hold, and one it must not (-1: none).
        std::vector<base::Point> inside;
        base::Point outside;
    };
    const Expected expected[] = {
        {true, {{0, 0}, {63, 47}}, {-1, -1}},
        {true, {{40, 30}}, {0, 0}},
        {true, {}, {40, 30}},       // the same picture again: nothing changed
        {true, {{40, 30}}, {0, 0}}, // the pixel went back
        {false, {}, {-1, -1}},
        // After a failed capture the previous picture is not trusted: the whole frame.
        {true, {{0, 0}, {63, 47}}, {-1, -1}},
        {false, {}, {-1, -1}},
        {true, {{0, 0}, {63, 47}}, {-1, -1}},
    };
    int step = 0;
    for (const Expected& entry : expected)
    {
        SCOPED_TRACE(step++);
        ScreenCapturer::Error error = ScreenCapturer::Error::PERMANENT;
        const base::Frame* frame = capturer.captureFrame(&error);
        ASSERT_EQ(frame != nullptr, entry.frame);
        if (!frame)
        {
            EXPECT_EQ(error, ScreenCapturer::Error::TEMPORARY);
            continue;
        }
        EXPECT_EQ(error, ScreenCapturer::Error::SUCCEEDED);
        EXPECT_EQ(frame->size(), whole.size());
        EXPECT_EQ(frame->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::LINUX_WAYLAND));
        const base::Region& region = *const_cast<base::Frame*>(frame)->updatedRegion();
        if (entry.inside.empty())
        {
            EXPECT_TRUE(region.isEmpty());
        }
        for (const base::Point& point : entry.inside)
            EXPECT_TRUE(holds(region, point)) << point;
        if (entry.outside.x() >= 0)
        {
            EXPECT_FALSE(holds(region, entry.outside));
        }
    }
    EXPECT_EQ(script.sources_made, 2);
    EXPECT_EQ(capturer.cursorPosition(), base::Point(7, 8));
}

// Where the source tells its damage, only it is compared: a change outside it is not
// looked for (a source's damage is trusted), one inside is found, and an empty damage finds
// nothing. Without damage the whole picture is compared again.
TEST(ScreenCapturerBackendTest, OnlyTheDamageToldIsCompared)
{
    const base::Rect around_40_30 = base::Rect::makeXYWH(36, 26, 8, 8);
    const base::Rect around_5_5 = base::Rect::makeXYWH(0, 0, 10, 10);
    Script script;
    script.steps = {{Result::CAPTURED, {-1, -1}},
                    {Result::CAPTURED, {40, 30}},
                    {Result::CAPTURED, {5, 5}},
                    {Result::CAPTURED, {5, 5}},
                    {Result::CAPTURED, {20, 20}}};
    script.damages = {
        around_5_5, // the first picture is whole anyway
        around_40_30,
        around_5_5,   // (40, 30) went back too, untold
        base::Rect(), // the same picture again
        std::nullopt, // nothing told
    };
    ScreenCapturerBackend capturer(
        std::make_shared<ScriptedBackend>(base::DesktopKind::WAYLAND, &script));
    const struct
    {
        std::vector<base::Point> inside;
        std::vector<base::Point> outside;
    } expected[] = {
        {{{0, 0}, {63, 47}}, {}},         // whole
        {{{40, 30}}, {{0, 0}, {5, 5}}},   // the change told
        {{{5, 5}}, {{40, 30}}},           // only the change told
        {{}, {{5, 5}, {40, 30}}},         // nothing
        {{{5, 5}, {20, 20}}, {{40, 30}}}, // compared whole again
    };
    int step = 0;
    for (const auto& entry : expected)
    {
        SCOPED_TRACE(step++);
        ScreenCapturer::Error error;
        const base::Frame* frame = capturer.captureFrame(&error);
        ASSERT_TRUE(frame);
        const base::Region& region = frame->constUpdatedRegion();
        if (entry.inside.empty())
        {
            EXPECT_TRUE(region.isEmpty());
        }
        for (const base::Point& point : entry.inside)
            EXPECT_TRUE(holds(region, point)) << point;
        for (const base::Point& point : entry.outside)
            EXPECT_FALSE(holds(region, point)) << point;
    }
}

// The changes a backend reports are the damage told like any other: kept where a pixel differs
// from the frame handed out before, dropped where none does.
TEST(ScreenCapturerBackendTest, ReportedChangesAreNarrowedToWhatDiffers)
{
    Script script;
    script.reports_changes = true;
    script.steps = {
        {Result::CAPTURED, {-1, -1}}, {Result::CAPTURED, {2, 3}}, {Result::CAPTURED, {2, 3}}};
    ScreenCapturerBackend capturer(std::make_shared<ScriptedBackend>(
        base::DesktopKind::X11, &script, base::FrameReading::AS_WINDOWS_DISPLAY));
    EXPECT_EQ(capturer.type(), ScreenCapturer::Type::LINUX_X11);
    const base::Region reported(base::Rect::makeXYWH(1, 2, 3, 4));
    const base::Region expected[] = {reported, reported, base::Region()};
    for (const base::Region& region : expected)
    {
        ScreenCapturer::Error error;
        const base::Frame* frame = capturer.captureFrame(&error);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->constUpdatedRegion().equals(region));
    }
}

// A backend of a third kind, neither X's nor GNOME's, registered for its desktop and read when
// asked (as a compositor's screen copy is): the capturer choice gives it the backend capturer,
// typed by the desktop's kind, not the stand-ins of the Windows capturers.
Script* g_third_script = nullptr;

TEST(ScreenCapturerBackendTest, ABackendReadOnRequestIsCapturedWithItsOwnKind)
{
    Script script;
    script.steps = {{Result::CAPTURED, {-1, -1}}};
    g_third_script = &script;
    constexpr char kName[] = "screen copy";
    base::DesktopBackend::registerBackend(
        {kName,
         base::DesktopKind::WAYLAND,
         {"ThirdDesktop"},
         false,
         [](const base::DesktopSessionVariables&) -> std::shared_ptr<base::DesktopBackend> {
             return std::make_shared<ScriptedBackend>(base::DesktopKind::WAYLAND, g_third_script);
         },
         base::FrameReading::ON_REQUEST});
    {
        base::test::ScopedEnvironmentVariable type("XDG_SESSION_TYPE", "wayland");
        base::test::ScopedEnvironmentVariable display("WAYLAND_DISPLAY", "wayland-third");
        base::test::ScopedEnvironmentVariable desktop("XDG_CURRENT_DESKTOP", "ThirdDesktop");
        base::DesktopBackend::setForProcess(nullptr);
        ASSERT_EQ(base::DesktopBackend::forProcess()->frameReading(),
                  base::FrameReading::ON_REQUEST);

        std::unique_ptr<ScreenCapturer> capturer =
            ScreenCapturer::create(ScreenCapturer::Type::DEFAULT);
        ASSERT_TRUE(capturer);
        EXPECT_EQ(capturer->type(), ScreenCapturer::Type::LINUX_WAYLAND);
        ScreenCapturer::Error error;
        const base::Frame* frame = capturer->captureFrame(&error);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::LINUX_WAYLAND));
        EXPECT_EQ(script.sources_made, 1) << "its own frame source";
    }
    base::DesktopBackend::registerBackend(
        {kName, base::DesktopKind::WAYLAND, {"ThirdDesktop"}, false, nullptr});
    base::DesktopBackend::setForProcess(nullptr);
    g_third_script = nullptr;
}

// The person at the computer stopping the sharing holds: the capture says so once, and no new
// source (a new session with the compositor, which the desktop would show as shared again) is
// made, whatever the captures or a screen choice ask, until reset() begins a new sharing. A
// source that merely ended is made again at once.
TEST(ScreenCapturerBackendTest, AStopAtTheDesktopHoldsUntilReset)
{
    Script script;
    script.steps = {
        {Result::CAPTURED, {-1, -1}}, {Result::STOPPED, {-1, -1}}, {Result::CAPTURED, {-1, -1}}};
    ScreenCapturerBackend capturer(
        std::make_shared<ScriptedBackend>(base::DesktopKind::WAYLAND, &script));
    ScreenCapturer::Error error = ScreenCapturer::Error::SUCCEEDED;
    ASSERT_TRUE(capturer.captureFrame(&error));

    EXPECT_FALSE(capturer.captureFrame(&error));
    EXPECT_EQ(error, ScreenCapturer::Error::STOPPED);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(capturer.captureFrame(&error));
        EXPECT_EQ(error, ScreenCapturer::Error::TEMPORARY);
    }
    EXPECT_TRUE(capturer.selectScreen(ScreenCapturer::kFullDesktopScreenId));
    EXPECT_FALSE(capturer.captureFrame(&error));
    EXPECT_EQ(script.sources_made, 1);

    capturer.reset();
    EXPECT_TRUE(capturer.captureFrame(&error));
    EXPECT_EQ(error, ScreenCapturer::Error::SUCCEEDED);
    EXPECT_EQ(script.sources_made, 2);
}

// The news of new pictures reaches the source there is when it is asked for, and every source
// made later, after one ended too.
TEST(ScreenCapturerBackendTest, EverySourceTellsTheWatcherOfItsPictures)
{
    Script script;
    script.steps = {{Result::CAPTURED, {-1, -1}},
                    {Result::PERMANENT_ERROR, {-1, -1}},
                    {Result::CAPTURED, {-1, -1}}};
    ScreenCapturerBackend capturer(
        std::make_shared<ScriptedBackend>(base::DesktopKind::WAYLAND, &script));
    ScreenCapturer::Error error = ScreenCapturer::Error::SUCCEEDED;
    ASSERT_TRUE(capturer.captureFrame(&error));
    EXPECT_EQ(script.sources_watched, 0);

    int told = 0;
    capturer.watchPictures([&told]() { ++told; });
    EXPECT_EQ(script.sources_watched, 1);
    EXPECT_FALSE(capturer.captureFrame(&error));
    ASSERT_TRUE(capturer.captureFrame(&error));
    EXPECT_EQ(script.sources_made, 2);
    EXPECT_EQ(script.sources_watched, 2);
    ASSERT_TRUE(script.on_picture);
    script.on_picture();
    EXPECT_EQ(told, 1);
}

} // namespace
} // namespace host
