#include "base/desktop/win/cursor.h"

#include "base/desktop/win/rotate_rect.h"
#include "base/test/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

using namespace win;

constexpr uint32_t B = 0xFF000000; // opaque black
constexpr uint32_t W = 0xFFFFFFFF; // opaque white
constexpr uint32_t T = 0;          // transparent

std::vector<uint32_t> pixelsOf(const MouseCursor& cursor)
{
    std::vector<uint32_t> pixels(cursor.constImage().size() / 4);
    std::memcpy(pixels.data(), cursor.constImage().data(), pixels.size() * 4);
    return pixels;
}

TEST(RotateRectTest, TurnsRectanglesInsideTheirArea)
{
    const Rect rect(0, 0, 10, 20);
    const Size size(100, 50);
    const struct
    {
        int rotation;
        Rect expected;
    } cases[] = {
        {0, Rect(0, 0, 10, 20)},
        {90, Rect(30, 0, 50, 10)},
        {180, Rect(90, 30, 100, 50)},
        {270, Rect(0, 90, 20, 100)},
        {45, Rect()},
        {-90, Rect()},
        {360, Rect()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rotateRect(rect, size, c.rotation), c.expected) << c.rotation;

    // A turn and the opposite turn inside the turned area give the rectangle back.
    const Rect odd(3, 7, 11, 19);
    EXPECT_EQ(rotateRect(rotateRect(odd, size, 90), Size(50, 100), 270), odd);
    EXPECT_EQ(rotateRect(rotateRect(odd, size, 180), size, 180), odd);
}

TEST(DxgiCursorTest, MonochromeShapeGivesHalfHeightWithTheFourCombinations)
{
    // 4 × 2 cursor; rows of the planes are 2 bytes long, but the XOR plane starts at
    // pitch × height = 8, after two bytes of padding per row of the AND plane.
    DxgiCursor cursor;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO* info = cursor.pointerShapeInfo();
    info->type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME;
    info->width = 4;
    info->height = 4;
    info->pitch = 4;
    info->hot_spot = Point(1, 2);
    // Pixels of row 0: AND 0 XOR 0, AND 0 XOR 1, AND 1 XOR 0, AND 1 XOR 1. Row 1: all AND 1.
    *cursor.pointerShape() = {0x30, 0, 0xF0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0x50, 0, 0x00, 0};

    MouseCursor* result = cursor.mouseCursor();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), Size(4, 2));
    EXPECT_EQ(result->hotSpot(), Point(1, 2));
    EXPECT_EQ(result->constDpi(), Point(96, 96));
    EXPECT_EQ(pixelsOf(*result), (std::vector<uint32_t>{B, W, T, B, T, T, T, T}));

    // The shape is used up: nothing new without a new shape.
    EXPECT_EQ(cursor.mouseCursor(), nullptr);

    // 32 × 64 gives 32 × 32.
    info->width = 32;
    info->height = 64;
    info->pitch = 4;
    cursor.pointerShape()->assign(4 * 64, 0xFF);
    result = cursor.mouseCursor();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), Size(32, 32));
    EXPECT_EQ(pixelsOf(*result), std::vector<uint32_t>(32 * 32, B));
}

TEST(DxgiCursorTest, ColourShapeIsCopiedRowByRow)
{
    DxgiCursor cursor;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO* info = cursor.pointerShapeInfo();
    info->type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
    info->width = 2;
    info->height = 2;
    const std::vector<uint32_t> pixels = {0x80112233, 0xFF445566, 0x00000000, 0xFFFFFFFF};

    // Packed rows, then rows 12 bytes apart (the pitch the shape declares).
    for (uint32_t pitch : {8u, 12u})
    {
        info->pitch = pitch;
        std::vector<uint8_t>& shape = *cursor.pointerShape();
        shape.assign(pitch + 8, 0xAB);
        std::memcpy(shape.data(), &pixels[0], 8);
        std::memcpy(shape.data() + pitch, &pixels[2], 8);
        MouseCursor* result = cursor.mouseCursor();
        ASSERT_TRUE(result) << pitch;
        EXPECT_EQ(pixelsOf(*result), pixels) << pitch;
    }
}

