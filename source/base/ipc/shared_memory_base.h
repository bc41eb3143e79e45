#ifndef BASE_IPC_SHARED_MEMORY_BASE_H
#define BASE_IPC_SHARED_MEMORY_BASE_H

#include <cstdint>

#include "base/win/scoped_handle.h"

namespace base {

// A named block of memory shared between processes, identified by an integer id.
class SharedMemoryBase
{
public:
    virtual ~SharedMemoryBase() = default;

    // The mapped view.
    virtual void* data() = 0;
    virtual win::HANDLE handle() const = 0;
    virtual int id() const = 0;
};

} // namespace base

#endif // BASE_IPC_SHARED_MEMORY_BASE_H
