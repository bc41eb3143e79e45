/*
 * Checks how a block filter narrows a damaged region to what differs between two pictures. The
 * tests paint two identical pictures, flip a bit at chosen pixels of the second, and compare the
 * rectangles left in the region with an expected list. Tables of cases cover block edges,
 * clipping, the joining of nearby changes and the widening of mostly changed bands, and a last
 * test covers pictures of unequal size. Rectangles are written as left, top, right, bottom, with
 * right and bottom exclusive, and the expected numbers rest on blocks of 16 by 16 pixels.
 */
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

// Two calls with the same size give equal pixels, so any difference between before and after comes
// from touch() alone.
std::unique_ptr<Frame> picture(const Size& size)
{
    std::unique_ptr<Frame> frame = FrameAligned::create(size, PixelFormat::ARGB());
    // Filled row by row through frameDataAtPos(), so the code does not depend on rows lying next
    // to each other in memory.
    for (int y = 0; y < size.height(); ++y)
        std::memset(frame->frameDataAtPos(Point(0, y)), 0x5A,
                    static_cast<size_t>(size.width()) * kBytesPerPixel);
    return frame;
}

// The point must lie inside the frame, since the byte is written with no bounds check here.
void touch(Frame* frame, int x, int y)
{
    // One bit of one byte is the smallest possible difference: 0x5A becomes 0x5B. Because it is an
    // XOR, listing the same pixel twice in a case would restore it and leave no change.
    frame->frameDataAtPos(Point(x, y))[1] ^= 0x01;
}

std::vector<Rect> rectsOf(const Region& region)
{
    std::vector<Rect> rects;
    // The iterator's order is kept, and the vectors are compared element by element, so expected
    // lists must name rectangles in that order: top band first, left to right within a band.
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    return rects;
}

// What |filter| keeps of |damage| between two pictures of |size| that differ at |changed_pixels|.
std::vector<Rect> narrowed(ChangedBlockFilter* filter, const Size& size,
                           const std::vector<Point>& changed_pixels,
                           const std::vector<Rect>& damage)
{
    std::unique_ptr<Frame> before = picture(size);
    std::unique_ptr<Frame> after = picture(size);
    for (const Point& p : changed_pixels)
        touch(after.get(), p.x(), p.y());
    Region region;
    for (const Rect& r : damage)
        region.addRect(r);
    // The region is both input and output: it goes in holding the damage and comes back narrowed
    // in place.
    filter->narrow(*before, *after, &region);
    return rectsOf(region);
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
    // A pixel's block follows from division by 16. Pixel (17, 20) is in column 1, row 1, hence
    // 16..32 both ways; (40, 30) is in column 2 of the same row, so the two join into 16..48. In
    // the 50 by 35 picture, pixel (49, 34) falls in the block starting at (48, 32), which is cut
    // to the picture's edges.
    const Case cases[] = {
        {"drawn again with the same pixels", Size(64, 64), {}, {Rect(0, 0, 64, 64)}, {}},
        {"one pixel: its block",
         Size(64, 64),
         {Point(17, 20)},
         {Rect(0, 0, 64, 64)},
         {Rect(16, 16, 32, 32)}},
        {"two blocks of a band join",
         Size(96, 64),
         {Point(17, 20), Point(40, 30)},
         {Rect(0, 0, 96, 64)},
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

    // One filter serves all the cases, whose picture sizes vary, so a result that depended on an
    // earlier call would show up as a failure.
    ChangedBlockFilter filter;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(narrowed(&filter, c.size, c.changed_pixels, c.damage), c.expected);
    }
}

// Where damage is much wider than the change it is narrowed; where most of it changed, the few
// equal blocks between the changes go too, in one rectangle; damage with no changed pixel gives
// nothing. Every changed pixel stays covered.
TEST(ChangedBlockFilterTest, JoinsChangedBlocksOfABandAcrossShortGaps)
{
    constexpr int kGap = ChangedBlockFilter::kMaxJoinedGap;
    // The left edge of the block |gap| unchanged blocks to the right of block 0.
    constexpr int kAfterGap = (kGap + 1) * 16;
    constexpr int kAfterWiderGap = (kGap + 2) * 16;
    // Leaves room for the changed block after the wider gap and one unchanged block to its right,
    // whatever kMaxJoinedGap is.
    const Size size(kAfterWiderGap + 32, 64);
    const std::vector<Rect> whole{Rect::makeSize(size)};

    struct Case
    {
        const char* name;
        std::vector<Rect> damage;
        std::vector<Point> changed_pixels;
        std::vector<Rect> expected;
    };
    // In the every-other-block case, columns 0, 2 and 4 change in bands 0 and 1; the single-block
    // gaps are filled, giving 0..80 in both bands, and equal spans in adjacent bands come back as
    // one rectangle. In the case with two damaged pieces, the blocks between 16 and 48 were never
    // damaged, so they must not be added.
    const Case cases[] = {
        {"damage much wider than the change is narrowed",
         whole,
         {Point(3, 35)},
         {Rect(0, 32, 16, 48)}},
        {"damage mostly changed is kept whole: every other block of each band",
         whole,
         {Point(0, 0), Point(32, 0), Point(64, 0), Point(0, 16), Point(32, 16), Point(64, 16)},
         {Rect(0, 0, 80, 32)}},
        {"changes the longest gap apart are joined",
         whole,
         {Point(5, 5), Point(kAfterGap + 5, 5)},
         {Rect(0, 0, kAfterGap + 16, 16)}},
        {"changes a wider gap apart stay apart",
         whole,
         {Point(5, 5), Point(kAfterWiderGap + 5, 5)},
         {Rect(0, 0, 16, 16), Rect(kAfterWiderGap, 0, kAfterWiderGap + 16, 16)}},
        {"a join stays inside the damage",
         {Rect(0, 0, 16, 16), Rect(48, 0, 64, 16)},
         {Point(5, 5), Point(50, 5)},
         {Rect(0, 0, 16, 16), Rect(48, 0, 64, 16)}},
        {"damage with no changed pixel gives nothing", whole, {}, {}},
    };

    ChangedBlockFilter filter;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(narrowed(&filter, size, c.changed_pixels, c.damage), c.expected);
    }
}

