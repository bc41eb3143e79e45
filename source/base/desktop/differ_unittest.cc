/*
 * Checks the differ against hand-written rectangles, against a simple model on random pictures,
 * and checks the vector block compares against the plain one. The helper diff() builds two equal
 * pictures, flips one bit per listed change, and runs a mark and a merge on a new Differ. Results
 * are read back from a Region, so expected lists follow the region's iteration order. The random
 * tests use fixed seeds so that a failure can be repeated.
 */
#include "base/desktop/differ.h"

#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"

#include <gtest/gtest.h>
#include <libyuv/cpu_id.h>

#include <optional>
#include <random>
#include <vector>

namespace base {
namespace {

// One altered byte, given by its pixel and its place in that pixel.
struct Change
{
    int x;
    int y;
    int byte; // 0..3 within the pixel
};

// The differ's rectangles for |changes|; compared only within |area| when given.
std::vector<Rect> diff(const Size& size, const std::vector<Change>& changes,
                       const std::optional<std::vector<Rect>>& area = std::nullopt)
{
    const size_t bytes = static_cast<size_t>(size.width()) * size.height() * kBytesPerPixel;
    std::vector<uint8_t> prev(bytes, 0x5A);
    std::vector<uint8_t> curr(prev);
    for (const Change& c : changes)
    {
        // Flips the lowest bit, the smallest possible change. In a picture 64 wide, pixel (20, 20)
        // byte 3 is at (20 * 64 + 20) * 4 + 3 = 5203. The same change listed twice would restore
        // the byte.
        curr[(static_cast<size_t>(c.y) * size.width() + c.x) * kBytesPerPixel + c.byte] ^= 0x01;
    }

    Differ differ(size);
    Region region;
    // An area that is given but empty differs from no area: it compares nothing, while no area
    // compares the whole picture.
    if (area)
    {
        Region within;
        for (const Rect& rect : *area)
            within.addRect(rect);
        differ.markDirtyBlocks(prev.data(), curr.data(), within);
    }
    else
    {
        differ.markDirtyBlocks(prev.data(), curr.data());
    }
    differ.mergeBlocks(&region);

    std::vector<Rect> rects;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
        rects.push_back(it.rect());
    return rects;
}

TEST(DifferTest, BlocksAndRectangles)
{
    struct Case
    {
        const char* name;
        Size size;
        std::vector<Change> changes;
        std::vector<Rect> expected;
    };
    // The sizes pick the code path. 1080 is 67 * 16 + 8, so row 1079 falls in the partial row that
    // starts at 1072. A 10 x 10 picture has no full block, and its single block is handled as the
    // partial corner. The multi-block cases fix how marks are joined: a full square gives one
    // rectangle, an L shape gives two.
    const Case cases[] = {
        {"equal buffers", Size(64, 48), {}, {}},
        {"bottom partial row", Size(1920, 1080), {{5, 1079, 0}}, {Rect(0, 1072, 16, 1080)}},
        {"no full block", Size(10, 10), {{9, 9, 2}}, {Rect(0, 0, 10, 10)}},
        {"partial corner", Size(40, 40), {{35, 35, 1}}, {Rect(32, 32, 40, 40)}},
        {"partial column", Size(40, 40), {{39, 0, 0}}, {Rect(32, 0, 40, 16)}},
        {"fourth byte alone", Size(64, 64), {{20, 20, 3}}, {Rect(16, 16, 32, 32)}},
        {"square of four blocks",
         Size(64, 64),
         {{0, 0, 0}, {16, 0, 0}, {0, 16, 0}, {31, 31, 0}},
         {Rect(0, 0, 32, 32)}},
        {"three blocks",
         Size(64, 64),
         {{0, 0, 0}, {16, 0, 0}, {0, 16, 0}},
         {Rect(0, 0, 32, 16), Rect(0, 16, 16, 32)}},
        {"last row of a block", Size(64, 64), {{63, 15, 0}}, {Rect(48, 0, 64, 16)}},
        // A changed band, an unchanged one under it and a changed one again.
        {"bands changed, unchanged, changed",
         Size(64, 64),
         {{5, 3, 0}, {40, 40, 0}},
         {Rect(0, 0, 16, 16), Rect(32, 32, 48, 48)}},
        {"changed bands one under the other",
         Size(64, 64),
         {{0, 0, 0}, {50, 31, 1}},
         {Rect(0, 0, 16, 16), Rect(48, 16, 64, 32)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diff(c.size, c.changes), c.expected) << c.name;
}

// Within an area (a compositor's damage) only the blocks it touches are compared, whole.
TEST(DifferTest, ComparesOnlyTheBlocksOfTheArea)
{
    struct Case
    {
        const char* name;
        Size size;
        std::vector<Change> changes;
        std::vector<Rect> area;
        std::vector<Rect> expected;
    };
    // Blocks are compared whole: the area of the single pixel (15, 15) still reports the change at
    // (0, 0). In the case beyond the picture the area is clipped to rows 0 to 9, so the change at
    // (0, 39) goes unreported.
    const Case cases[] = {
        {"inside", Size(64, 64), {{20, 20, 0}}, {Rect(16, 16, 32, 32)}, {Rect(16, 16, 32, 32)}},
        {"outside", Size(64, 64), {{50, 50, 0}}, {Rect(0, 0, 32, 32)}, {}},
        {"empty area", Size(64, 64), {{5, 5, 0}}, {}, {}},
        {"one pixel of the area touches the block",
         Size(64, 64),
         {{0, 0, 1}},
         {Rect(15, 15, 16, 16)},
         {Rect(0, 0, 16, 16)}},
        {"partial corner",
         Size(40, 40),
         {{39, 39, 2}},
         {Rect(35, 35, 40, 40)},
         {Rect(32, 32, 40, 40)}},
        {"area beyond the picture",
         Size(40, 40),
         {{39, 0, 0}, {0, 39, 0}},
         {Rect(30, -10, 100, 10)},
         {Rect(32, 0, 40, 16)}},
        {"overlapping rectangles",
         Size(64, 64),
         {{17, 17, 0}, {40, 17, 0}},
         {Rect(0, 0, 24, 24), Rect(16, 16, 48, 24)},
         {Rect(16, 16, 48, 32)}},
        {"a change in and one out",
         Size(64, 64),
         {{3, 3, 0}, {60, 60, 0}},
         {Rect(0, 0, 8, 8)},
         {Rect(0, 0, 16, 16)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diff(c.size, c.changes, c.area), c.expected) << c.name;

    // The marks of a whole compare do not leak into the next compare within an area.
    const Size size(64, 64);
    std::vector<uint8_t> prev(static_cast<size_t>(size.width()) * size.height() * kBytesPerPixel);
    std::vector<uint8_t> curr(prev);
    // Changes block (0, 0) alone. The second compare looks only at the block at (32, 32), which is
    // equal, so a non-empty region at the end could come only from a mark left by the first round.
    curr[0] = 1;
    Differ differ(size);
    Region region;
    differ.markDirtyBlocks(prev.data(), curr.data());
    differ.mergeBlocks(&region);
    // Drops the first result, since mergeBlocks() adds to the region it is given.
    region.clear();
    differ.markDirtyBlocks(prev.data(), curr.data(), Region(Rect(32, 32, 48, 48)));
    differ.mergeBlocks(&region);
    EXPECT_TRUE(region.isEmpty());
}

// The model is simple: each changed byte dirties the block that holds it, clipped to the picture.
// The union of those blocks must equal what the differ reports.
TEST(DifferTest, MatchesBlockOracleOnRandomPictures)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round)
    {
        // The ranges include sides under 16 pixels, with no full block, as well as sides with and
        // without a partial block at the edge.
        const Size size(std::uniform_int_distribution<int>(1, 200)(rng),
                        std::uniform_int_distribution<int>(1, 120)(rng));
        SCOPED_TRACE(::testing::Message() << size);

        std::vector<Change> changes;
        Region expected;
        const int count = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int i = 0; i < count; ++i)
        {
            Change c{std::uniform_int_distribution<int>(0, size.width() - 1)(rng),
                     std::uniform_int_distribution<int>(0, size.height() - 1)(rng),
                     std::uniform_int_distribution<int>(0, 3)(rng)};
            changes.push_back(c);
            // Integer division rounds down to the block's corner: x = 37 gives 37 / 16 * 16 = 32.
            // Clipping matters for blocks at the right and bottom edges.
            Rect block = Rect::makeXYWH(c.x / 16 * 16, c.y / 16 * 16, 16, 16);
            block.intersectWith(Rect::makeSize(size));
            expected.addRect(block);
        }
        // Two changes of one byte cancel out; drop duplicates.
        std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
            return std::tie(a.x, a.y, a.byte) < std::tie(b.x, b.y, b.byte);
        });
        changes.erase(std::unique(changes.begin(), changes.end(),
                                  [](const Change& a, const Change& b) {
                                      return a.x == b.x && a.y == b.y && a.byte == b.byte;
                                  }),
                      changes.end());

        Region actual;
        for (const Rect& rect : diff(size, changes))
            actual.addRect(rect);
        // Compares the covered area, not the list of rectangles; how blocks are joined is checked
        // by the fixed cases above.
        EXPECT_TRUE(actual.equals(expected));
    }
}

#if defined(__SSE2__)
TEST(DifferTest, VectorComparesAgreeWithPlainCompare)
{
    struct Compare
    {
        const char* name;
        DiffFullBlockFunction function;
        bool available;
    };
    // SSE2 is part of the build's target here, so it is always run. The AVX2 version is skipped on
    // processors without it, where its instructions would fault.
    const Compare compares[] = {
        {"SSE2", &diffFullBlock_SSE2, true},
        {"AVX2", &diffFullBlock_AVX2, libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) != 0},
    };
    // Rows of 80 pixels are wider than the 16-pixel block, which leaves bytes beside it that a
    // compare must ignore and catches a wrong step between rows.
    constexpr int kStride = 80 * kBytesPerPixel;
    std::mt19937 rng(11);
    std::vector<uint8_t> a(kStride * 16);
    std::vector<uint8_t> b(a.size());

