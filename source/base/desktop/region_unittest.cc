#include "base/desktop/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <vector>

namespace base {
namespace {

// A pixel-by-pixel model of a region inside a small square, the oracle for the banded code.
constexpr int kSide = 64;
using Bitmap = std::bitset<kSide * kSide>;

Bitmap bitmapOf(const Rect& rect)
{
    Bitmap bits;
    for (int y = std::max(rect.top(), 0); y < std::min(rect.bottom(), kSide); ++y)
    {
        for (int x = std::max(rect.left(), 0); x < std::min(rect.right(), kSide); ++x)
            bits.set(y * kSide + x);
    }
    return bits;
}

Bitmap bitmapOf(const Region& region)
{
    Bitmap bits;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        bits |= bitmapOf(it.rect());
    return bits;
}

// Checks the banded form: bands sorted and disjoint, boxes of a band sorted and not touching,
// touching bands never with identical spans, one box means no block.
::testing::AssertionResult isBanded(const Region& region)
{
    std::span<const Region::Box> boxes = region.boxes();
    Rect bounds;
    for (size_t i = 0; i < boxes.size(); ++i)
    {
        const Region::Box& box = boxes[i];
        if (box.x1 >= box.x2 || box.y1 >= box.y2)
            return ::testing::AssertionFailure() << "empty box " << i;
        bounds.unionWith(box.toRect());
        if (i == 0)
            continue;
        const Region::Box& prev = boxes[i - 1];
        if (prev.y1 == box.y1)
        {
            if (prev.y2 != box.y2)
                return ::testing::AssertionFailure() << "band with mixed bottoms at " << i;
            if (prev.x2 >= box.x1)
                return ::testing::AssertionFailure() << "touching boxes in a band at " << i;
        }
        else if (prev.y2 > box.y1)
        {
            return ::testing::AssertionFailure() << "bands overlap at " << i;
        }
    }
    // Touching bands with identical spans must have been merged.
    size_t band_start = 0;
    size_t prev_start = SIZE_MAX;
    size_t prev_count = 0;
    for (size_t i = 1; i <= boxes.size(); ++i)
    {
        if (i < boxes.size() && boxes[i].y1 == boxes[band_start].y1)
            continue;
        const size_t count = i - band_start;
        if (prev_start != SIZE_MAX && prev_count == count &&
            boxes[prev_start].y2 == boxes[band_start].y1)
        {
            bool same = true;
            for (size_t k = 0; k < count; ++k)
            {
                same = same && boxes[prev_start + k].x1 == boxes[band_start + k].x1 &&
                       boxes[prev_start + k].x2 == boxes[band_start + k].x2;
            }
            if (same)
                return ::testing::AssertionFailure() << "unmerged bands at " << band_start;
        }
        prev_start = band_start;
        prev_count = count;
        band_start = i;
    }
    if (!region.isEmpty() && !region.bounds().equals(bounds))
        return ::testing::AssertionFailure() << "extents " << region.bounds() << " vs " << bounds;
    if (boxes.size() == 1 && region.capacityForTesting() != 0)
        return ::testing::AssertionFailure() << "one box kept in a block";
    return ::testing::AssertionSuccess();
}

Rect randomRect(std::mt19937& rng)
{
    std::uniform_int_distribution<int> coord(-4, kSide + 4);
    std::uniform_int_distribution<int> extent(0, 24);
    const int x = coord(rng);
    const int y = coord(rng);
    return Rect::makeXYWH(x, y, extent(rng), extent(rng));
}

Region randomRegion(std::mt19937& rng, Bitmap* bits)
{
    Region region;
    bits->reset();
    std::uniform_int_distribution<int> count(0, 12);
    for (int i = count(rng); i > 0; --i)
    {
        const Rect rect = randomRect(rng);
        region.addRect(rect);
        *bits |= bitmapOf(rect);
    }
    return region;
}

TEST(RegionTest, OperationsMatchBitmapOracle)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round)
    {
        SCOPED_TRACE(round);
        Bitmap a_bits;
        Bitmap b_bits;
        const Region a = randomRegion(rng, &a_bits);
        const Region b = randomRegion(rng, &b_bits);
        ASSERT_TRUE(isBanded(a));
        ASSERT_EQ(bitmapOf(a), a_bits);

        Region u;
        ASSERT_TRUE(u.unionOf(a, b));
        EXPECT_TRUE(isBanded(u));
        EXPECT_EQ(bitmapOf(u), a_bits | b_bits);

        Region i;
        ASSERT_TRUE(i.intersectionOf(a, b));
        EXPECT_TRUE(isBanded(i));
        EXPECT_EQ(bitmapOf(i), a_bits & b_bits);

        Region s(a);
        ASSERT_TRUE(s.subtract(b));
        EXPECT_TRUE(isBanded(s));
        EXPECT_EQ(bitmapOf(s), a_bits & ~b_bits);

        // The destination may be an operand.
        Region in_place(a);
        ASSERT_TRUE(in_place.unionOf(in_place, b));
        EXPECT_TRUE(in_place.equals(u));
        in_place = b;
        ASSERT_TRUE(in_place.intersectionOf(a, in_place));
        EXPECT_EQ(bitmapOf(in_place), a_bits & b_bits);

        const Rect clip = randomRect(rng);
        Region clipped(a);
        clipped.intersectWithRect(clip);
        EXPECT_TRUE(isBanded(clipped));
        EXPECT_EQ(bitmapOf(clipped), a_bits & bitmapOf(clip));

        Region moved(a);
        moved.translate(3, -2);
        EXPECT_TRUE(isBanded(moved));
        moved.translate(-3, 2);
        EXPECT_TRUE(moved.equals(a));
    }
}