// One changed pixel in each of |count| blocks of band |band| from block |first| on.
std::vector<Point> changedBlocks(int band, int first, int count)
{
    std::vector<Point> pixels;
    // The offsets 3 and 5 keep each pixel inside its block, so a block changes exactly once. For
    // example, band 1, first 0, count 8 gives (3, 21) to (115, 21).
    for (int block = first; block < first + count; ++block)
        pixels.emplace_back(block * 16 + 3, band * 16 + 5);
    return pixels;
}

std::vector<Point> joined(std::vector<Point> a, const std::vector<Point>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A band of a damaged rectangle in which at least half of the blocks changed is sent whole, from
// the rectangle's left edge to its right; a band changed more sparsely sends its changed blocks;
// damage with no changed pixel sends nothing. Only the changed blocks are kept when asked.
TEST(ChangedBlockFilterTest, SendsAMostlyChangedBandOfTheDamageWhole)
{
    using Bands = ChangedBlockFilter::Bands;
    // Fails the build if the share changes, because cases such as 8 and 7 changed blocks out of 16
    // sit right on either side of one half.
    static_assert(ChangedBlockFilter::kWholeBandShare == 0.5, "the cases count blocks by halves");
    // 16 blocks a band, 4 bands.
    const Size size(256, 64);
    const std::vector<Rect> whole{Rect::makeSize(size)};

    struct Case
    {
        const char* name;
        std::vector<Rect> damage;
        std::vector<Point> changed_pixels;
        std::vector<Rect> mostly_changed_whole;
        std::vector<Rect> changed_blocks_only;
    };
    // The share is counted over the blocks the damaged rectangle touches. Damage 8..200 touches 13
    // blocks, so 8 changed ones are enough. With two rectangles, 0..64 has 3 of 4 blocks changed
    // and goes whole, while 128..256 has 1 of 8 and keeps only 240..256.
    const Case cases[] = {
        {"damage mostly changed in every band goes whole",
         {Rect(8, 4, 200, 60)},
         joined(joined(changedBlocks(0, 0, 8), changedBlocks(1, 0, 8)),
                joined(changedBlocks(2, 0, 8), changedBlocks(3, 0, 8))),
         {Rect(8, 4, 200, 60)},
         {Rect(8, 4, 128, 60)}},
        {"half of a band goes whole",
         whole,
         changedBlocks(1, 0, 8),
         {Rect(0, 16, 256, 32)},
         {Rect(0, 16, 128, 32)}},
        {"less than half of a band sends its blocks",
         whole,
         changedBlocks(1, 0, 7),
         {Rect(0, 16, 112, 32)},
         {Rect(0, 16, 112, 32)}},
        {"sparsely changed damage sends its blocks",
         whole,
         joined(changedBlocks(0, 2, 1), changedBlocks(3, 12, 2)),
         {Rect(32, 0, 48, 16), Rect(192, 48, 224, 64)},
         {Rect(32, 0, 48, 16), Rect(192, 48, 224, 64)}},
        {"only the mostly changed bands go whole",
         whole,
         joined(changedBlocks(0, 3, 10), changedBlocks(2, 5, 1)),
         {Rect(0, 0, 256, 16), Rect(80, 32, 96, 48)},
         {Rect(48, 0, 208, 16), Rect(80, 32, 96, 48)}},
        {"each damaged rectangle is judged by its own blocks",
         {Rect(0, 0, 64, 16), Rect(128, 0, 256, 16)},
         joined(changedBlocks(0, 0, 3), changedBlocks(0, 15, 1)),
         {Rect(0, 0, 64, 16), Rect(240, 0, 256, 16)},
         {Rect(0, 0, 48, 16), Rect(240, 0, 256, 16)}},
        {"damage with no changed pixel sends nothing", whole, {}, {}, {}},
    };

    for (Bands bands : {Bands::WHOLE_WHERE_MOSTLY_CHANGED, Bands::CHANGED_BLOCKS_ONLY})
    {
        // The mode is given at construction, so each one gets its own filter, run over the same
        // table.
        ChangedBlockFilter filter(bands);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(narrowed(&filter, size, c.changed_pixels, c.damage),
                      bands == Bands::WHOLE_WHERE_MOSTLY_CHANGED ? c.mostly_changed_whole
                                                                 : c.changed_blocks_only);
        }
    }
}

TEST(ChangedBlockFilterTest, PicturesOfAnotherSizeLeaveTheRegionAsItIs)
{
    // Built by hand because narrowed() makes both pictures the same size.
    std::unique_ptr<Frame> before = picture(Size(64, 64));
    std::unique_ptr<Frame> after = picture(Size(64, 48));
    // The region fits in both pictures and their shared pixels are equal, so comparing them would
    // empty it; getting it back unchanged shows that the size mismatch alone decides.
    Region region(Rect(0, 0, 64, 48));
    ChangedBlockFilter filter;
    filter.narrow(*before, *after, &region);
    EXPECT_EQ(rectsOf(region), std::vector<Rect>{Rect(0, 0, 64, 48)});
}

} // namespace
} // namespace base
