#ifndef BASE_IPC_SHARED_MEMORY_H
#define BASE_IPC_SHARED_MEMORY_H

#include <cstddef>
#include <memory>
#include <string>

#include "base/ipc/shared_memory_base.h"
#include "base/memory/local_shared_ptr.h"
#include "base/win/scoped_handle.h"

namespace base {

class SharedMemoryFactoryProxy;

// A named shared-memory block: "Global\orvinta_remoting_<id>" or, for a process started with the
// switch "process" or without a command line, "Local\orvinta_remoting_<id>". The creator maps it
// read-write and owns its name; other processes of the same user (or root) open it by id
// read-only.
class SharedMemory final : public SharedMemoryBase
{
public:
    ~SharedMemory() final;

    // A new zero-filled block; tries up to 10 fresh ids. Tells the factory behind |factory_proxy|
    // (may be empty) of the new block.
    static std::unique_ptr<SharedMemory> create(
        size_t size, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    // Maps the existing block |id| read-only, at its real size.
    static std::unique_ptr<SharedMemory> open(
        int id, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    void* data() final { return data_; }
    win::HANDLE handle() const final { return handle_.get(); }
    int id() const final { return id_; }

    // The size of the mapping; for an opened block, the size its creator gave it.
    size_t size() const { return size_; }

    // The mapping name for |id|, with the prefix that this process uses.
    static std::wstring createFilePath(int id);

    // Makes the next creation attempt use |id|.
    static void setNextIdForTesting(int id);

private:
    SharedMemory(local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy, win::ScopedHandle handle,
                 void* data, size_t size, int id, std::string owned_object_name);

    local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy_;
    win::ScopedHandle handle_;
    void* data_;
    size_t size_;
    int id_;

    // Set for the creator, which removes the name when the block goes.
    std::string owned_object_name_;

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
};

} // namespace base

#endif // BASE_IPC_SHARED_MEMORY_H