    for (int round = 0; round < 5000; ++round)
    {
        for (uint8_t& byte : a)
            byte = static_cast<uint8_t>(rng());
        b = a;

        // Cycles through four kinds of input, 1250 rounds each, starting from equal random
        // buffers.
        switch (round % 4)
        {
            case 0: // equal
                break;
            case 1: // one byte anywhere in the block, by any amount
            {
                const int row = static_cast<int>(rng() % 16);
                const int col = static_cast<int>(rng() % kDifferBlockRowBytes);
                // The mask lies in 1 to 255 and is never 0, so the XOR is sure to change the byte.
                b[row * kStride + col] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            }
            case 2: // every byte differs by the most: the 16-bit sums must not wrap to zero
                // Eight differences of 255 sum to 2040, and the four loads of a row bring a lane
                // to 8160.
                for (int row = 0; row < 16; ++row)
                {
                    for (int col = 0; col < kDifferBlockRowBytes; ++col)
                    {
                        a[row * kStride + col] = 0;
                        b[row * kStride + col] = 255;
                    }
                }
                break;
            case 3: // a change outside the block is not seen
                // Touches one of the 16 bytes just right of the block in the first row, offsets 64
                // to 79, so a compare that reads too wide would report a difference.
                b[kDifferBlockRowBytes + static_cast<int>(rng() % 16)] ^= 0x80;
                break;
        }

        const uint8_t plain = diffFullBlock_C(a.data(), b.data(), kStride);
        // The plain compare is first held to the known answer, 1 for the two changed kinds, and
        // only then serves as the reference for the vector versions.
        ASSERT_EQ(plain, (round % 4 == 1 || round % 4 == 2) ? 1 : 0) << "round " << round;
        for (const Compare& compare : compares)
        {
            if (compare.available)
            {
                ASSERT_EQ(compare.function(a.data(), b.data(), kStride), plain)
                    << compare.name << ", round " << round;
            }
        }
    }
}
#endif

} // namespace
} // namespace base
