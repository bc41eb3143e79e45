/*
 * Builds cursors in memory from raw shapes and turns them back into 32-bit pixels. Construction
 * ends in createCursorWin, which checks the buffer sizes against the dimensions; cursorFromArgbWin
 * first converts premultiplied pixels and derives a mask, then calls it. Reading goes the other
 * way: getIconInfo copies a cursor's bitmaps, getObjectW gives their dimensions and getDIBits
 * expands the chosen rows. Row lookups rely on the bits having the length that was checked at
 * construction.
 */
#include "base/desktop/win/gdi_cursor_win.h"

#include "base/system_error.h"

#include <cerrno>
#include <cstring>

namespace base::win {

namespace {

// For a 1-bit bitmap, with x and y inside it. Pixel x = 10 is in byte 1 of its row under the mask
// 0x80 >> 2 = 0x20.
bool bitSet(const BitmapWin& bitmap, int32_t x, int32_t y)
{
    const uint8_t byte =
        bitmap.bits[static_cast<size_t>(y) * static_cast<size_t>(bitmap.widthBytes()) +
                    static_cast<size_t>(x / 8)];
    return byte & (0x80 >> (x % 8));
}

} // namespace

int32_t BitmapWin::widthBytes() const
{
    // Rounds up to whole 16-bit words: width 16 takes 2 bytes, width 17 takes 4.
    if (bits_per_pixel == 1)
        return ((width + 15) / 16) * 2;
    return width * 4;
}

bool getIconInfo(HCURSOR cursor, IconInfoWin* info)
{
    if (!cursor || !cursor->mask)
    {
        setSystemError(EINVAL);
        return false;
    }
    info->icon = false;
    info->x_hotspot = static_cast<uint32_t>(cursor->hot_spot.x());
    info->y_hotspot = static_cast<uint32_t>(cursor->hot_spot.y());
    // Deep copies, so the result stays valid after the cursor is gone. A null colour bitmap tells
    // the caller that the cursor is monochrome.
    info->mask = std::make_unique<BitmapWin>(*cursor->mask);
    info->color = cursor->color ? std::make_unique<BitmapWin>(*cursor->color) : nullptr;
    return true;
}

bool getObjectW(const BitmapWin* bitmap, BitmapObjectWin* object)
{
    if (!bitmap)
    {
        setSystemError(EINVAL);
        return false;
    }
    object->width = bitmap->width;
    object->height = bitmap->height;
    object->width_bytes = bitmap->widthBytes();
    object->planes = 1;
    object->bits_per_pixel = bitmap->bits_per_pixel;
    return true;
}

int getDIBits(HDC /* dc */, const BitmapWin* bitmap, uint32_t start, uint32_t lines, void* bits,
              const BitmapV5HeaderWin& header)
{
    // The test of |start| also protects the subtraction below, which is unsigned and would wrap
    // for a start beyond the height.
    if (!bitmap || !bits || header.bit_count != 32 || header.compression != header.kRgb ||
        header.width != bitmap->width || start >= static_cast<uint32_t>(bitmap->height))
    {
        setSystemError(EINVAL);
        return 0;
    }
    // Clipped to the rows that exist: height 32, start 30 and 10 lines give 2.
    const uint32_t rows = std::min(lines, static_cast<uint32_t>(bitmap->height) - start);
    auto* out = static_cast<uint32_t*>(bits);
    for (uint32_t row = 0; row < rows; ++row)
    {
        const int32_t y = static_cast<int32_t>(start + row);
        for (int32_t x = 0; x < bitmap->width; ++x)
        {
            uint32_t pixel = 0;
            if (bitmap->bits_per_pixel == 1)
            {
                pixel = bitSet(*bitmap, x, y) ? 0x00FFFFFF : 0;
            }
            else
            {
                // Copied unchanged, alpha included; memcpy avoids reading a uint32_t through a
                // byte pointer.
                std::memcpy(&pixel, &bitmap->bits[(static_cast<size_t>(y) * bitmap->width + x) * 4],
                            4);
            }
            // Output rows are packed and counted from |start|, so the first row copied lands at
            // the beginning of |bits|.
            out[static_cast<size_t>(row) * bitmap->width + x] = pixel;
        }
    }
    return static_cast<int>(rows);
}

std::unique_ptr<CursorWin> createCursorWin(int32_t width, int32_t mask_height,
                                           const Point& hot_spot,
                                           const std::vector<uint8_t>& mask_bits,
                                           const std::vector<uint32_t>& color_pixels)
{
    auto mask = std::make_unique<BitmapWin>();
    mask->width = width;
    mask->height = mask_height;
    mask->bits_per_pixel = 1;
    // The sign tests come first, so the size product is computed from positive values.
    // bits_per_pixel has to be set by now, because widthBytes() depends on it.
    if (width <= 0 || mask_height <= 0 ||
        mask_bits.size() != static_cast<size_t>(mask->widthBytes()) * mask_height)
    {
        return nullptr;
    }
    mask->bits = mask_bits;

    auto cursor = std::make_unique<CursorWin>();
    cursor->hot_spot = hot_spot;
    cursor->mask = std::move(mask);
    if (!color_pixels.empty())
    {
        // A colour bitmap shares the mask's full height, so the doubled mask of a monochrome
        // cursor does not go with colour pixels.
        if (color_pixels.size() != static_cast<size_t>(width) * mask_height)
            return nullptr;
        auto color = std::make_unique<BitmapWin>();
        color->width = width;
        color->height = mask_height;
        color->bits_per_pixel = 32;
        color->bits.resize(color_pixels.size() * 4);
        std::memcpy(color->bits.data(), color_pixels.data(), color->bits.size());
        cursor->color = std::move(color);
    }
    return cursor;
}

std::unique_ptr<CursorWin> cursorFromArgbWin(int32_t width, int32_t height, const Point& hot_spot,
                                             const std::vector<uint32_t>& premultiplied)
{
    if (width <= 0 || height <= 0 || premultiplied.size() != static_cast<size_t>(width) * height)
        return nullptr;
    std::vector<uint32_t> straight(premultiplied.size());
    for (size_t i = 0; i < premultiplied.size(); ++i)
    {
        const uint32_t pixel = premultiplied[i];
        const uint32_t alpha = pixel >> 24;
        // Alpha 0 would divide by zero below and becomes a plain 0; at 255 premultiplied and
        // straight values are the same.
        if (alpha == 0 || alpha == 255)
        {
            straight[i] = alpha == 0 ? 0 : pixel;
            continue;
        }
        uint32_t result = alpha << 24;
        for (int shift = 0; shift < 24; shift += 8)
        {
            const uint32_t channel = (pixel >> shift) & 0xFF;
            // Undoes the premultiplication, with alpha / 2 added to round to nearest: channel 64
            // at alpha 128 gives (16320 + 64) / 128 = 128. A channel larger than its alpha would
            // exceed 255, and the clamp keeps it from spilling into the next channel.
            result |= std::min<uint32_t>(255, (channel * 255 + alpha / 2) / alpha) << shift;
        }
        straight[i] = result;
    }
    // The AND mask keeps the screen where the image is fully transparent, so that a cursor with
    // no visible pixel stays invisible on the path that applies the mask.
    const size_t row_bytes = static_cast<size_t>(((width + 15) / 16) * 2);
    // The row size must match widthBytes() for 1-bit bitmaps, or createCursorWin rejects the mask.
    std::vector<uint8_t> mask(row_bytes * static_cast<size_t>(height), 0);
    for (int32_t y = 0; y < height; ++y)
    {
        for (int32_t x = 0; x < width; ++x)
        {
            if ((straight[static_cast<size_t>(y) * width + x] >> 24) == 0)
                mask[static_cast<size_t>(y) * row_bytes + x / 8] |=
                    static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return createCursorWin(width, height, hot_spot, mask, straight);
}

} // namespace base::win
