#ifndef BASE_IPC_SHARED_MEMORY_H
#define BASE_IPC_SHARED_MEMORY_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/ipc/shared_memory_base.h"
#include "base/memory/local_shared_ptr.h"
#include "base/win/scoped_handle.h"

namespace base {

class MappingGuard;
class SharedMemoryFactoryProxy;

// A named shared-memory block: "Global\orvinta_remoting_<id>" or, for a process started with the
// switch "process" or without a command line, "Local\orvinta_remoting_<id>". The creator maps it
// read-write and owns its name; other processes open it by id read-only, trusting only the user
// that announced the block to them.
class SharedMemory final : public SharedMemoryBase
{
public:
    ~SharedMemory() final;

    // A new zero-filled block with all its memory reserved, or null (logged) when the system
    // cannot hold it; tries up to 10 fresh ids. Tells the factory behind |factory_proxy|
    // (may be empty) of the new block.
    static std::unique_ptr<SharedMemory> create(
        size_t size, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    // Maps the existing block |id| read-only, at its real size, when it belongs to root or to this
    // process's user.
    static std::unique_ptr<SharedMemory> open(
        int id, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    // As above, for a block announced by another process: it must belong to |owner|, the user of
    // the announcing peer (IpcChannel::peerUserId), be a regular object and hold at most
    // |max_size| bytes. Whatever the peer put under the name, the call never waits on it. The
    // view survives its owner shrinking the block; see hasShrunk().
    static std::unique_ptr<SharedMemory> open(
        int id, uid_t owner, size_t max_size,
        local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    void* data() final { return data_; }
    win::HANDLE handle() const final { return handle_.get(); }
    int id() const final { return id_; }

    // The size of the mapping; for an opened block, the size its creator gave it.
    size_t size() const { return size_; }

    // True once the owner of an opened block shrank it under the view. The view then reads as
    // zeros, and whatever was read from it since the last check must be dropped.
    bool hasShrunk() const;

    // For a block opened from another process: removes its name when its creator ended without
    // removing it (a killed process leaves its blocks behind) and the name still names this very
    // block. The view stays valid. Answers whether the name was removed. Call it only once the
    // creator has ended.
    bool removeNameOfEndedCreator();

    // The mapping name for |id|, with the prefix that this process uses.
    static std::wstring createFilePath(int id);

    // Makes the next creation attempt use |id|.
    static void setNextIdForTesting(int id);

private:
    SharedMemory(local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy, win::ScopedHandle handle,
                 void* data, size_t size, int id, std::string owned_object_name);

    static std::unique_ptr<SharedMemory> openWithOwner(
        int id, std::optional<uid_t> owner, size_t max_size,
        local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy);

    local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy_;
    win::ScopedHandle handle_;
    void* data_;
    size_t size_;
    int id_;

    // Set for the creator, which removes the name when the block goes.
    std::string owned_object_name_;

    // Set for an opened block, whose owner may shrink it under the view.
    std::unique_ptr<MappingGuard> guard_;

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
};

} // namespace base

#endif // BASE_IPC_SHARED_MEMORY_H
