#include "base/desktop/frame_aligned.h"

#include "base/logging.h"
#include "base/memory/aligned_memory.h"

namespace base {

FrameAligned::FrameAligned(const Size& size, const PixelFormat& format, uint8_t* data)
    : Frame(size, format, data, nullptr)
{}

FrameAligned::~FrameAligned()
{
    alignedFree(data_);
}

// static
std::unique_ptr<FrameAligned> FrameAligned::create(const Size& size, const PixelFormat& format)
{
    const size_t bytes = calcMemorySize(size, format.bytesPerPixel());
    if (!bytes)
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    uint8_t* data = static_cast<uint8_t*>(alignedAlloc(bytes, kAlignment));
    if (!data)
        return nullptr;

    return std::unique_ptr<FrameAligned>(new FrameAligned(size, format, data));
}

} // namespace base
