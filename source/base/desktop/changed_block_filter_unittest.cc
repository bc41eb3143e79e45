#include "base/desktop/changed_block_filter.h"

#include "base/desktop/frame_aligned.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace base {
namespace {

std::unique_ptr<Frame> picture(const Size& size)
{
    std::unique_ptr<Frame> frame = FrameAligned::create(size, PixelFormat::ARGB());
    for (int y = 0; y < size.height(); ++y)
        std::memset(frame->frameDataAtPos(Point(0, y)), 0x5A,
                    static_cast<size_t>(size.width()) * kBytesPerPixel);
    return frame;
}

void touch(Frame* frame, int x, int y)
{
    frame->frameDataAtPos(Point(x, y))[1] ^= 0x01;
}

std::vector<Rect> rectsOf(const Region& region)
{
    std::vector<Rect> rects;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    return rects;
}

TEST(ChangedBlockFilterTest, KeepsOnlyTheDamagedBlocksThatDiffer)
{
    struct Case
    {
        const char* name;
        Size size;
        std::vector<Point> changed_pixels;
        std::vector<Rect> damage;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        {"drawn again with the same pixels", Size(64, 64), {}, {Rect(0, 0, 64, 64)}, {}},
        {"one pixel: its block",
         Size(64, 64),
         {Point(17, 20)},
         {Rect(0, 0, 64, 64)},
         {Rect(16, 16, 32, 32)}},
        {"two blocks of a band join",
         Size(64, 64),
         {Point(17, 20), Point(40, 30)},
         {Rect(0, 0, 64, 64)},
         {Rect(16, 16, 48, 32)}},
        {"damage narrower than the block bounds the result",
         Size(64, 64),
         {Point(20, 20)},
         {Rect(18, 18, 22, 22)},
         {Rect(18, 18, 22, 22)}},
        {"a change outside the damage is not looked at",
         Size(64, 64),
         {Point(50, 50)},
         {Rect(0, 0, 16, 16)},
         {}},
        {"partial blocks at the right and bottom edges",
         Size(50, 35),
         {Point(49, 34)},
         {Rect(0, 0, 50, 35)},
         {Rect(48, 32, 50, 35)}},
        {"damage beyond the picture is cut to it",
         Size(50, 35),
         {Point(0, 0)},
         {Rect(-10, -10, 100, 100)},
         {Rect(0, 0, 16, 16)}},
        {"empty damage", Size(64, 64), {Point(0, 0)}, {}, {}},
    };

    ChangedBlockFilter filter;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Frame> before = picture(c.size);
        std::unique_ptr<Frame> after = picture(c.size);
        for (const Point& p : c.changed_pixels)
            touch(after.get(), p.x(), p.y());
        Region region;
        for (const Rect& r : c.damage)
            region.addRect(r);

        filter.narrow(*before, *after, &region);
        EXPECT_EQ(rectsOf(region), c.expected);
    }
}

TEST(ChangedBlockFilterTest, PicturesOfAnotherSizeLeaveTheRegionAsItIs)
{
    std::unique_ptr<Frame> before = picture(Size(64, 64));
    std::unique_ptr<Frame> after = picture(Size(64, 48));
    Region region(Rect(0, 0, 64, 48));
    ChangedBlockFilter filter;
    filter.narrow(*before, *after, &region);
    EXPECT_EQ(rectsOf(region), std::vector<Rect>{Rect(0, 0, 64, 48)});
}

} // namespace
} // namespace base
