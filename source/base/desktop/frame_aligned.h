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

    // As create, but null (after a log line) also when the memory cannot be had: for frames
    // whose size comes from another process.
    static std::unique_ptr<FrameAligned> tryCreate(const Size& size, const PixelFormat& format);

private:
    static std::unique_ptr<FrameAligned> make(const Size& size, const PixelFormat& format,
                                              bool fatal_without_memory);

    FrameAligned(const Size& size, const PixelFormat& format, uint8_t* data);
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_ALIGNED_H
