#include "base/codec/cursor_decoder.h"

#include "base/codec/cursor_encoder.h"
#include "base/desktop/mouse_cursor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Cursor number |id|: |size| pixels whose bytes depend on the id.
MouseCursor makeCursor(int id, const Size& size = Size(32, 32), const Point& hotspot = Point(3, 4),
                       const Point& dpi = Point(96, 96))
{
    std::vector<uint8_t> image(static_cast<size_t>(size.width()) * size.height() * 4);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 29 + static_cast<size_t>(id) * 13);
    return MouseCursor(std::move(image), size, hotspot, dpi);
}

std::string compress(const std::vector<uint8_t>& bytes)
{
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    return out;
}

proto::CursorShape shapeOf(const MouseCursor& cursor, uint32_t flags)
{
    proto::CursorShape shape;
    shape.set_flags(flags);
    shape.set_width(cursor.width());
    shape.set_height(cursor.height());
    shape.set_hotspot_x(cursor.hotSpotX());
    shape.set_hotspot_y(cursor.hotSpotY());
    shape.set_dpi_x(cursor.constDpi().x());
    shape.set_dpi_y(cursor.constDpi().y());
    shape.set_data(compress(cursor.constImage()));
    return shape;
}

constexpr uint32_t kCache = proto::CursorShape::CACHE;
constexpr uint32_t kReset = proto::CursorShape::RESET_CACHE;

// The host's encoder and our decoder keep their caches in step: every shape the encoder writes,
// full image or cache position, decodes to the cursor that went in.
TEST(CursorDecoderTest, FollowsTheHostEncoder)
{
    std::vector<MouseCursor> sequence;
    for (int id = 1; id <= 30; ++id)
        sequence.push_back(makeCursor(id)); // the reset and 29 new images fill the cache
    sequence.push_back(makeCursor(5));      // hit
    sequence.push_back(makeCursor(1));      // hit on the oldest
    sequence.push_back(makeCursor(31));     // evicts cursor 1
    sequence.push_back(makeCursor(2));      // hit at position 0
    sequence.push_back(makeCursor(1));      // sent again in full, evicts cursor 2
    sequence.push_back(makeCursor(1));      // hit at the last position
    sequence.push_back(makeCursor(3, Size(7, 5), Point(6, 4), Point(144, 120)));
    sequence.push_back(makeCursor(31));

    CursorEncoder encoder;
    CursorDecoder decoder;
    int hits = 0;
    for (size_t i = 0; i < sequence.size(); ++i)
    {
        SCOPED_TRACE(i);
        const MouseCursor& cursor = sequence[i];
        proto::CursorShape shape;
        ASSERT_TRUE(encoder.encode(cursor, &shape));
        if (shape.flags() & kCache)
            ++hits;

        local_shared_ptr<MouseCursor> decoded = decoder.decode(shape);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->equals(cursor));
    }
    EXPECT_EQ(hits, 5);
}

TEST(CursorDecoderTest, EvictedCursorStaysWithItsHolder)
{
    CursorDecoder decoder;
    local_shared_ptr<MouseCursor> first = decoder.decode(shapeOf(makeCursor(1), kReset | 2));
    ASSERT_TRUE(first);
    ASSERT_TRUE(decoder.decode(shapeOf(makeCursor(2), 0)));
    ASSERT_TRUE(decoder.decode(shapeOf(makeCursor(3), 0))); // evicts cursor 1
    EXPECT_TRUE(first->equals(makeCursor(1)));
    EXPECT_TRUE(decoder.decode(proto::CursorShape(shapeOf(makeCursor(2), kCache | 0)))
                    ->equals(makeCursor(2)));
    EXPECT_FALSE(decoder.decode(shapeOf(makeCursor(0), kCache | 2)));
}

// One shape at a time against a decoder whose cache holds |entries| cursors after a reset to
// |cache_size| (none: never reset).
struct ShapeCase
{
    const char* what;
    int entries;
    uint32_t cache_size;
    proto::CursorShape shape;
    // Id of the cursor expected back (its image, size and hot spot), or -1 for none.
    int expected_id;
    Size expected_size = Size(32, 32);
    Point expected_dpi = Point(96, 96);
    // Entries in the cache afterwards, found by probing the positions.
    int entries_after = -1;
};

