/*
 * Checks and converts numbers received from a viewer: coordinates under a percentage scale, and
 * pixel formats. Bad coordinates or scales give an empty optional, bad formats give false.
 * isValidPixelFormat() has to come before the other two format functions, which convert without
 * checking.
 */
#include "base/codec/desktop_util.h"

#include <cmath>
#include <limits>

namespace base {

namespace {

constexpr int32_t kPercent = 100;

// Converters keep a table of maximum + 1 entries per channel; no real format
// has channels wider than 16 bits, and a peer must not size those tables.
constexpr uint32_t kLargestChannelMax = 0xFFFF;

// The range is tested while the value is still a double, because casting one that does not fit to
// int32_t is undefined behaviour.
std::optional<int32_t> truncateToInt32(double value)
{
    const double truncated = std::trunc(value);
    if (!std::isfinite(truncated) ||
        truncated < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        truncated > static_cast<double>(std::numeric_limits<int32_t>::max()))
    {
        return std::nullopt;
    }
    return static_cast<int32_t>(truncated);
}

bool isValidChannel(uint32_t bits_per_pixel, uint32_t max, uint32_t shift)
{
    if (max == 0 || max > kLargestChannelMax || shift >= bits_per_pixel)
        return false;
    // 64 bits are needed for the limit of a 32-bit pixel, 2^32. In 16 bits, 31 << 11 = 63488
    // passes and 31 << 12 = 126976 does not.
    const uint64_t pixel_limit = uint64_t{1} << bits_per_pixel;
    return (uint64_t{max} << shift) < pixel_limit;
}

} // namespace

std::optional<int32_t> viewerToScreenCoordinate(int32_t value, int32_t scale_factor)
{
    if (scale_factor <= 0)
        return std::nullopt;

    // Widened before multiplying, so the overflow can be detected: 21474837 × 100 = 2147483700 is
    // just too large.
    const int64_t product = int64_t{value} * kPercent;
    if (product < std::numeric_limits<int32_t>::min() ||
        product > std::numeric_limits<int32_t>::max())
    {
        return std::nullopt;
    }
    return truncateToInt32(static_cast<double>(product) / scale_factor);
}

std::optional<int32_t> screenToViewerCoordinate(int32_t value, int32_t scale_factor)
{
    if (scale_factor <= 0)
        return std::nullopt;
    return truncateToInt32(static_cast<double>(value) * scale_factor / 100.0);
}

bool isValidPixelFormat(const proto::PixelFormat& format)
{
    const uint32_t bits = format.bits_per_pixel();
    if (bits != 8 && bits != 16 && bits != 32)
        return false;

    return isValidChannel(bits, format.red_max(), format.red_shift()) &&
           isValidChannel(bits, format.green_max(), format.green_shift()) &&
           isValidChannel(bits, format.blue_max(), format.blue_shift());
}

int bytesPerPixel(const proto::PixelFormat& format)
{
    return static_cast<int>(format.bits_per_pixel() / 8);
}

PixelFormat pixelFormatFrom(const proto::PixelFormat& format)
{
    // The casts keep only the low bits, so an unchecked maximum of 65536 would turn into 0.
    return PixelFormat(
        static_cast<uint8_t>(format.bits_per_pixel()), static_cast<uint16_t>(format.red_max()),
        static_cast<uint16_t>(format.green_max()), static_cast<uint16_t>(format.blue_max()),
        static_cast<uint8_t>(format.red_shift()), static_cast<uint8_t>(format.green_shift()),
        static_cast<uint8_t>(format.blue_shift()));
}

} // namespace base
