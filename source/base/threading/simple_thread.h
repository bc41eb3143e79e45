#ifndef BASE_THREADING_SIMPLE_THREAD_H
#define BASE_THREADING_SIMPLE_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

// A thread that runs one closure. start and stop are called by the owner, which stops the thread
// before destroying it: destroying a thread that was started and not stopped ends the process,
// as destroying a joinable std::thread does.
class SimpleThread
{
public:
    SimpleThread() = default;
    virtual ~SimpleThread() = default;

    // Only when stopped: runs |run| on a new thread and returns once the thread runs. Throws
    // std::system_error when the system refuses a thread. Does nothing when not stopped.
    void start(std::function<void()> run);

    // Waits for the closure to return. Safe when stopped; throws std::system_error
    // (resource_deadlock_would_occur) when called on the thread itself.
    void stop();

    bool isRunning() const;

private:
    enum State : int32_t
    {
        STARTING = 0,
        STARTED = 1,
        STOPPING = 2,
        STOPPED = 3
    };

    void threadMain();

    std::thread thread_;
    std::function<void()> run_;
    std::atomic<int32_t> state_ = STOPPED;
    bool running_ = false;
    // Set by the thread as it begins; what start() waits for.
    bool began_ = false;
    // Recorded by the thread itself: its closure may call stop() before start() has stored
    // thread_.
    std::thread::id thread_id_;
    mutable std::mutex running_lock_;
    std::condition_variable running_condition_;

    SimpleThread(const SimpleThread&) = delete;
    SimpleThread& operator=(const SimpleThread&) = delete;
};

} // namespace base

#endif // BASE_THREADING_SIMPLE_THREAD_H