// Rectangles given in bulk, or one by one in the order in which the in-place append applies,
// give the region that the oracle gives.
TEST(RegionTest, ManyRectanglesMatchBitmapOracle)
{
    enum Order
    {
        kRandom,
        kRaster,
        kBanded,
    };
    struct Case
    {
        const char* name;
        Order order;
        // Rectangles on a grid of this cell size, so that neighbours touch and bands coalesce.
        int cell;
        // Lists of up to this many rectangles; hundreds take the sort that long lists take.
        int max_count = 40;
        int rounds = 200;
    };
    const Case cases[] = {
        {"random", kRandom, 0},
        {"raster", kRaster, 0},
        {"random cells", kRandom, 8},
        {"raster cells", kRaster, 8},
        {"another region's boxes", kBanded, 0},
        {"many random", kRandom, 0, 1000, 10},
        {"many random cells", kRandom, 8, 1000, 10},
    };
    std::mt19937 rng(1214);
    for (const Case& c : cases)
    {
        for (int round = 0; round < c.rounds; ++round)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " " << round);
            std::vector<Rect> rects;
            std::uniform_int_distribution<int> count(0, c.max_count);
            for (int i = count(rng); i > 0; --i)
            {
                Rect rect = randomRect(rng);
                if (c.cell)
                {
                    std::uniform_int_distribution<int> cell(-1, kSide / c.cell);
                    std::uniform_int_distribution<int> cells(0, 3);
                    rect = Rect::makeXYWH(cell(rng) * c.cell, cell(rng) * c.cell,
                                          cells(rng) * c.cell, cells(rng) * c.cell);
                }
                rects.push_back(rect);
            }
            if (c.order == kRaster)
            {
                std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
                    return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
                });
            }
            else if (c.order == kBanded)
            {
                Region source;
                for (const Rect& rect : rects)
                    source.unionOf(source, Region(rect));
                rects.clear();
                for (Region::Iterator it(source); !it.isAtEnd(); it.advance())
                    rects.push_back(it.rect());
            }
            Bitmap bits;
            for (const Rect& rect : rects)
                bits |= bitmapOf(rect);

            Region one_by_one;
            for (const Rect& rect : rects)
                ASSERT_TRUE(one_by_one.addRect(rect));
            EXPECT_TRUE(isBanded(one_by_one));
            EXPECT_EQ(bitmapOf(one_by_one), bits);

            Region bulk;
            ASSERT_TRUE(bulk.addRects(rects));
            EXPECT_TRUE(isBanded(bulk));
            EXPECT_TRUE(bulk.equals(one_by_one));

            // Into a region that has boxes already.
            Bitmap start_bits;
            Region added = randomRegion(rng, &start_bits);
            ASSERT_TRUE(added.addRects(rects));
            EXPECT_TRUE(isBanded(added));
            EXPECT_EQ(bitmapOf(added), start_bits | bits);
        }
    }
}

