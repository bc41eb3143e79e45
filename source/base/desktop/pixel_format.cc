/*
 * Decides whether a pixel layout can be used, and prints layouts as text.
 */
#include "base/desktop/pixel_format.h"

namespace base {

namespace {

bool isValidChannel(uint32_t max, uint32_t shift, uint32_t bits_per_pixel)
{
    // A channel is read as (p >> shift) & max, so max must be a run of low bits.
    if (max == 0 || (max & (max + 1)) != 0)
        return false;
    // Has to come before the shift below, which is undefined for a count of 64 or more.
    if (shift >= bits_per_pixel)
        return false;
    // 64 bits wide, so that bits pushed past the pixel survive to be tested: 255 at shift 28 in a
    // 32-bit pixel leaves 15, and is refused.
    const uint64_t mask = static_cast<uint64_t>(max) << shift;
    return (mask >> bits_per_pixel) == 0;
}

} // namespace

bool PixelFormat::isValid() const
{
    if (bits_per_pixel_ != 8 && bits_per_pixel_ != 16 && bits_per_pixel_ != 32)
        return false;
    // The setters change the two sizes independently, so they may disagree.
    if (bytes_per_pixel_ != bits_per_pixel_ / 8)
        return false;
    return isValidChannel(red_max_, red_shift_, bits_per_pixel_) &&
           isValidChannel(green_max_, green_shift_, bits_per_pixel_) &&
           isValidChannel(blue_max_, blue_shift_, bits_per_pixel_);
}

std::ostream& operator<<(std::ostream& out, const PixelFormat& format)
{
    // The casts make the uint8_t fields print as numbers, not characters.
    return out << "PixelFormat(bpp " << static_cast<int>(format.bitsPerPixel()) << ", max "
               << format.redMax() << '/' << format.greenMax() << '/' << format.blueMax()
               << ", shift " << static_cast<int>(format.redShift()) << '/'
               << static_cast<int>(format.greenShift()) << '/'
               << static_cast<int>(format.blueShift()) << ')';
}

} // namespace base
