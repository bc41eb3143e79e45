#ifndef BASE_IPC_MAPPING_GUARD_H
#define BASE_IPC_MAPPING_GUARD_H

#include <cstddef>
#include <memory>

namespace base {

// Keeps a read-only view of a shared-memory object that another process owns readable when that
// process shrinks the object underneath it. Reading a page past the object's new end raises
// SIGBUS; while a guard covers the view, the process's SIGBUS handler replaces the whole view
// with zero pages instead, marks the guard, and lets the read go on. The reader checks
// hasFaulted() after reading and drops what it read.
//
// The handler is installed when the first guard is made and passes every fault outside a guarded
// view on to the handler that was there before it (or to the default action), so a fatal-signal
// handler must be installed before the first guard. Guards may be made and destroyed on any
// thread; the view must stay mapped for the guard's lifetime.
class MappingGuard
{
public:
    // Null (after a log line) when the process already guards as many views as it can.
    static std::unique_ptr<MappingGuard> create(const void* data, size_t size);
    ~MappingGuard();

    // True once a read of the view faulted; the view reads as zeros from then on.
    bool hasFaulted() const;

private:
    explicit MappingGuard(size_t slot) : slot_(slot) {}

    const size_t slot_;

    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;
};

} // namespace base

#endif // BASE_IPC_MAPPING_GUARD_H
