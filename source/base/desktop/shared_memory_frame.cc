/*
 * Puts a frame's pixels into a shared-memory block, either newly made by a factory or made
 * elsewhere and handed in. Both paths take a zero from calcMemorySize as a refused size, and only
 * then let the constructor take the block over. A failure gives null; in attach the block handed
 * in is destroyed with it.
 */
#include "base/desktop/shared_memory_frame.h"

#include "base/ipc/shared_memory_base.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/logging.h"

#include <utility>

namespace base {

// The base is initialized before the member, so it reads the raw pointers while |shared_memory|
// still holds the block; the move then empties it. |shared_memory| must not be null.
SharedMemoryFrame::SharedMemoryFrame(const Size& size, const PixelFormat& format,
                                     std::unique_ptr<SharedMemoryBase> shared_memory)
    : Frame(size, format, static_cast<uint8_t*>(shared_memory->data()), shared_memory.get()),
      owned_shared_memory_(std::move(shared_memory))
{}

SharedMemoryFrame::~SharedMemoryFrame() = default;

// static
std::unique_ptr<SharedMemoryFrame> SharedMemoryFrame::create(const Size& size,
                                                             const PixelFormat& format,
                                                             SharedMemoryFactory* factory)
{
    const size_t buffer_size = calcMemorySize(size, format.bytesPerPixel());
    if (!buffer_size)
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    std::unique_ptr<SharedMemoryBase> shared_memory = factory->create(buffer_size);
    if (!shared_memory)
    {
        LOG(ERROR) << "SharedMemoryFactory::create failed for size: " << buffer_size;
        return nullptr;
    }

    return std::make_unique<SharedMemoryFrame>(size, format, std::move(shared_memory));
}

// static
std::unique_ptr<SharedMemoryFrame> SharedMemoryFrame::attach(
    const Size& size, const PixelFormat& format, std::unique_ptr<SharedMemoryBase> block,
    size_t block_size)
{
    if (!block || !block->data())
        return nullptr;

    // The size comes from another process: check it before any pixel is read.
    if (!calcMemorySize(size, format.bytesPerPixel()))
    {
        LOG(ERROR) << "Frame size refused: " << size << ", " << format;
        return nullptr;
    }

    // Only the picture itself has to fit, not the margin that create allocates: 100 × 50 at 4
    // bytes needs 20000. The cast to size_t comes first so that the product isn't computed in
    // 32-bit int.
    const size_t needed = static_cast<size_t>(size.width()) * format.bytesPerPixel() *
                          static_cast<size_t>(size.height());
    if (block_size < needed)
    {
        LOG(ERROR) << "Shared memory block " << block->id() << " of " << block_size
                   << " bytes is too small for " << size;
        return nullptr;
    }

    return std::make_unique<SharedMemoryFrame>(size, format, std::move(block));
}

} // namespace base
