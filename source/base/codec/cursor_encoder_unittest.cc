/*
 * Feeds CursorEncoder scripted cursors and checks each resulting shape against the cache protocol
 * the viewer follows. The helper builds an image from a number, so a step can name a cursor by
 * that number. In the main test one encoder takes the steps in order, and each expected flag
 * depends on the cache left by the steps before it. Full images are unpacked with zstd and
 * compared byte for byte. The remaining tests cover refused cursors and a missing dpi.
 */
#include "base/codec/cursor_encoder.h"

#include "base/desktop/mouse_cursor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <vector>

namespace base {
namespace {

// A hit carries the cache position in the low bits under this flag: position 4 is sent as 0x84.
constexpr uint32_t kCacheFlag = 0x80;
// The reset bit and the cache size share one value, 0x5E, so the 30 has to follow
// CursorEncoder::kCacheSize.
constexpr uint32_t kResetCacheOf30 = 0x40 | 30;

// Cursor number |id|: 32 × 32 pixels whose bytes depend on the id.
MouseCursor makeCursorToEncode(int id, const Point& hotspot = Point(1, 2),
                               const Point& dpi = Point(96, 96), const Size& size = Size(32, 32))
{
    std::vector<uint8_t> image(static_cast<size_t>(size.width()) * size.height() * 4);
    // The factor 17 is odd, so ids less than 256 apart differ in each byte: id 1 starts with 17,
    // id 2 with 34.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 31 + static_cast<size_t>(id) * 17);
    return MouseCursor(std::move(image), size, hotspot, dpi);
}

TEST(CursorEncoderTest, CacheHitsMissesEvictionAndReset)
{
    struct Step
    {
        const char* what;
        MouseCursor cursor;
        bool full;      // a full image is sent
        uint32_t flags; // flags of the shape
    };

    std::vector<Step> steps;
    steps.push_back(
        {"first cursor resets the viewer's cache", makeCursorToEncode(1), true, kResetCacheOf30});
    // Ids 2 to 30 take positions 1 to 29 and fill the cache without evicting anything.
    for (int id = 2; id <= 30; ++id)
        steps.push_back({"new cursor", makeCursorToEncode(id), true, 0});
    steps.push_back(
        {"seen cursor is a cache position", makeCursorToEncode(5), false, kCacheFlag | 4});
    steps.push_back({"oldest stays while the cache is not over-full", makeCursorToEncode(1), false,
                     kCacheFlag});
    // Cursor 1 was hit just before and is still the one dropped: a hit does not renew an entry's
    // age.
    steps.push_back({"31st cursor evicts the oldest", makeCursorToEncode(31), true, 0});
    steps.push_back({"positions move down by one", makeCursorToEncode(2), false, kCacheFlag | 0});
    // Coming back, cursor 1 evicts cursor 2 and is appended, hence position 29 in the next step.
    steps.push_back({"evicted cursor travels in full", makeCursorToEncode(1), true, 0});
    steps.push_back({"last position", makeCursorToEncode(1), false, kCacheFlag | 29});
    // Equal pixels, other geometry: a different image for the viewer.
    steps.push_back({"other hot spot", makeCursorToEncode(10, Point(9, 9)), true, 0});
    steps.push_back({"other dpi", makeCursorToEncode(4, Point(1, 2), Point(192, 192)), true, 0});
    // 64 × 16 and 32 × 32 both make 4096 bytes, and cursor 6 is still cached here, so only the
    // size can cause the miss.
    steps.push_back({"other size, same bytes",
                     MouseCursor(std::vector<uint8_t>(makeCursorToEncode(6).constImage()),
                                 Size(64, 16), Point(1, 2)),
                     true, 0});

    CursorEncoder encoder;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        proto::CursorShape shape;
        ASSERT_TRUE(encoder.encode(step.cursor, &shape));
        EXPECT_EQ(shape.flags(), step.flags);
        EXPECT_EQ(!shape.data().empty(), step.full);
        if (!step.full)
        {
            EXPECT_EQ(shape.width(), 0);
            continue;
        }
        EXPECT_EQ(shape.width(), step.cursor.width());
        EXPECT_EQ(shape.height(), step.cursor.height());
        EXPECT_EQ(shape.hotspot_x(), step.cursor.hotSpotX());
        EXPECT_EQ(shape.hotspot_y(), step.cursor.hotSpotY());
        EXPECT_EQ(shape.dpi_x(), step.cursor.constDpi().x());

        // The spare byte lets an image one byte too long show up as a wrong size instead of a
        // decompression error.
        std::vector<uint8_t> image(step.cursor.constImage().size() + 1);
        const size_t size =
            ZSTD_decompress(image.data(), image.size(), shape.data().data(), shape.data().size());
        ASSERT_FALSE(ZSTD_isError(size));
        image.resize(size);
        EXPECT_EQ(image, step.cursor.constImage());
    }

    // A new encoder (cursor shapes switched off and on) starts again with a reset.
    CursorEncoder fresh;
    proto::CursorShape shape;
    ASSERT_TRUE(fresh.encode(makeCursorToEncode(2), &shape));
    EXPECT_EQ(shape.flags(), kResetCacheOf30);
}

TEST(CursorEncoderTest, RefusesBadCursors)
{
    struct Case
    {
        const char* what;
        MouseCursor cursor;
    };
    const Case cases[] = {
        {"zero width", makeCursorToEncode(1, Point(), Point(96, 96), Size(0, 32))},
        {"too wide", MouseCursor(std::vector<uint8_t>(16), Size(16384, 16), Point())},
        {"negative height", MouseCursor(std::vector<uint8_t>(16), Size(2, -2), Point())},
        {"no image", MouseCursor(std::vector<uint8_t>(), Size(8, 8), Point())},
        {"image shorter than its size",
         MouseCursor(std::vector<uint8_t>(100), Size(8, 8), Point())},
    };
    // One encoder takes all the cases, so an entry left by any of them would show in the check
    // after the loop.
    CursorEncoder encoder;
    for (const Case& c : cases)
    {
        proto::CursorShape shape;
        EXPECT_FALSE(encoder.encode(c.cursor, &shape)) << c.what;
        EXPECT_TRUE(shape.data().empty()) << c.what;
    }

    // Refused cursors did not enter the cache: the next good one still resets it.
    proto::CursorShape shape;
    ASSERT_TRUE(encoder.encode(makeCursorToEncode(1), &shape));
    EXPECT_EQ(shape.flags(), kResetCacheOf30);
}

// One zero component is enough: the 120 given for y is replaced as well.
TEST(CursorEncoderTest, MissingDpiIsSentAs96)
{
    CursorEncoder encoder;
    proto::CursorShape shape;
    ASSERT_TRUE(encoder.encode(makeCursorToEncode(1, Point(0, 0), Point(0, 120)), &shape));
    EXPECT_EQ(shape.dpi_x(), 96);
    EXPECT_EQ(shape.dpi_y(), 96);
}

} // namespace
} // namespace base
