#include "base/task_runner.h"

namespace base {

namespace {

// Deletes the object exactly once: when the posted closure runs, or else when the last
// reference to the helper goes away (the closure was dropped or destroyed unrun).
class DeleteHelper
{
public:
    DeleteHelper(void (*deleter)(void*), void* object) : deleter_(deleter), object_(object) {}

    ~DeleteHelper() { doDelete(); }

    void doDelete()
    {
        if (deleter_ && object_)
        {
            void (*deleter)(void*) = deleter_;
            void* object = object_;
            deleter_ = nullptr;
            object_ = nullptr;
            deleter(object);
        }
    }

private:
    void (*deleter_)(void*);
    void* object_;

    DeleteHelper(const DeleteHelper&) = delete;
    DeleteHelper& operator=(const DeleteHelper&) = delete;
};

} // namespace

void TaskRunner::deleteSoonInternal(void (*deleter)(void*), void* object)
{
    auto helper = std::make_shared<DeleteHelper>(deleter, object);
    postNonNestableTask([helper]() { helper->doDelete(); });
}

} // namespace base
