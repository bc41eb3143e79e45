#ifndef BASE_DESKTOP_FRAME_H
#define BASE_DESKTOP_FRAME_H

#include "base/desktop/pixel_format.h"
#include "base/desktop/point.h"
#include "base/desktop/region.h"
#include "base/desktop/size.h"

#include <cstddef>
#include <cstdint>

namespace base {

class SharedMemoryBase;

// One picture of a screen in memory: the pixels with their size, format and row stride, the
// region that changed since the previous picture, where the picture lies on the desktop and
// which capturer made it. The base neither allocates nor frees the pixels; each kind does.
class Frame
{
public:
    // Frames wider or higher than this are refused: region coordinates are 16-bit.
    static constexpr int32_t kMaxSide = 32767;
    // Pixel buffers above this are refused; sizes travel between processes as 32-bit values.
    static constexpr int64_t kMaxBufferSize = INT32_MAX;
    // Every allocated buffer has this many spare columns and rows after the picture.
    static constexpr int32_t kBufferMargin = 256;

    virtual ~Frame() = default;

    // Bytes of the buffer that the allocating kinds make for |size| and |bytes_per_pixel|:
    // (width + 256) × (height + 256) × bytes per pixel, or 0 when the size is negative or too
    // large or the pixel size is not 1 to 4 bytes.
    static size_t calcMemorySize(const Size& size, int bytes_per_pixel);

    uint8_t* frameData() const { return data_; }
    SharedMemoryBase* sharedMemory() const { return shared_memory_; }
    const Size& size() const { return size_; }
    const PixelFormat& format() const { return format_; }
    int32_t stride() const { return stride_; }

    // Address of the pixel at |pos|; the caller keeps |pos| inside the picture.
    uint8_t* frameDataAtPos(const Point& pos) const
    {
        return data_ + static_cast<ptrdiff_t>(stride_) * pos.y() +
               static_cast<ptrdiff_t>(format_.bytesPerPixel()) * pos.x();
    }

    const Region& constUpdatedRegion() const { return updated_region_; }
    Region* updatedRegion() { return &updated_region_; }

    const Point& topLeft() const { return top_left_; }
    void setTopLeft(const Point& top_left) { top_left_ = top_left; }

    int32_t capturerType() const { return capturer_type_; }
    void setCapturerType(int32_t capturer_type) { capturer_type_ = capturer_type; }

    // When the picture was taken, in base::steadyMicroseconds(); 0 when not known.
    int64_t captureTime() const { return capture_time_; }
    void setCaptureTime(int64_t capture_time) { capture_time_ = capture_time; }

    // Copies the updated region, the position, the capturer type and the capture time of
    // |other|.
    void copyFrameInfoFrom(const Frame& other);

    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

protected:
    // |stride| < 0 means width × bytes per pixel (packed rows).
    Frame(const Size& size, const PixelFormat& format, uint8_t* data,
          SharedMemoryBase* shared_memory, int32_t stride = -1);

    uint8_t* data_;
    SharedMemoryBase* shared_memory_;
    Size size_;
    PixelFormat format_;
    int32_t stride_;
    Region updated_region_;
    Point top_left_;
    int32_t capturer_type_ = 0;
    int64_t capture_time_ = 0;
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_H
