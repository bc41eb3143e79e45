#ifndef BASE_MEMORY_ALLOCATOR_POLICY_H
#define BASE_MEMORY_ALLOCATOR_POLICY_H

namespace base {

// Sets how the heap treats freed memory, once, at the start of a process (before its threads
// start). The system's processes move many large messages and frames: a freed megabyte stays in
// the heap for the next message instead of going back to the kernel and being faulted in anew.
// Answers false when the allocator refused a setting (the process goes on with its defaults).
bool setProcessAllocatorPolicy();

} // namespace base

#endif // BASE_MEMORY_ALLOCATOR_POLICY_H
