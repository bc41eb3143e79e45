#include "base/threading/simple_thread.h"

namespace base {

void SimpleThread::start(std::function<void()> run)
{
    int32_t expected = STOPPED;
    if (!state_.compare_exchange_strong(expected, STARTING))
        return;

    run_ = std::move(run);

    // The new thread takes the lock before it runs the closure, so the closure only runs once
    // thread_ is stored: a closure that stops its own thread right away finds itself.
    std::unique_lock<std::mutex> lock(running_lock_);
    began_ = false;
    try
    {
        thread_ = std::thread(&SimpleThread::threadMain, this);
    }
    catch (...)
    {
        state_ = STOPPED;
        throw;
    }

    // Waits for the start, not for running_: a closure that returns at once clears running_
    // again, possibly before this thread looks.
    running_condition_.wait(lock, [this] { return began_; });
    state_ = STARTED;
}

void SimpleThread::stop()
{
    if (state_.exchange(STOPPING) == STOPPED)
    {
        state_ = STOPPED;
        return;
    }
    std::thread::id thread_id;
    {
        std::lock_guard<std::mutex> guard(running_lock_);
        thread_id = thread_id_;
    }
    if (thread_id == std::this_thread::get_id())
    {
        state_ = STARTED;
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (thread_.joinable())
        thread_.join();
    state_ = STOPPED;
}

bool SimpleThread::isRunning() const
{
    std::lock_guard<std::mutex> guard(running_lock_);
    return running_;
}

void SimpleThread::threadMain()
{
    {
        std::lock_guard<std::mutex> guard(running_lock_);
        running_ = true;
        began_ = true;
        thread_id_ = std::this_thread::get_id();
    }
    running_condition_.notify_all();

    run_();

    std::lock_guard<std::mutex> guard(running_lock_);
    running_ = false;
}

} // namespace base
