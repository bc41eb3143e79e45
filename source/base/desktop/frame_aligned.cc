/*
 * Makes frames whose pixels start on a 32-byte boundary. Both public factories go through make and
 * differ in the allocator they pick; the frame then owns the block until its destructor frees it.
 */
#include "base/desktop/frame_aligned.h"

#include "base/logging.h"
#include "base/memory/aligned_memory.h"

namespace base {

FrameAligned::FrameAligned(const Size& size, const PixelFormat& format, uint8_t* data)
    : Frame(size, format, data, nullptr)
{}

FrameAligned::~FrameAligned()
{
    // Pairs with the aligned allocators in make; delete[] would not match them.
    alignedFree(data_);
}

// static
std::unique_ptr<FrameAligned> FrameAligned::create(const Size& size, const PixelFormat& format)
{
    return make(size, format, /*fatal_without_memory=*/true);
}

// static
std::unique_ptr<FrameAligned> FrameAligned::tryCreate(const Size& size, const PixelFormat& format)
{
    return make(size, format, /*fatal_without_memory=*/false);
}

// static
std::unique_ptr<FrameAligned> FrameAligned::make(const Size& size, const PixelFormat& format,
                                                 bool fatal_without_memory)
{
    // Zero means refusal and nothing else: an empty 0 × 7 picture at 4 bytes still asks for 256 ×
    // 263 × 4 = 269312 bytes.
    const size_t bytes = calcMemorySize(size, format.bytesPerPixel());
    if (!bytes)
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    void* data =
        fatal_without_memory ? alignedAlloc(bytes, kAlignment) : tryAlignedAlloc(bytes, kAlignment);
    if (!data)
    {
        LOG(ERROR) << "No memory for a frame of " << size << " (" << bytes << " bytes)";
        return nullptr;
    }

    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<FrameAligned>(
        new FrameAligned(size, format, static_cast<uint8_t*>(data)));
}

} // namespace base
