/*
 * Sets up the state that the frame kinds share and works out how large their pixel buffers must
 * be, with 0 as the sign to refuse a frame.
 */
#include "base/desktop/frame.h"

namespace base {

Frame::Frame(const Size& size, const PixelFormat& format, uint8_t* data,
             SharedMemoryBase* shared_memory, int32_t stride)
    : data_(data),
      shared_memory_(shared_memory),
      size_(size),
      format_(format),
      stride_(stride >= 0 ? stride : size.width() * format.bytesPerPixel())
{}

// static
size_t Frame::calcMemorySize(const Size& size, int bytes_per_pixel)
{
    if (bytes_per_pixel < 1 || bytes_per_pixel > 4)
        return 0;
    if (size.width() < 0 || size.height() < 0 || size.width() > kMaxSide ||
        size.height() > kMaxSide)
        return 0;

    // Widened before multiplying: 32767 × 32767 at 4 bytes comes to 4362074116, which in 32 bits
    // would wrap to a harmless-looking 67106820.
    const int64_t bytes = (static_cast<int64_t>(size.width()) + kBufferMargin) *
                          (static_cast<int64_t>(size.height()) + kBufferMargin) * bytes_per_pixel;
    if (bytes > kMaxBufferSize)
        return 0;
    return static_cast<size_t>(bytes);
}

// The region replaces the old one and is not clipped here, so a smaller target may receive
// rectangles outside its picture.
void Frame::copyFrameInfoFrom(const Frame& other)
{
    if (this == &other)
        return;
    updated_region_.copyFrom(other.updated_region_);
    top_left_ = other.top_left_;
    capturer_type_ = other.capturer_type_;
    capture_time_ = other.capture_time_;
}

} // namespace base
