#ifndef BASE_IPC_SHARED_MEMORY_FACTORY_H
#define BASE_IPC_SHARED_MEMORY_FACTORY_H

#include <cstddef>
#include <memory>

#include "base/memory/local_shared_ptr.h"

namespace base {

class SharedMemoryBase;
class SharedMemoryFactoryProxy;

// Makes shared-memory blocks and tells its delegate of each block's creation and destruction, so
// the delegate can announce them to the process that maps them. The factory and its blocks are
// used on one thread at a time; blocks may outlive the factory.
class SharedMemoryFactory
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        virtual void onSharedMemoryCreate(int id) = 0;
        virtual void onSharedMemoryDestroy(int id) = 0;
    };

    // The delegate must outlive the factory.
    explicit SharedMemoryFactory(Delegate* delegate);
    ~SharedMemoryFactory();

    // A new zero-filled block of |size| bytes, or null.
    std::unique_ptr<SharedMemoryBase> create(size_t size);

private:
    friend class SharedMemoryFactoryProxy;

    local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy_;
    Delegate* delegate_;

    SharedMemoryFactory(const SharedMemoryFactory&) = delete;
    SharedMemoryFactory& operator=(const SharedMemoryFactory&) = delete;
};

} // namespace base

#endif // BASE_IPC_SHARED_MEMORY_FACTORY_H
