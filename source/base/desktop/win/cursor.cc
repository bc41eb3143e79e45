/*
 * Turns Windows pointer shapes into MouseCursor objects with 32-bit pixels, from two sources.
 * DxgiCursor converts the shape bytes and info it holds from desktop duplication, while
 * mouseCursorFromHCursor() reads the bitmaps of a cursor handle through GetDIBits. Both have to
 * flatten the old AND/XOR masks into plain pixels, and since a pixel that inverts the screen has
 * no such form, both draw it black.
 */
#include "base/desktop/win/cursor.h"

#include "base/logging.h"

#include <cstring>

namespace base {

using namespace win;

namespace {

constexpr uint32_t kOpaqueBlack = 0xFF000000;
constexpr uint32_t kOpaqueWhite = 0xFFFFFFFF;
constexpr uint32_t kTransparent = 0;
// How a set bit of a monochrome mask reads through a 32-bit GetDIBits.
constexpr uint32_t kMaskBitSet = 0x00FFFFFF;
constexpr uint32_t kAlphaMask = 0xFF000000;
constexpr int32_t kRenderingIntent = 1;

std::vector<uint8_t> toBytes(const std::vector<uint32_t>& pixels)
{
    std::vector<uint8_t> bytes(pixels.size() * 4);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    return bytes;
}

bool bitAt(const uint8_t* row, uint32_t x)
{
    // The leftmost pixel is the highest bit: for x = 10 this tests 0x20 in the second byte.
    return row[x / 8] & (0x80 >> (x % 8));
}

// True where the neighbour of pixel (x, y) in the given direction exists and is opaque black.
bool hasBlackNeighbour(const std::vector<uint32_t>& image, int32_t width, int32_t height, int32_t x,
                       int32_t y)
{
    auto black = [&](int32_t nx, int32_t ny) {
        return nx >= 0 && ny >= 0 && nx < width && ny < height &&
               image[static_cast<size_t>(ny) * width + nx] == kOpaqueBlack;
    };
    return black(x, y - 1) || black(x, y + 1) || black(x - 1, y) || black(x + 1, y);
}

} // namespace

DxgiCursor::DxgiCursor() = default;

DxgiCursor::~DxgiCursor() = default;

MouseCursor* DxgiCursor::mouseCursor()
{
    const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info = pointer_shape_info_;
    // An empty buffer means there is no shape waiting to be converted, so null here does not say
    // that the pointer is hidden.
    if (pointer_shape_.empty() || info.width == 0 || info.height == 0)
        return nullptr;

    const uint32_t width = info.width;
    uint32_t height = info.height;
    std::vector<uint32_t> image;

    if (info.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME)
    {
        height = info.height / 2;
        // Mask rows are padded to 16 bits: a width of 33 takes ((33 + 15) / 16) * 2 = 6 bytes. The
        // info's height counts both planes, hence the halving above.
        const uint64_t row_length = ((uint64_t{width} + 15) / 16) * 2;
        const uint64_t xor_offset = uint64_t{info.pitch} * height;
        // The shape comes from the duplication; it must hold both planes as they are read.
        if (height == 0 || xor_offset + row_length * height > pointer_shape_.size() ||
            row_length * height > pointer_shape_.size())
        {
            LOG(WARNING) << "Monochrome pointer shape of " << pointer_shape_.size()
                         << " bytes is too small for " << width << "x" << info.height;
            pointer_shape_.clear();
            return nullptr;
        }
        image.resize(size_t{width} * height);
        for (uint32_t y = 0; y < height; ++y)
        {
            const uint8_t* and_row = pointer_shape_.data() + y * row_length;
            const uint8_t* xor_row = pointer_shape_.data() + xor_offset + y * row_length;
            for (uint32_t x = 0; x < width; ++x)
            {
                const bool and_bit = bitAt(and_row, x);
                const bool xor_bit = bitAt(xor_row, x);
                // AND 0 with XOR 0 is black, 0 with 1 is white, and 1 with 0 is transparent. 1
                // with 1 inverts the screen and keeps this black.
                uint32_t pixel = kOpaqueBlack;
                if (!and_bit && xor_bit)
                    pixel = kOpaqueWhite;
                else if (and_bit && !xor_bit)
                    pixel = kTransparent;
                image[size_t{y} * width + x] = pixel;
            }
        }
    }
    else if (info.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR)
    {
        const uint64_t row_bytes = uint64_t{width} * 4;
        // Rows are packed unless the shape says they are further apart.
        const uint64_t pitch = info.pitch > row_bytes ? info.pitch : row_bytes;
        // The last row needs no padding after it, so only height - 1 full pitches are counted.
        if (pitch * (height - 1) + row_bytes > pointer_shape_.size())
        {
            LOG(WARNING) << "Colour pointer shape of " << pointer_shape_.size()
                         << " bytes is too small for " << width << "x" << height;
            pointer_shape_.clear();
            return nullptr;
        }
        image.resize(size_t{width} * height);
        for (uint32_t y = 0; y < height; ++y)
        {
            std::memcpy(&image[size_t{y} * width], pointer_shape_.data() + y * pitch,
                        static_cast<size_t>(row_bytes));
        }
    }
    else
    {
        return nullptr;
    }

    mouse_cursor_ = std::make_unique<MouseCursor>(
        toBytes(image), Size(static_cast<int32_t>(width), static_cast<int32_t>(height)),
        info.hot_spot, Point(MouseCursor::kDefaultDpi, MouseCursor::kDefaultDpi));
    // The shape is used up, so the next call gives null until new bytes are stored. The returned
    // cursor stays owned by this object and lives until another shape replaces it.
    pointer_shape_.clear();
    return mouse_cursor_.get();
}

std::unique_ptr<MouseCursor> mouseCursorFromHCursor(HDC dc, HCURSOR cursor)
{
    // The bitmaps are released with |icon_info| on every path.
    IconInfoWin icon_info;
    if (!getIconInfo(cursor, &icon_info))
    {
        PLOG(WARNING) << "GetIconInfo failed";
        return nullptr;
    }

    BitmapObjectWin mask_object;
    if (!getObjectW(icon_info.mask.get(), &mask_object))
    {
        PLOG(WARNING) << "GetObjectW failed";
        return nullptr;
    }
    const int32_t width = mask_object.width;
    int32_t height = mask_object.height;
    if (width <= 0 || height <= 0)
    {
        LOG(WARNING) << "Cursor mask of " << width << "x" << height;
        return nullptr;
    }

    BitmapV5HeaderWin header;
    header.width = width;
    // A negative height asks for rows from the top down, the order in which the pixels are used
    // below.
    header.height = -height;
    header.planes = 1;
    header.bit_count = 32;
    header.compression = BitmapV5HeaderWin::kRgb;
    header.alpha_mask = kAlphaMask;
    header.color_space_type = BitmapV5HeaderWin::kWindowsColorSpace;
    header.intent = kRenderingIntent;

    const size_t pixel_count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint32_t> mask(pixel_count);
    if (!getDIBits(dc, icon_info.mask.get(), 0, static_cast<uint32_t>(height), mask.data(), header))
    {
        PLOG(WARNING) << "GetDIBits failed";
        return nullptr;
    }

    std::vector<uint32_t> image;
    bool has_alpha = false;
    if (icon_info.color)
    {
        image.resize(pixel_count);
        if (!getDIBits(dc, icon_info.color.get(), 0, static_cast<uint32_t>(height), image.data(),
                       header))
        {
            PLOG(WARNING) << "GetDIBits failed";
            return nullptr;
        }
        for (uint32_t pixel : image)
        {
            // One pixel with alpha is enough to trust the colour bitmap's own alpha. If all are
            // zero the bitmap carries none, and the mask has to decide what is transparent.
            if (pixel & kAlphaMask)
            {
                has_alpha = true;
                break;
            }
        }
    }
    else
    {
        // The AND plane lies above the XOR plane.
        height /= 2;
        if (height == 0)
        {
            LOG(WARNING) << "Monochrome cursor mask of one row";
            return nullptr;
        }
        // Keeps the lower half as the picture; the upper half stays in |mask|. A 32x32 cursor has
        // a mask of 64 rows, and its picture starts at pixel 32 * 32 = 1024.
        image.assign(mask.begin() + static_cast<ptrdiff_t>(width) * height,
                     mask.begin() + static_cast<ptrdiff_t>(width) * height * 2);
    }

    if (!has_alpha)
    {
        const size_t count = static_cast<size_t>(width) * height;
        bool inverting = false;
        for (size_t i = 0; i < count; ++i)
        {
            if (mask[i] != kMaskBitSet)
            {
                // The pixel has zero alpha here, so the XOR just makes it opaque: 0x00FFFFFF
                // becomes 0xFFFFFFFF.
                image[i] ^= kOpaqueBlack;
            }
            else if (image[i] != 0)
            {
                // Mask set and colour not zero means invert the screen, as in a text caret.
                image[i] = kOpaqueBlack;
                inverting = true;
            }
            else
            {
                image[i] = kTransparent;
            }
        }
        if (inverting)
        {
            for (int32_t y = 0; y < height; ++y)
            {
                for (int32_t x = 0; x < width; ++x)
                {
                    uint32_t& pixel = image[static_cast<size_t>(y) * width + x];
                    if (pixel == kTransparent && hasBlackNeighbour(image, width, height, x, y))
                        pixel = kOpaqueWhite;
                }
            }
        }
    }

    image.resize(static_cast<size_t>(width) * height);
    for (uint32_t& pixel : image)
    {
        const uint32_t alpha = pixel >> 24;
        uint32_t result = pixel & kAlphaMask;
        // Premultiplies each colour channel by alpha, rounding down: with alpha 0x80 a channel of
        // 0xFF becomes 255 * 128 / 255 = 128. Opaque pixels keep their values, and those with zero
        // alpha become 0.
        for (int shift = 0; shift < 24; shift += 8)
            result |= ((((pixel >> shift) & 0xFF) * alpha / 255) << shift);
        pixel = result;
    }

    return std::make_unique<MouseCursor>(
        toBytes(image), Size(width, height),
        Point(static_cast<int32_t>(icon_info.x_hotspot), static_cast<int32_t>(icon_info.y_hotspot)),
        Point(MouseCursor::kDefaultDpi, MouseCursor::kDefaultDpi));
}

} // namespace base
