/*
 * Builds a frame over a Windows bitmap whose pixels can lie in shared memory. The create function
 * checks the size, describes the pixel format in a bitmap header with masks or a palette, obtains
 * the shared block if there is a factory, and then makes the bitmap. The frame takes over both
 * objects, and its data pointer is the bitmap's own.
 */
#include "base/desktop/frame_dib.h"

#include "base/ipc/shared_memory_base.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/logging.h"

#include <utility>

namespace base {

namespace {

// (value >> shift) & max with shifts beyond 31 reading as 0.
uint32_t channelOf(uint32_t value, uint32_t shift, uint32_t max)
{
    // C++ leaves a 32-bit shift by 32 or more undefined, hence the test.
    return shift < 32 ? (value >> shift) & max : 0;
}

// The channel's bits in their place within a pixel: a maximum of 31 at shift 11 gives 0xF800.
uint32_t maskOf(uint32_t max, uint32_t shift)
{
    return shift < 32 ? static_cast<uint32_t>(static_cast<uint64_t>(max) << shift) : 0;
}

// A channel value scaled to 0..255; a channel without values is black.
uint8_t scaleTo255(uint32_t value, uint32_t max)
{
    // Rounds down: 1 out of a maximum of 3 becomes 85.
    return max ? static_cast<uint8_t>(value * 255 / max) : 0;
}

} // namespace

// The base is initialised before the members, so it reads both raw pointers while the arguments
// still own their objects.
FrameDib::FrameDib(const Size& size, const PixelFormat& format,
                   std::unique_ptr<win::DibSectionWin> bitmap,
                   std::unique_ptr<SharedMemoryBase> shared_memory)
    : Frame(size, format, bitmap->bits(), shared_memory.get()),
      bitmap_(std::move(bitmap)),
      owned_shared_memory_(std::move(shared_memory))
{}

// Members are destroyed in reverse order of declaration, which would free the shared block first;
// the explicit reset turns that round.
FrameDib::~FrameDib()
{
    // The bitmap goes before the block its pixels may lie in.
    bitmap_.reset();
}

// static
std::unique_ptr<FrameDib> FrameDib::create(const Size& size, const PixelFormat& format,
                                           SharedMemoryFactory* factory)
{
    const size_t buffer_size = calcMemorySize(size, format.bytesPerPixel());
    if (!buffer_size)
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    win::BitmapInfoWin info;
    info.header.size = win::BitmapInfoWin::kHeaderSize;
    info.header.width = size.width();
    // A negative height makes the rows run from the top down, so row 0 lies at the start of the
    // data, as frameDataAtPos expects.
    info.header.height = -size.height();
    info.header.planes = 1;
    info.header.bit_count = format.bitsPerPixel();
    // Counts the margin too, not just the visible picture; calcMemorySize keeps it within 32 bits.
    info.header.size_image = static_cast<uint32_t>(buffer_size);

    if (format.bitsPerPixel() == 32 || format.bitsPerPixel() == 16)
    {
        info.header.compression = win::BitmapInfoWin::kBitFields;
        info.setMask(0, maskOf(format.redMax(), format.redShift()));
        info.setMask(1, maskOf(format.greenMax(), format.greenShift()));
        info.setMask(2, maskOf(format.blueMax(), format.blueShift()));
    }
    else
    {
        info.header.compression = win::BitmapInfoWin::kRgb;
        // Each index is read as a pixel value and split into its channels, so a pixel byte looks
        // up its own colour.
        for (uint32_t i = 0; i < 256; ++i)
        {
            win::RgbQuadWin& entry = info.colors[i];
            entry.red =
                scaleTo255(channelOf(i, format.redShift(), format.redMax()), format.redMax());
            entry.green =
                scaleTo255(channelOf(i, format.greenShift(), format.greenMax()), format.greenMax());
            entry.blue =
                scaleTo255(channelOf(i, format.blueShift(), format.blueMax()), format.blueMax());
        }
    }

    // Must exist before the bitmap, which is made over it. If a later step fails, the local owner
    // releases the block.
    std::unique_ptr<SharedMemoryBase> shared_memory;
    if (factory)
    {
        shared_memory = factory->create(buffer_size);
        if (!shared_memory)
            return nullptr;
    }

    std::unique_ptr<win::DibSectionWin> bitmap =
        win::DibSectionWin::create(info, shared_memory.get(), 0);
    if (!bitmap)
    {
        LOG(WARNING) << "CreateDIBSection failed";
        return nullptr;
    }

    return std::unique_ptr<FrameDib>(
        new FrameDib(size, format, std::move(bitmap), std::move(shared_memory)));
}

} // namespace base
