#include "base/codec/scale_reducer.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"

#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <vector>

namespace base {
namespace {

std::vector<Rect> rectsOf(const Region& region)
{
    std::vector<Rect> rects;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    return rects;
}

TEST(ScaleReducerTest, ScalesWholePictureThenChangedRects)
{
    const Size size(1366, 768);
    const test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, PixelFormat::ARGB());
    corpus.render(0, frame->frameData(), frame->stride());

    ScaleReducer reducer;
    const Frame* scaled = reducer.scaleFrame(frame.get(), 80);
    ASSERT_TRUE(scaled);
    ASSERT_NE(scaled, frame.get());
    EXPECT_EQ(scaled->size(), Size(1092, 614));
    EXPECT_EQ(rectsOf(scaled->constUpdatedRegion()), std::vector<Rect>{Rect(0, 0, 1092, 614)});
    // The source frame learns that everything changed.
    EXPECT_EQ(rectsOf(frame->constUpdatedRegion()), std::vector<Rect>{Rect(0, 0, 1366, 768)});

    // A change: only its scaled image (one pixel more up-left, two more down-right) is redrawn,
    // and it then equals a full rescale of the new picture there.
    corpus.render(3, frame->frameData(), frame->stride());
    frame->updatedRegion()->clear();
    frame->updatedRegion()->addRect(Rect(100, 100, 200, 150));
    // A rectangle ending at the picture's corner is cut at the target's edge.
    frame->updatedRegion()->addRect(Rect(1300, 700, 1366, 768));
    scaled = reducer.scaleFrame(frame.get(), 80);
    ASSERT_TRUE(scaled);
    const std::vector<Rect> rects = rectsOf(scaled->constUpdatedRegion());
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0], Rect(79, 79, 162, 122));
    EXPECT_EQ(rects[1], Rect(1039, 559, 1092, 614));

    std::vector<uint8_t> reference(static_cast<size_t>(1092) * 614 * 4);
    libyuv::ARGBScale(frame->frameData(), frame->stride(), 1366, 768, reference.data(), 1092 * 4,
                      1092, 614, libyuv::kFilterBox);
    for (const Rect& rect : rects)
    {
        for (int y = rect.top(); y < rect.bottom(); ++y)
        {
            const uint8_t* expected =
                reference.data() + (static_cast<size_t>(y) * 1092 + rect.left()) * 4;
            EXPECT_EQ(std::memcmp(scaled->frameDataAtPos(Point(rect.left(), y)), expected,
                                  static_cast<size_t>(rect.width()) * 4),
                      0)
                << "row " << y << " of " << rect;
        }
    }

    // No change: the scaled frame comes back with an empty region.
    frame->updatedRegion()->clear();
    scaled = reducer.scaleFrame(frame.get(), 80);
    ASSERT_TRUE(scaled);
    EXPECT_TRUE(scaled->constUpdatedRegion().isEmpty());
}

// Every small picture at every target size it can be scaled to, whole and by a changed
// rectangle: libyuv's box filter aborts for some of them (4x6 at 25 %, 24x6 at 25 %), and the
// picture's size may come from the agent.
TEST(ScaleReducerTest, SmallPicturesAtEveryTargetSize)
{
    constexpr int32_t kMaxSide = 12;
    for (int32_t width = 1; width <= kMaxSide; ++width)
    {
        for (int32_t height = 1; height <= kMaxSide; ++height)
        {
            auto frame = FrameSimple::create(Size(width, height), PixelFormat::ARGB());
            ASSERT_TRUE(frame);
            std::memset(frame->frameData(), 0x5A, static_cast<size_t>(frame->stride()) * height);
            ScaleReducer reducer;
            Size last_target(-1, -1);
            for (int32_t factor = ScaleReducer::kMinScaleFactor;
                 factor <= ScaleReducer::kMaxScaleFactor; ++factor)
            {
                // Factors that give the same size take the same path.
                const Size target(width * factor / 100, height * factor / 100);
                if (target == last_target)
                    continue;
                last_target = target;

                frame->updatedRegion()->clear();
                const Frame* scaled = reducer.scaleFrame(frame.get(), factor);
                ASSERT_TRUE(scaled) << width << "x" << height << " at " << factor;
                EXPECT_EQ(scaled->size(), target);

                frame->updatedRegion()->addRect(Rect(width / 2, height / 2, width, height));
                ASSERT_TRUE(reducer.scaleFrame(frame.get(), factor));
            }
        }
    }
}

TEST(ScaleReducerTest, FactorHundredReturnsSourceFrame)
{
    auto frame = FrameSimple::create(Size(64, 48), PixelFormat::ARGB());
    ScaleReducer reducer;
    EXPECT_EQ(reducer.scaleFrame(frame.get(), 100), frame.get());
    EXPECT_EQ(rectsOf(frame->constUpdatedRegion()), std::vector<Rect>{Rect(0, 0, 64, 48)});

    frame->updatedRegion()->clear();
    EXPECT_EQ(reducer.scaleFrame(frame.get(), 100), frame.get());
    EXPECT_TRUE(frame->constUpdatedRegion().isEmpty());

    // A new size marks the whole picture again.
    auto other = FrameSimple::create(Size(32, 32), PixelFormat::ARGB());
    EXPECT_EQ(reducer.scaleFrame(other.get(), 100), other.get());
    EXPECT_EQ(rectsOf(other->constUpdatedRegion()), std::vector<Rect>{Rect(0, 0, 32, 32)});
}

TEST(ScaleReducerTest, RefusesInvalidFactors)
{
    auto frame = FrameSimple::create(Size(64, 48), PixelFormat::ARGB());
    ScaleReducer reducer;
    for (int factor : {0, -10, 101, 1000})
    {
        EXPECT_FALSE(ScaleReducer::isValidScaleFactor(factor));
        EXPECT_EQ(reducer.scaleFrame(frame.get(), factor), nullptr) << factor;
    }
    for (int factor : {1, 50, 100})
        EXPECT_TRUE(ScaleReducer::isValidScaleFactor(factor));
}

} // namespace
} // namespace base
