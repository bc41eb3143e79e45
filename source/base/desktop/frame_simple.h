#ifndef BASE_DESKTOP_FRAME_SIMPLE_H
#define BASE_DESKTOP_FRAME_SIMPLE_H

#include "base/desktop/frame.h"

#include <memory>

namespace base {

// A frame over a plain heap block of its own. Pixels are not cleared.
class FrameSimple final : public Frame
{
public:
    ~FrameSimple() override;

    // Null when the size is refused (see Frame::calcMemorySize) or the block cannot be
    // allocated.
    static std::unique_ptr<FrameSimple> create(const Size& size, const PixelFormat& format);

private:
    FrameSimple(const Size& size, const PixelFormat& format, uint8_t* data);
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_SIMPLE_H
