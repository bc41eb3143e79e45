#ifndef BASE_IPC_SHARED_MEMORY_FACTORY_PROXY_H
#define BASE_IPC_SHARED_MEMORY_FACTORY_PROXY_H

namespace base {

class SharedMemoryFactory;

// The link from a block to the factory that made it. Shared by the factory and its blocks; the
// factory clears it when it dies, so a block that outlives its factory notifies nobody.
class SharedMemoryFactoryProxy
{
public:
    explicit SharedMemoryFactoryProxy(SharedMemoryFactory* factory) : factory_(factory) {}

    void detach() { factory_ = nullptr; }

    void onSharedMemoryCreate(int id);
    void onSharedMemoryDestroy(int id);

private:
    SharedMemoryFactory* factory_;

    SharedMemoryFactoryProxy(const SharedMemoryFactoryProxy&) = delete;
    SharedMemoryFactoryProxy& operator=(const SharedMemoryFactoryProxy&) = delete;
};

} // namespace base

#endif // BASE_IPC_SHARED_MEMORY_FACTORY_PROXY_H
