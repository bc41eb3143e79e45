#ifndef BASE_CODEC_PIXEL_TRANSLATOR_H
#define BASE_CODEC_PIXEL_TRANSLATOR_H

#include "base/desktop/pixel_format.h"

#include <cstdint>
#include <memory>

namespace base {

// Converts rows of pixels from one packed RGB format to another by table look-up.
class PixelTranslator
{
public:
    virtual ~PixelTranslator() = default;

    // Null, after a log line, when either format is not valid (PixelFormat::isValid): the
    // tables are sized and divided by the source maxima, and pixels are 1, 2 or 4 bytes.
    static std::unique_ptr<PixelTranslator> create(const PixelFormat& source_format,
                                                   const PixelFormat& target_format);

    // Translates |width| × |height| pixels; strides are in bytes.
    virtual void translate(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                           int width, int height) = 0;
};

} // namespace base

#endif // BASE_CODEC_PIXEL_TRANSLATOR_H
