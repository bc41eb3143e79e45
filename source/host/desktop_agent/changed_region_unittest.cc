// The changed region a viewer gets does not depend on the desktop it was captured from: X's
// capturer (duplication over the X server's damage) and the backend capturer of a compositor that
// tells its damage hand out the same rectangles for the same change.

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"
#include "host/desktop_agent/screen_capturer_backend.h"
#include "host/desktop_agent/win/screen_capturer_dxgi.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace host {
namespace {

using base::Rect;

// A compositor's screen cast: it hands out the picture it is given, with the damage it is given.
class CastSource final : public base::FrameSource
{
public:
    CastSource(const base::Frame** picture, const base::Region* damage)
        : picture_(picture), damage_(damage)
    {}

    base::Rect rect() final { return Rect::makeSize((*picture_)->size()); }
    bool reportsChanges() const final { return false; }
    Result captureFrame(base::Frame* frame) final
    {
        const base::Frame& picture = **picture_;
        for (int y = 0; y < picture.size().height(); ++y)
        {
            std::memcpy(frame->frameDataAtPos(base::Point(0, y)),
                        picture.frameDataAtPos(base::Point(0, y)),
                        static_cast<size_t>(picture.size().width()) * 4);
        }
        return Result::CAPTURED;
    }
    const base::Region* damage() const final { return damage_; }
    const base::MouseCursor* cursorShape() final { return nullptr; }
    std::optional<base::Point> cursorPosition() final { return std::nullopt; }

private:
    const base::Frame** picture_;
    const base::Region* damage_;
};

class CastBackend final : public base::DesktopBackend
{
public:
    CastBackend(const base::Frame** picture, const base::Region* damage)
        : picture_(picture), damage_(damage)
    {}

    base::DesktopKind kind() const final { return base::DesktopKind::WAYLAND; }
    std::unique_ptr<base::FrameSource> createFrameSource(int64_t /* monitor_id */) final
    {
        return std::make_unique<CastSource>(picture_, damage_);
    }
    bool supports(base::DesktopFacility facility) const final
    {
        return facility == base::DesktopFacility::FRAMES;
    }

private:
    const base::Frame** picture_;
    const base::Region* damage_;
};

std::unique_ptr<base::Frame> copyOf(const base::Frame& frame)
{
    std::unique_ptr<base::Frame> copy =
        base::FrameSimple::create(frame.size(), base::PixelFormat::ARGB());
    for (int y = 0; y < frame.size().height(); ++y)
    {
        std::memcpy(copy->frameDataAtPos(base::Point(0, y)),
                    frame.frameDataAtPos(base::Point(0, y)),
                    static_cast<size_t>(frame.size().width()) * 4);
    }
    return copy;
}

std::vector<Rect> rectsOf(const base::Region& region)
{
    std::vector<Rect> rects;
    for (base::Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    return rects;
}

class ChangedRegionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        base::win::LoginSession session;
        session.id = 1;
        session.connect_state = base::win::WTSActive;
        session.uid = getuid();
        ASSERT_TRUE(base::win::writeSessionTable({session}));
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
    }

    base::test::ScratchDir scratch_;
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::unique_ptr<base::test::X11Screen> screen_;
};

// A line drawn across two bands, over columns of blocks that already had its colour: where most
// of a band's blocks changed the band goes whole, where few did their blocks go joined across the
// unchanged ones between them. Either way both desktops give the viewer the same rectangles.
TEST_F(ChangedRegionTest, AChangeAcrossABandGivesTheSameRectanglesOnXAndOnACompositor)
{
    constexpr uint32_t kBackground = 0x204080;
    constexpr uint32_t kLine = 0xE0E0E0;
    struct Case
    {
        const char* name;
        // Every how many block columns one already has the line's colour, and every how many
        // changes (1: all of them).
        int stripe_every;
        bool stripe_is_change;
    };
    const Case cases[] = {
        // Four of five blocks change: both bands go whole.
        {"mostly changed", 5, false},
        // One block of four changes, three equal ones between: joined, not whole.
        {"sparsely changed", 4, true},
    };
    const Rect line(40, 100, 1800, 120);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), kBackground));
        // Columns of blocks that keep their pixels when the line is drawn.
        for (int column = 0; column * 16 < 1920; ++column)
        {
            const bool striped = column % c.stripe_every == 0;
            if (striped != c.stripe_is_change)
            {
                ASSERT_TRUE(screen_->fill(Rect(column * 16, 96, column * 16 + 16, 128), kLine));
            }
        }

        ScreenCapturerDxgi x;
        ScreenCapturer::Error error;
        const base::Frame* captured = x.captureFrame(&error);
        ASSERT_TRUE(captured) << static_cast<int>(error);
        std::unique_ptr<base::Frame> before = copyOf(*captured);
        // The second slot catches up; then the line.
        ASSERT_TRUE(x.captureFrame(&error));
        ASSERT_TRUE(screen_->fill(line, kLine));
        captured = x.captureFrame(&error);
        ASSERT_TRUE(captured);
        const std::vector<Rect> on_x = rectsOf(captured->constUpdatedRegion());
        std::unique_ptr<base::Frame> after = copyOf(*captured);

        // The compositor shows the same two pictures and tells the line as its damage.
        const base::Frame* shown = before.get();
        const base::Region damage(line);
        ScreenCapturerBackend compositor(std::make_shared<CastBackend>(&shown, &damage));
        ASSERT_EQ(compositor.type(), ScreenCapturer::Type::LINUX_WAYLAND);
        ASSERT_TRUE(compositor.captureFrame(&error));
        shown = after.get();
        const base::Frame* cast = compositor.captureFrame(&error);
        ASSERT_TRUE(cast);
        EXPECT_EQ(rectsOf(cast->constUpdatedRegion()), on_x);

        // What each band became: one rectangle over both bands, whole where most blocks
        // changed, else from the first changed block to the last, the equal ones between kept.
        const Rect expected = c.stripe_is_change ? Rect(64, 100, 1800, 120) : line;
        EXPECT_EQ(on_x, std::vector<Rect>{expected});
    }
}

} // namespace
} // namespace host