TEST(RegionTest, KnownShapes)
{
    struct Case
    {
        std::vector<Rect> added;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        // Neighbours in one band join; touching bands with equal spans merge.
        {{Rect(0, 0, 10, 10), Rect(10, 0, 20, 10)}, {Rect(0, 0, 20, 10)}},
        {{Rect(0, 0, 10, 10), Rect(0, 10, 10, 20)}, {Rect(0, 0, 10, 20)}},
        {{Rect(0, 0, 10, 10), Rect(5, 5, 15, 15)},
         {Rect(0, 0, 10, 5), Rect(0, 5, 15, 10), Rect(5, 10, 15, 15)}},
        {{Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)}, {Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)}},
        {{Rect(0, 0, 0, 10), Rect(5, 5, 4, 6)}, {}},
        // Coordinates beyond 16 bits are clamped, not wrapped around.
        {{Rect(70000, 0, 80000, 10)}, {}},
        {{Rect(-70000, 0, 10, 10)}, {Rect(-32768, 0, 10, 10)}},
        {{Rect(65536, 65536, 65546, 65546)}, {}},
        // Below two rectangles of different heights; the last one continues the lower band.
        {{Rect(0, 0, 8, 8), Rect(16, 0, 24, 16), Rect(16, 16, 24, 24)},
         {Rect(0, 0, 8, 8), Rect(16, 0, 24, 8), Rect(16, 8, 24, 24)}},
    };
    for (const Case& c : cases)
    {
        Region region;
        for (const Rect& rect : c.added)
            region.addRect(rect);
        std::vector<Rect> rects;
        for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
            rects.push_back(it.rect());
        EXPECT_EQ(rects, c.expected) << c.added.front();
        EXPECT_TRUE(isBanded(region));

        Region bulk;
        EXPECT_TRUE(bulk.addRects(c.added));
        EXPECT_TRUE(bulk.equals(region)) << c.added.front();
    }
}

TEST(RegionTest, SelfAndEmptyOperands)
{
    Region region;
    region.addRect(Rect(0, 0, 10, 10));
    region.addRect(Rect(5, 5, 15, 15));

    Region copy(region);
    EXPECT_TRUE(copy.subtract(copy));
    EXPECT_TRUE(copy.isEmpty());

    copy = region;
    copy.intersectWithRect(Rect(3, 3, 3, 9));
    EXPECT_TRUE(copy.isEmpty());

    copy = region;
    copy.copyFrom(copy);
    EXPECT_TRUE(copy.equals(region));

    Region empty;
    EXPECT_TRUE(copy.unionOf(empty, region));
    EXPECT_TRUE(copy.equals(region));
    EXPECT_TRUE(copy.intersectionOf(region, empty));
    EXPECT_TRUE(copy.isEmpty());
}

TEST(RegionTest, TranslateClampsToLimit)
{
    struct Case
    {
        int dx;
        int dy;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        {32760, 0, {Rect(32760, 0, 32767, 10)}},
        {40000, 0, {}},
        {-32770, 0, {Rect(-32767, 0, -32760, 10)}},
        {-32780, 0, {}},
        {0, -32763, {Rect(0, -32763, 10, -32753)}},
        // Offsets at the ends of the 32-bit range move the region out without overflowing.
        {INT32_MAX, 0, {}},
        {0, INT32_MIN, {}},
    };
    for (const Case& c : cases)
    {
        Region region(Rect(0, 0, 10, 10));
        region.translate(c.dx, c.dy);
        std::vector<Rect> rects;
        for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
            rects.push_back(it.rect());
        EXPECT_EQ(rects, c.expected) << c.dx << "," << c.dy;
    }

    // Boxes of a larger region are dropped or clamped one by one.
    Region region;
    region.addRect(Rect(0, 0, 10, 10));
    region.addRect(Rect(100, 20, 110, 30));
    region.translate(32700, 0);
    std::vector<Rect> rects;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    EXPECT_EQ(rects, std::vector<Rect>{Rect(32700, 0, 32710, 10)});
    EXPECT_TRUE(isBanded(region));

    region.addRect(Rect(0, 20, 10, 30));
    region.translate(INT32_MIN, 0);
    EXPECT_TRUE(region.isEmpty());
}

