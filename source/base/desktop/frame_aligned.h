#ifndef BASE_DESKTOP_FRAME_ALIGNED_H
#define BASE_DESKTOP_FRAME_ALIGNED_H

#include "base/desktop/frame.h"

#include <memory>

namespace base {

// A frame over a heap block aligned to 32 bytes. Pixels are not cleared.
class FrameAligned final : public Frame
{
public:
    static constexpr size_t kAlignment = 32;

    ~FrameAligned() override;

    // Null when the size is refused (see Frame::calcMemorySize). Running out of memory is
    // fatal, as for every aligned allocation.
    static std::unique_ptr<FrameAligned> create(const Size& size, const PixelFormat& format);

private:
    FrameAligned(const Size& size, const PixelFormat& format, uint8_t* data);
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_ALIGNED_H
