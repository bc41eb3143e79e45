#ifndef BASE_MEMORY_ALIGNED_MEMORY_H
#define BASE_MEMORY_ALIGNED_MEMORY_H

#include <cstddef>

namespace base {

// Returns at least |size| bytes whose address is a multiple of |alignment| (a power of two, at
// least sizeof(void*)). Running out of memory is fatal: callers never see a null pointer.
// Release the block with alignedFree().
void* alignedAlloc(size_t size, size_t alignment);

// As alignedAlloc, but answers null when the memory cannot be had, for blocks whose size comes
// from another process.
void* tryAlignedAlloc(size_t size, size_t alignment);

void alignedFree(void* ptr);

// Deleter for std::unique_ptr over alignedAlloc() blocks.
struct AlignedFreeDeleter
{
    void operator()(void* ptr) const { alignedFree(ptr); }
};

} // namespace base

#endif // BASE_MEMORY_ALIGNED_MEMORY_H
