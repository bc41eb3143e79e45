#ifndef BASE_DESKTOP_TEST_RECORDING_SHARED_MEMORY_DELEGATE_H
#define BASE_DESKTOP_TEST_RECORDING_SHARED_MEMORY_DELEGATE_H

#include "base/ipc/shared_memory_factory.h"

#include <vector>

namespace base::test {

// Records the ids of the blocks a shared-memory factory announces, in order.
class RecordingSharedMemoryDelegate : public SharedMemoryFactory::Delegate
{
public:
    void onSharedMemoryCreate(int id) override { created.push_back(id); }
    void onSharedMemoryDestroy(int id) override { destroyed.push_back(id); }

    std::vector<int> created;
    std::vector<int> destroyed;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_RECORDING_SHARED_MEMORY_DELEGATE_H
