// Checked conversions of the values a viewer sends in its desktop
// configuration and input: coordinates under the scale factor, and the pixel
// format it asks for.

#ifndef BASE_CODEC_DESKTOP_UTIL_H
#define BASE_CODEC_DESKTOP_UTIL_H

#include <cstdint>
#include <optional>

#include "base/desktop/pixel_format.h"
#include "proto/desktop.pb.h"

namespace base {

// A column or row of the transmitted (scaled) picture mapped to the screen:
// value × 100 / scale_factor, the product in 32-bit integers and the quotient
// in floating point, truncated toward zero. Nothing when |scale_factor| is not
// positive or the product does not fit in 32 bits.
std::optional<int32_t> viewerToScreenCoordinate(int32_t value, int32_t scale_factor);

// A column or row of the screen mapped to the transmitted picture:
// value × scale_factor / 100 in floating point, truncated toward zero. Nothing
// when |scale_factor| is not positive or the result does not fit in 32 bits.
std::optional<int32_t> screenToViewerCoordinate(int32_t value, int32_t scale_factor);

// True when |format| describes a pixel that can be converted to and from:
// 8, 16 or 32 bits, and for each channel a maximum of 1 to 65535 whose bits,
// shifted into place, stay inside the pixel. Shifts of 32 or more, maxima of
// 0 (which would divide by zero) and wider channels are refused.
bool isValidPixelFormat(const proto::PixelFormat& format);

// Bytes per pixel of a valid format: bits_per_pixel / 8.
int bytesPerPixel(const proto::PixelFormat& format);

// |format| as the pixel format of frames and translators. Values of a format that is not valid
// are cut to the fields' widths; the translator refuses such a format.
PixelFormat pixelFormatFrom(const proto::PixelFormat& format);

} // namespace base

#endif // BASE_CODEC_DESKTOP_UTIL_H
