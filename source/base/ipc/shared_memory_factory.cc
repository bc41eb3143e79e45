/*
 * Carries news of the factory's blocks to its delegate through a proxy that the blocks share.
 */
#include "base/ipc/shared_memory_factory.h"

#include "base/ipc/shared_memory.h"
#include "base/ipc/shared_memory_factory_proxy.h"

namespace base {

SharedMemoryFactory::SharedMemoryFactory(Delegate* delegate)
    : factory_proxy_(make_local_shared<SharedMemoryFactoryProxy>(this)), delegate_(delegate)
{}

SharedMemoryFactory::~SharedMemoryFactory()
{
    factory_proxy_->detach();
}

std::unique_ptr<SharedMemoryBase> SharedMemoryFactory::create(size_t size)
{
    // The delegate hears of the new id before this returns; a failed creation announces nothing.
    return SharedMemory::create(size, factory_proxy_);
}

void SharedMemoryFactoryProxy::onSharedMemoryCreate(int id)
{
    if (factory_ && factory_->delegate_)
        factory_->delegate_->onSharedMemoryCreate(id);
}

// Called from the block's destructor before it unmaps the view, so the delegate can still read the
// data.
void SharedMemoryFactoryProxy::onSharedMemoryDestroy(int id)
{
    if (factory_ && factory_->delegate_)
        factory_->delegate_->onSharedMemoryDestroy(id);
}

} // namespace base
