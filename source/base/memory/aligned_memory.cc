#include "base/memory/aligned_memory.h"

#include "base/logging.h"

#include <cstdlib>

namespace base {

void* tryAlignedAlloc(size_t size, size_t alignment)
{
    DCHECK_EQ(alignment & (alignment - 1), 0u);
    DCHECK_EQ(alignment % sizeof(void*), 0u);

    void* ptr = nullptr;
    // posix_memalign answers an error instead of a null pointer for a zero size on some systems;
    // a one-byte block keeps the contract "never null" for that case.
    if (posix_memalign(&ptr, alignment, size ? size : 1) != 0)
        ptr = nullptr;
    return ptr;
}

void* alignedAlloc(size_t size, size_t alignment)
{
    void* ptr = tryAlignedAlloc(size, alignment);
    CHECK(ptr);
    return ptr;
}

void alignedFree(void* ptr)
{
    free(ptr);
}

} // namespace base