TEST(RegionTest, BlockGrowth)
{
    // A column of separate boxes adds one band per rectangle.
    Region region;
    region.addRect(Rect(0, 0, 1, 1));
    region.addRect(Rect(0, 2, 1, 3));
    // One rectangle united with a disjoint one: twice the larger operand's count.
    EXPECT_EQ(region.capacityForTesting(), 2);

    // Many boxes: the block holds them all and sheds its spare room afterwards.
    Region many;
    for (int i = 0; i < 600; ++i)
        many.addRect(Rect(0, i * 2, 1, i * 2 + 1));
    EXPECT_EQ(many.rectCount(), 600);
    EXPECT_TRUE(isBanded(many));
    many.intersectWithRect(Rect(0, 0, 1, 40));
    EXPECT_EQ(many.rectCount(), 20);
    EXPECT_LE(many.capacityForTesting(), 50);

    // 32 columns united with 32 rows: 32 full-width bands and 32 bands of 32 boxes, far more
    // than the 64 boxes the operation starts with. The block doubles to 512 boxes, then grows
    // by 250 at a time: 64, 128, 256, 512, 762, 1012, 1262.
    Region columns;
    Region rows;
    for (int i = 0; i < kSide / 2; ++i)
    {
        columns.addRect(Rect(i * 2, 0, i * 2 + 1, kSide));
        rows.addRect(Rect(0, i * 2, kSide, i * 2 + 1));
    }
    Region grid;
    ASSERT_TRUE(grid.unionOf(columns, rows));
    EXPECT_EQ(grid.rectCount(), 32 + 32 * 32);
    EXPECT_EQ(grid.capacityForTesting(), 1262);
    EXPECT_TRUE(isBanded(grid));
    EXPECT_EQ(bitmapOf(grid), bitmapOf(columns) | bitmapOf(rows));
}

// Fails every allocation while active.
void* failingRealloc(void*, size_t)
{
    return nullptr;
}

// Lets the first |g_allocations_left| allocations through, then fails every one.
int g_allocations_left = 0;
void* countdownRealloc(void* ptr, size_t size)
{
    if (g_allocations_left <= 0)
        return nullptr;
    --g_allocations_left;
    return std::realloc(ptr, size);
}

TEST(RegionTest, AllocationFailureWhileAddingManyRectangles)
{
    // Unsorted rows of varying height: several runs, merged by several unions.
    std::vector<Rect> rects;
    rects.reserve(60);
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i)
        rects.push_back(randomRect(rng));
    Region expected(Rect(0, 0, 3, 3));
    expected.addRect(Rect(10, 10, 13, 13));
    for (const Rect& rect : rects)
        ASSERT_TRUE(expected.unionOf(expected, Region(rect)));

    for (int allowed = 0;; ++allowed)
    {
        SCOPED_TRACE(allowed);
        Region region(Rect(0, 0, 3, 3));
        region.addRect(Rect(10, 10, 13, 13));
        g_allocations_left = allowed;
        Region::setReallocForTesting(&countdownRealloc);
        const bool ok = region.addRects(rects);
        Region::setReallocForTesting(nullptr);
        EXPECT_EQ(ok, !region.isBroken());
        if (ok)
        {
            EXPECT_TRUE(region.equals(expected));
            break;
        }
    }
}

TEST(RegionTest, AllocationFailureBreaksAndPropagates)
{
    Region a;
    a.addRect(Rect(0, 0, 10, 10));
    Region b(Rect(20, 0, 30, 10));

    Region::setReallocForTesting(&failingRealloc);
    Region broken;
    EXPECT_FALSE(broken.unionOf(a, b));
    Region::setReallocForTesting(nullptr);

    EXPECT_TRUE(broken.isBroken());
    EXPECT_TRUE(broken.isEmpty());

    Region result(a);
    EXPECT_FALSE(result.unionOf(result, broken));
    EXPECT_TRUE(result.isBroken());

    result = a;
    EXPECT_FALSE(result.intersectionOf(a, broken));
    EXPECT_TRUE(result.isBroken());

    result = a;
    EXPECT_FALSE(result.subtract(broken));
    EXPECT_TRUE(result.isBroken());

    // An empty operand does not hide a broken one.
    Region empty;
    result = a;
    EXPECT_FALSE(result.unionOf(empty, broken));
    EXPECT_TRUE(result.isBroken());
    result = a;
    EXPECT_FALSE(result.copyFrom(broken));
    EXPECT_TRUE(result.isBroken());

    // Many rectangles at once: the sorted copy fails, and a broken region takes none.
    Region::setReallocForTesting(&failingRealloc);
    result = a;
    const Rect rects[] = {Rect(0, 20, 5, 25), Rect(10, 0, 30, 5)};
    EXPECT_FALSE(result.addRects(rects));
    Region::setReallocForTesting(nullptr);
    EXPECT_TRUE(result.isBroken());
    EXPECT_FALSE(result.addRects(rects));
    EXPECT_FALSE(result.addRect(Rect(0, 0, 1, 1)));
    EXPECT_TRUE(result.isBroken());

    // Clearing or assigning a sound region repairs it.
    result.clear();
    EXPECT_FALSE(result.isBroken());
    EXPECT_TRUE(result.addRect(Rect(1, 1, 2, 2)));
}

} // namespace
} // namespace base