TEST(DxgiCursorTest, ShapesThatCannotBeConvertedGiveNoCursor)
{
    test::LogCapture log;
    DxgiCursor cursor;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO* info = cursor.pointerShapeInfo();

    // Masked colour.
    info->type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR;
    info->width = 2;
    info->height = 2;
    info->pitch = 8;
    cursor.pointerShape()->assign(16, 0xFF);
    EXPECT_EQ(cursor.mouseCursor(), nullptr);

    // A shape of no width.
    info->type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
    info->width = 0;
    EXPECT_EQ(cursor.mouseCursor(), nullptr);

    // Fewer bytes than the declared size needs are not read past.
    info->width = 32;
    info->height = 32;
    info->pitch = 128;
    cursor.pointerShape()->assign(100, 0xFF);
    EXPECT_EQ(cursor.mouseCursor(), nullptr);
    info->type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME;
    info->height = 64;
    info->pitch = 4;
    cursor.pointerShape()->assign(200, 0xFF);
    EXPECT_EQ(cursor.mouseCursor(), nullptr);
    EXPECT_TRUE(log.contains("Monochrome pointer shape of 200 bytes is too small for 32x64"));
}

TEST(MouseCursorFromHCursorTest, MonochromeCursorGetsOutlinedInvertingPixels)
{
    // AND plane (1 keeps the screen) above the XOR plane, 4 × 3.
    //   AND 1110 / 1111 / 1110      XOR 0001 / 0100 / 0000
    const std::vector<uint8_t> mask = {0xE0, 0, 0xF0, 0, 0xE0, 0, 0x10, 0, 0x40, 0, 0x00, 0};
    std::unique_ptr<CursorWin> handle = createCursorWin(4, 6, Point(2, 1), mask, {});
    ASSERT_TRUE(handle);

    std::unique_ptr<MouseCursor> cursor = mouseCursorFromHCursor(nullptr, handle.get());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->size(), Size(4, 3));
    EXPECT_EQ(cursor->hotSpot(), Point(2, 1));
    EXPECT_EQ(cursor->constDpi(), Point(96, 96));
    // The inverting pixel at (1, 1) and the AND 0 XOR 0 pixel at (3, 2) are black; transparent
    // pixels next to black ones become white.
    EXPECT_EQ(pixelsOf(*cursor), (std::vector<uint32_t>{T, W, T, W, //
                                                        W, B, W, W, //
                                                        T, W, W, B}));
}

TEST(MouseCursorFromHCursorTest, ColourCursors)
{
    const struct
    {
        const char* name;
        uint8_t mask_row;
        std::vector<uint32_t> colour;
        std::vector<uint32_t> expected;
    } cases[] = {
        // With alpha the mask is not applied (it would make the second pixel opaque black) and
        // colours are premultiplied.
        {"alpha", 0x00, {0x80FF0000, 0x00000000, 0xFF102030}, {0x80800000, 0x00000000, 0xFF102030}},
        // Without alpha: a clear mask bit makes the pixel opaque; a set one keeps the screen, or
        // inverts it where the colour is not black, which shows black with a white outline.
        {"no alpha", 0x60, {0x00123456, 0x00000000, 0x00FFFFFF}, {0xFF123456, W, B}},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<CursorWin> handle =
            createCursorWin(3, 1, Point(0, 0), {c.mask_row, 0}, c.colour);
        ASSERT_TRUE(handle) << c.name;
        std::unique_ptr<MouseCursor> cursor = mouseCursorFromHCursor(nullptr, handle.get());
        ASSERT_TRUE(cursor) << c.name;
        EXPECT_EQ(cursor->size(), Size(3, 1)) << c.name;
        EXPECT_EQ(pixelsOf(*cursor), c.expected) << c.name;
    }
}

TEST(MouseCursorFromHCursorTest, XServerImageComesBackPremultiplied)
{
    // Premultiplied pixels in, as XFixes hands them; the same pixels out.
    const std::vector<uint32_t> image = {0xFF112233, 0x80404040, 0x00000000, 0x40100C08};
    std::unique_ptr<CursorWin> handle = cursorFromArgbWin(2, 2, Point(1, 1), image);
    ASSERT_TRUE(handle);
    std::unique_ptr<MouseCursor> cursor = mouseCursorFromHCursor(nullptr, handle.get());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(pixelsOf(*cursor), image);

    // A cursor with no visible pixel stays invisible.
    handle = cursorFromArgbWin(2, 1, Point(0, 0), {0, 0});
    cursor = mouseCursorFromHCursor(nullptr, handle.get());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(pixelsOf(*cursor), (std::vector<uint32_t>{T, T}));
}

TEST(MouseCursorFromHCursorTest, UnreadableCursorGivesNothing)
{
    test::LogCapture log;
    EXPECT_EQ(mouseCursorFromHCursor(nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains("GetIconInfo failed: ")) << log.text();
}

} // namespace
} // namespace base
