/*
 * Backs a frame with a plain array that it owns: the size is checked first, then the block is
 * allocated, and the destructor frees it.
 */
#include "base/desktop/frame_simple.h"

#include "base/logging.h"

#include <new>

namespace base {

FrameSimple::FrameSimple(const Size& size, const PixelFormat& format, uint8_t* data)
    : Frame(size, format, data, nullptr)
{}

FrameSimple::~FrameSimple()
{
    // Must stay delete[], to match the new[] in create.
    delete[] data_;
}

// static
std::unique_ptr<FrameSimple> FrameSimple::create(const Size& size, const PixelFormat& format)
{
    const size_t bytes = calcMemorySize(size, format.bytesPerPixel());
    if (!bytes)
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    // With std::nothrow a shortage gives null instead of an exception, so the caller gets a null
    // frame.
    uint8_t* data = new (std::nothrow) uint8_t[bytes];
    if (!data)
    {
        LOG(ERROR) << "Unable to allocate " << bytes << " bytes for a frame";
        return nullptr;
    }

    return std::unique_ptr<FrameSimple>(new FrameSimple(size, format, data));
}

} // namespace base
