#include "base/threading/scoped_task_runner.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

class ScopedTaskRunner::Impl : public enable_local_shared_from_this<Impl>
{
public:
    explicit Impl(std::shared_ptr<TaskRunner> task_runner) : task_runner_(std::move(task_runner)) {}

    ~Impl() { attached_ = false; }

    bool postTask(std::function<void()> task)
    {
        // The closures share |self| through a reference count that is not atomic.
        DCHECK(task_runner_->belongsToCurrentThread());
        // Throws base::bad_local_weak_ptr when the Impl has no owner, which cannot happen while
        // the ScopedTaskRunner holds it.
        local_shared_ptr<Impl> self = shared_from_this();
        return task_runner_->postTask([self, task = std::move(task)]() {
            if (self->attached_)
                task();
        });
    }

    void detach() { attached_ = false; }

private:
    std::shared_ptr<TaskRunner> task_runner_;
    bool attached_ = true;
};

ScopedTaskRunner::ScopedTaskRunner(std::shared_ptr<TaskRunner> task_runner)
    : impl_(make_local_shared<Impl>(std::move(task_runner)))
{}

ScopedTaskRunner::~ScopedTaskRunner()
{
    impl_->detach();
    impl_ = nullptr;
}

bool ScopedTaskRunner::postTask(std::function<void()> task)
{
    return impl_->postTask(std::move(task));
}

} // namespace base
