#include "base/desktop/changed_frame_pair.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace base {
namespace {

const Size kSize(64, 48);

// Paints |frame| grey with one white pixel at |dot| (none when negative), and tells the whole
// picture as damaged, as a capturer that knows nothing of its changes does.
void paint(Frame* frame, const Point& dot)
{
    for (int y = 0; y < kSize.height(); ++y)
        std::memset(frame->frameDataAtPos(Point(0, y)), 0x80,
                    static_cast<size_t>(kSize.width()) * 4);
    if (dot.x() >= 0)
        std::memset(frame->frameDataAtPos(dot), 0xFF, 4);
    frame->updatedRegion()->clear();
    frame->updatedRegion()->addRect(Rect::makeSize(kSize));
}

// Captures into the pair's next slot; |handed_out| false plays a capture that failed after the
// slot was filled (the viewer never gets it). The region handed out, or nothing.
std::optional<Region> capture(ChangedFramePair<Frame>* pair, const Point& dot, bool handed_out)
{
    std::unique_ptr<Frame>& slot = pair->advance();
    if (!slot)
        slot = FrameSimple::create(kSize, PixelFormat::ARGB());
    paint(slot.get(), dot);
    if (!handed_out)
        return std::nullopt;
    pair->handOut(slot.get(), pair->other());
    return slot->constUpdatedRegion();
}

// Each frame's region is measured against the picture the viewer has: the frame handed out just
// before. A slot filled but never handed out (a failed capture) is no such picture, so the frame
// after it is whole, as is the first and the one after forget().
TEST(ChangedFramePairTest, OnlyTheFrameHandedOutBeforeIsComparedWith)
{
    const Region whole(Rect::makeSize(kSize));
    const Region block_of_40_30(Rect::makeXYWH(32, 16, 16, 16));
    struct Step
    {
        const char* what;
        Point dot;
        bool handed_out;
        bool forget_first;
        Region expected;
    };
    const Step steps[] = {
        {"the first frame", {-1, -1}, true, false, whole},
        {"a dot drawn", {40, 30}, true, false, block_of_40_30},
        {"nothing changed", {40, 30}, true, false, Region()},
        {"a capture that failed, with the dot gone", {-1, -1}, false, false, Region()},
        // Compared with the failed slot's picture nothing changed, yet the viewer still shows
        // the dot: the frame goes whole.
        {"the dot still gone after the failure", {-1, -1}, true, false, whole},
        {"nothing changed again", {-1, -1}, true, false, Region()},
        {"after forget()", {40, 30}, true, true, whole},
    };
    ChangedFramePair<Frame> pair;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.forget_first)
            pair.forget();
        const std::optional<Region> region = capture(&pair, step.dot, step.handed_out);
        ASSERT_EQ(region.has_value(), step.handed_out);
        if (region)
        {
            EXPECT_TRUE(region->equals(step.expected)) << region->bounds();
        }
    }
}

} // namespace
} // namespace base
