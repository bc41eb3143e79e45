#include "base/memory/allocator_policy.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator takes the place of glibc's; this compiler ships no header
// that declares its release call.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace base {

namespace {

// Blocks up to this size come from the heap, where freed ones are reused, instead of from a
// mapping of their own that is unmapped on free. It covers the largest message (16 MiB) and is
// the most glibc accepts on 64-bit systems.
constexpr int kMmapThreshold = 32 * 1024 * 1024;

// Free memory at the top of the heap goes back to the kernel only beyond this much. A channel
// may hold 64 MiB for a slow peer, and as much again in its proxy; a burst of that size is not
// returned and faulted in again between bursts.
constexpr int kTrimThreshold = 128 * 1024 * 1024;

} // namespace

bool setProcessAllocatorPolicy()
{
    // Setting either turns off glibc's own adjustment of both thresholds.
    const bool mmap_set = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
    const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
    return mmap_set && trim_set;
}

void releaseFreeMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#elif !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

} // namespace base