std::vector<ShapeCase> shapeCases()
{
    std::vector<ShapeCase> cases;
    auto add = [&](const char* what, int entries, uint32_t cache_size, proto::CursorShape shape,
                   int expected_id, int entries_after) {
        ShapeCase c{what, entries, cache_size, std::move(shape), expected_id};
        c.entries_after = entries_after;
        cases.push_back(std::move(c));
        return &cases.back();
    };

    add("cache position before any reset", 0, 0, shapeOf(makeCursor(0), kCache | 0), -1, 0);
    add("new image before any reset", 0, 0, shapeOf(makeCursor(7), 0), -1, 0);
    add("reset to 30", 0, 0, shapeOf(makeCursor(7), kReset | 30), 7, 1);
    add("position of the sixth image", 6, 30, shapeOf(makeCursor(0), kCache | 5), 5, 6);
    add("position past the entries", 29, 30, shapeOf(makeCursor(0), kCache | 29), -1, 29);
    add("both flag bits: a cache position", 6, 30, shapeOf(makeCursor(0), 0xC5), 5, 6);
    add("reset to 1 refused", 3, 5, shapeOf(makeCursor(9), kReset | 1), -1, 3);
    add("reset to 31 refused", 3, 5, shapeOf(makeCursor(9), kReset | 31), -1, 3);
    add("reset to 2 empties the cache", 3, 5, shapeOf(makeCursor(9), kReset | 2), 9, 1);
    add("small cache evicts", 2, 2, shapeOf(makeCursor(9), 0), 9, 2);

    // Sizes are checked before anything is decompressed.
    proto::CursorShape wide = shapeOf(makeCursor(9), 0);
    wide.set_width(16384);
    add("width 16384", 2, 30, wide, -1, 2);
    proto::CursorShape zero = shapeOf(makeCursor(9), 0);
    zero.set_height(0);
    add("height 0", 2, 30, zero, -1, 2);
    proto::CursorShape negative = shapeOf(makeCursor(9), 0);
    negative.set_width(-32);
    add("negative width", 2, 30, negative, -1, 2);
    // The largest sides the host sends: 1 GiB of pixels, refused before allocating by the cache
    // limit. Its data is a tiny stream, which would otherwise be accepted, the rest zero.
    proto::CursorShape huge = shapeOf(makeCursor(9, Size(1, 1)), 0);
    huge.set_width(16383);
    huge.set_height(16383);
    add("16383 x 16383 past the cache limit", 2, 30, huge, -1, 2);

    proto::CursorShape empty = shapeOf(makeCursor(9), 0);
    empty.clear_data();
    add("no data", 2, 30, empty, -1, 2);
    proto::CursorShape corrupt = shapeOf(makeCursor(9), 0);
    corrupt.set_data("not a zstd stream");
    add("corrupt data", 2, 30, corrupt, -1, 2);
    // Fewer pixels: the rest of the image is zero.
    proto::CursorShape half = shapeOf(makeCursor(9, Size(32, 16)), 0);
    half.set_height(32);
    ShapeCase* half_case = add("data of half the image", 2, 30, half, -2, 3);
    half_case->expected_size = Size(32, 32);

    proto::CursorShape dpi = shapeOf(makeCursor(9), 0);
    dpi.set_dpi_x(0);
    dpi.set_dpi_y(120);
    add("dpi 0 x 120 becomes 96", 2, 30, dpi, 9, 3);
    proto::CursorShape big_dpi = shapeOf(makeCursor(9), 0);
    big_dpi.set_dpi_x(32768);
    add("dpi 32768 becomes 96", 2, 30, big_dpi, 9, 3);
    proto::CursorShape good_dpi =
        shapeOf(makeCursor(9, Size(32, 32), Point(3, 4), Point(144, 192)), 0);
    ShapeCase* good_dpi_case = add("dpi 144 x 192 kept", 2, 30, good_dpi, 9, 3);
    good_dpi_case->expected_dpi = Point(144, 192);
    return cases;
}

int countEntries(CursorDecoder* decoder)
{
    int count = 0;
    while (count < 32 && decoder->decode(shapeOf(makeCursor(0), kCache | count)))
        ++count;
    return count;
}

TEST(CursorDecoderTest, ShapeTable)
{
    for (const ShapeCase& c : shapeCases())
    {
        SCOPED_TRACE(c.what);
        CursorDecoder decoder;
        for (int id = 0; id < c.entries; ++id)
        {
            const uint32_t flags = id == 0 ? kReset | c.cache_size : 0;
            ASSERT_TRUE(decoder.decode(shapeOf(makeCursor(id), flags)));
        }

        local_shared_ptr<MouseCursor> cursor = decoder.decode(c.shape);
        if (c.expected_id == -1)
        {
            EXPECT_FALSE(cursor);
        }
        else if (c.expected_id == -2)
        {
            ASSERT_TRUE(cursor);
            std::vector<uint8_t> expected = makeCursor(9, Size(32, 16)).constImage();
            expected.resize(32 * 32 * 4, 0);
            ASSERT_EQ(cursor->constImage().size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(cursor->constImage()[i], expected[i]) << i;
        }
        else
        {
            ASSERT_TRUE(cursor);
            const MouseCursor expected =
                makeCursor(c.expected_id, c.expected_size, Point(3, 4), c.expected_dpi);
            EXPECT_EQ(cursor->constImage(), expected.constImage());
            EXPECT_EQ(cursor->size(), expected.size());
            EXPECT_EQ(cursor->hotSpot(), expected.hotSpot());
            EXPECT_EQ(cursor->constDpi(), c.expected_dpi);
        }
        EXPECT_EQ(countEntries(&decoder), c.entries_after);
    }
}

} // namespace
} // namespace base
