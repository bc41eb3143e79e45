#include "base/threading/waitable_timer.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

class WaitableTimer::Impl : public enable_local_shared_from_this<Impl>
{
public:
    Impl(Type type, std::function<void()> callback, std::shared_ptr<TaskRunner> task_runner)
        : type_(type), callback_(std::move(callback)), task_runner_(std::move(task_runner))
    {}

    void start(const std::chrono::milliseconds& delay)
    {
        delay_ = delay;
        // The posted timeout keeps the Impl alive; stop() only empties the callback.
        local_shared_ptr<Impl> self = shared_from_this();
        task_runner_->postDelayedTask([self]() { self->onTimeout(); }, delay_);
    }

    void cancel() { callback_ = nullptr; }

private:
    void onTimeout()
    {
        if (!callback_)
            return; // stopped

        // The callback may stop or restart the timer, or destroy it: this Impl is kept alive
        // by the closure running it, and a stop empties callback_, which ends the repetition.
        // Call a copy so that emptying callback_ does not destroy the callable while it runs.
        std::function<void()> callback = callback_;
        callback();

        if (type_ == REPEATED && callback_)
            start(delay_);
    }

    Type type_;
    std::function<void()> callback_;
    std::shared_ptr<TaskRunner> task_runner_;
    std::chrono::milliseconds delay_{0};
};

WaitableTimer::WaitableTimer(Type type, std::shared_ptr<TaskRunner> task_runner)
    : type_(type), task_runner_(std::move(task_runner))
{}

WaitableTimer::~WaitableTimer()
{
    // No thread check here: a timer may also go after its runner's loop has ended (a deletion
    // posted too late runs on the poster's thread), when no timeout can run any more.
    if (impl_)
    {
        impl_->cancel();
        impl_ = nullptr;
    }
    task_runner_.reset();
}

void WaitableTimer::start(const std::chrono::milliseconds& delay, std::function<void()> callback)
{
    // The timer's state is shared with the posted timeout without a lock.
    DCHECK(task_runner_->belongsToCurrentThread());
    stop();
    impl_ = make_local_shared<Impl>(type_, std::move(callback), task_runner_);
    impl_->start(delay);
}

void WaitableTimer::stop()
{
    if (!impl_)
        return;
    DCHECK(task_runner_->belongsToCurrentThread());
    impl_->cancel();
    impl_ = nullptr;
}

} // namespace base
