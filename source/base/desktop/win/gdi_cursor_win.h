#ifndef BASE_DESKTOP_WIN_GDI_CURSOR_WIN_H
#define BASE_DESKTOP_WIN_GDI_CURSOR_WIN_H

#include "base/desktop/point.h"

#include <cstdint>
#include <memory>
#include <vector>

// Our stand-in for the GDI cursor and bitmap calls that turn a cursor handle into pixels:
// GetIconInfo, GetObjectW and GetDIBits over cursors and bitmaps held in memory. A cursor is a
// mask bitmap (1 bit per pixel; with no colour bitmap it holds the AND plane above the XOR
// plane) and an optional 32-bit colour bitmap, as Windows keeps them. Cursors come from
// createCursorWin (monochrome and colour shapes) or cursorFromArgbWin (the X server's cursor
// image).
namespace base::win {

// A bitmap of 1 or 32 bits per pixel, rows top-down; rows of a 1-bit bitmap are padded to
// 2 bytes (the most significant bit is the leftmost pixel), rows of a 32-bit bitmap are not.
struct BitmapWin
{
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bits_per_pixel = 0;
    std::vector<uint8_t> bits;

    int32_t widthBytes() const;
};

struct CursorWin
{
    Point hot_spot;
    std::unique_ptr<BitmapWin> mask;
    std::unique_ptr<BitmapWin> color;
};

using HCURSOR = const CursorWin*;
// The device context whose palette GetDIBits would use; our bitmaps need none.
struct DeviceContextWin;
using HDC = DeviceContextWin*;

// What GetIconInfo hands over: copies of the cursor's bitmaps, released with the structure.
struct IconInfoWin
{
    bool icon = false;
    uint32_t x_hotspot = 0;
    uint32_t y_hotspot = 0;
    std::unique_ptr<BitmapWin> mask;
    std::unique_ptr<BitmapWin> color;
};

struct BitmapObjectWin
{
    int32_t width = 0;
    int32_t height = 0;
    int32_t width_bytes = 0;
    uint16_t planes = 0;
    uint16_t bits_per_pixel = 0;
};

// The version-5 bitmap header fields GetDIBits reads; only 32-bit uncompressed reads are done.
struct BitmapV5HeaderWin
{
    static constexpr uint32_t kSize = 124;
    static constexpr uint32_t kRgb = 0;
    static constexpr uint32_t kWindowsColorSpace = 0x57696E20; // "Win "

    uint32_t size = kSize;
    int32_t width = 0;
    // Negative: rows top-down.
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t compression = kRgb;
    uint32_t alpha_mask = 0;
    uint32_t color_space_type = 0;
    uint32_t intent = 0;
};

// False, with the last error set, for a null cursor.
bool getIconInfo(HCURSOR cursor, IconInfoWin* info);
// False, with the last error set, for a null bitmap.
bool getObjectW(const BitmapWin* bitmap, BitmapObjectWin* object);
// Copies |lines| rows from row |start| of |bitmap| into |bits| as 32-bit pixels; a set bit of a
// 1-bit bitmap reads as 0x00FFFFFF, a clear one as 0. Answers the rows copied; 0 with the last
// error set when the bitmap is null or the header asks for anything but 32-bit uncompressed rows
// of the bitmap's width.
int getDIBits(HDC dc, const BitmapWin* bitmap, uint32_t start, uint32_t lines, void* bits,
              const BitmapV5HeaderWin& header);

// A cursor from a 1-bit mask of |width| × |mask_height| (rows of widthBytes() bytes) and, when
// |color_pixels| is not empty, a 32-bit colour bitmap of |width| × |mask_height| pixels.
std::unique_ptr<CursorWin> createCursorWin(int32_t width, int32_t mask_height,
                                           const Point& hot_spot,
                                           const std::vector<uint8_t>& mask_bits,
                                           const std::vector<uint32_t>& color_pixels);

// A cursor from premultiplied ARGB pixels, as the X server hands out its cursor image: a colour
// bitmap with straight alpha (as Windows keeps alpha cursors) over a mask that is set where a
// pixel is fully transparent.
std::unique_ptr<CursorWin> cursorFromArgbWin(int32_t width, int32_t height, const Point& hot_spot,
                                             const std::vector<uint32_t>& premultiplied);

} // namespace base::win

#endif // BASE_DESKTOP_WIN_GDI_CURSOR_WIN_H
