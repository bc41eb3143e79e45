#ifndef BASE_THREADING_THREAD_H
#define BASE_THREADING_THREAD_H

#include "base/message_loop/message_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class TaskRunner;

// A thread that owns a MessageLoop of a chosen pump type, initialises COM for itself and hands
// out the loop's task runner. start and stop are called on the owner's thread.
// No thread check: the owner's side only posts to the thread's runner and guards what it shares
// with the thread by atomics and |running_lock_|; stop() refuses to run on the thread itself.
class Thread
{
public:
    enum State : int32_t
    {
        STARTING = 0,
        STARTED = 1,
        STOPPING = 2,
        STOPPED = 3
    };

    enum ComMode : int32_t
    {
        COM_MODE_OLE = 1, // for clipboard and drag-and-drop work
        COM_MODE_STA = 2  // any value other than COM_MODE_OLE acts as this one
    };

    // Runs code on the thread before, instead of and after the plain loop run.
    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        virtual void onBeforeThreadRunning() {}
        // The default runs the loop; an override decides itself whether and how it runs.
        virtual void onThreadRunning(MessageLoop* message_loop);
        virtual void onAfterThreadRunning() {}
    };

    // |joiner| (may be empty) is the runner on which a thread that stopped itself from inside
    // (see createWithType) deletes and joins its object.
    explicit Thread(std::shared_ptr<TaskRunner> joiner = nullptr);
    // Stops the thread; must not run on the thread itself.
    virtual ~Thread();

    // Only before start.
    void setComMode(ComMode com_mode);

    // Starts the thread and returns once it runs. |delegate| (may be null) must outlive the
    // thread's run. Throws std::system_error when the system refuses a thread.
    void start(MessageLoop::Type message_loop_type, Delegate* delegate = nullptr);

    // Ends the loop after the tasks queued before, and joins the thread. Safe when stopped.
    // Throws std::system_error when called on the thread itself.
    void stop();

    // Starts without a delegate and answers a runner whose last release (or postQuit) makes the
    // thread quit once it is idle.
    std::shared_ptr<TaskRunner> startWithType(MessageLoop::Type message_loop_type);

    // Makes a thread owned by nobody but its own stop task: it ends when the last holder of the
    // answered runner lets go, after the work already posted has run. The thread object is then
    // deleted on |joiner|'s thread, or by the thread itself when |joiner| is empty.
    static std::shared_ptr<TaskRunner> createWithType(std::shared_ptr<TaskRunner> joiner,
                                                      MessageLoop::Type message_loop_type);

    // The thread's loop runner while it runs; empty before the first start.
    std::shared_ptr<TaskRunner> taskRunner() const;

    // The thread's loop while it exists; touch it only on the thread itself.
    MessageLoop* messageLoop() const { return loop_.load(); }

    bool isRunning() const { return running_.load(); }
    uint32_t threadId() const { return thread_id_.load(); }

private:
    void threadMain(MessageLoop::Type message_loop_type);
    void quitThread(const std::function<void()>& quit_closure);

    Delegate* delegate_ = nullptr;
    std::atomic<int32_t> state_ = STOPPED;
    std::thread thread_;
    std::atomic<uint32_t> thread_id_ = 0;
    ComMode com_mode_ = COM_MODE_STA;
    std::atomic<bool> running_ = false;
    std::mutex running_lock_;
    std::condition_variable running_condition_;
    std::shared_ptr<TaskRunner> joiner_;
    std::atomic<MessageLoop*> loop_ = nullptr;

    // Copies taken in the start handshake. stop posts through the runner rather than the loop
    // pointer: the runner stays safe to use when the loop ends concurrently.
    std::shared_ptr<TaskRunner> task_runner_;
    MessageLoop::Type loop_type_ = MessageLoop::TYPE_DEFAULT;
    // Set for a createWithType thread without a joiner: it deletes itself when its loop ends.
    bool delete_self_ = false;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
};

} // namespace base

#endif // BASE_THREADING_THREAD_H
