#ifndef BASE_DESKTOP_SHARED_MEMORY_FRAME_H
#define BASE_DESKTOP_SHARED_MEMORY_FRAME_H

#include "base/desktop/frame.h"

#include <memory>

namespace base {

class SharedMemoryFactory;

// A frame whose pixels lie in a named shared-memory block, so that another process can map the
// same block. The frame owns the block; destroying the frame destroys the block, which tells
// the block's factory to announce its release.
class SharedMemoryFrame final : public Frame
{
public:
    // Wraps |shared_memory|, whose mapping must hold at least stride × height bytes.
    SharedMemoryFrame(const Size& size, const PixelFormat& format,
                      std::unique_ptr<SharedMemoryBase> shared_memory);
    ~SharedMemoryFrame() override;

    // A frame over a new zero-filled block of the buffer size from |factory|; null when the size
    // is refused or the factory yields no block.
    static std::unique_ptr<SharedMemoryFrame> create(const Size& size, const PixelFormat& format,
                                                     SharedMemoryFactory* factory);

    // A frame over a block made by another process, whose mapping is |block_size| bytes; null
    // when the size or format is refused or the block is too small for the picture.
    static std::unique_ptr<SharedMemoryFrame> attach(const Size& size, const PixelFormat& format,
                                                     std::unique_ptr<SharedMemoryBase> block,
                                                     size_t block_size);

private:
    std::unique_ptr<SharedMemoryBase> owned_shared_memory_;
};

} // namespace base

#endif // BASE_DESKTOP_SHARED_MEMORY_FRAME_H
