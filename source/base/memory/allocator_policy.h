#ifndef BASE_MEMORY_ALLOCATOR_POLICY_H
#define BASE_MEMORY_ALLOCATOR_POLICY_H

namespace base {

// Sets how the heap treats freed memory, once, at the start of a process (before its threads
// start). The system's processes move many large messages and frames: a freed megabyte stays in
// the heap for the next message instead of going back to the kernel and being faulted in anew.
// Answers false when the allocator refused a setting (the process goes on with its defaults).
bool setProcessAllocatorPolicy();

// Gives the memory the heap holds free back to the kernel: the free space at the heap's top and
// the free pages inside it, of every thread's arena. A long-running process calls it after it has
// freed a large working set for good (a viewer's encoder and buffers): glibc raises its own trim
// bar after freeing a large block, and one small block left above a freed working set keeps the
// whole of it resident, so that resident memory would otherwise stay at the highest it has been.
// The address sanitizer's allocator gives back its free pages instead; the thread sanitizer's
// keeps them. It walks the heap: a few
// milliseconds, not for a hot path.
void releaseFreeMemory();

} // namespace base

#endif // BASE_MEMORY_ALLOCATOR_POLICY_H
