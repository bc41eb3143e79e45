#ifndef BASE_TASK_RUNNER_H
#define BASE_TASK_RUNNER_H

#include <chrono>
#include <functional>
#include <memory>

namespace base {

// Handle to the task queue of one thread. Any thread may post through it; the closures run on
// the runner's thread, one after another. Always held by std::shared_ptr; a runner may outlive
// the loop it posts to, and posting after that is a harmless no-op.
class TaskRunner : public std::enable_shared_from_this<TaskRunner>
{
public:
    virtual ~TaskRunner() = default;

    // True on the thread that runs this runner's loop (also after the loop is gone).
    virtual bool belongsToCurrentThread() const = 0;

    // Each post answers false when the closure was not queued because the loop is gone; the
    // closure is then destroyed on the calling thread before the call returns.

    // Runs |task| on the runner's thread as soon as possible.
    virtual bool postTask(std::function<void()> task) = 0;

    // Runs |task| once |delay| has passed; a delay of zero or less acts as postTask.
    virtual bool postDelayedTask(std::function<void()> task,
                                 const std::chrono::milliseconds& delay) = 0;

    // Runs |task| at the next idle moment of the loop, never inside a nested run.
    virtual bool postNonNestableTask(std::function<void()> task) = 0;

    // As postNonNestableTask, not before |delay| has passed.
    virtual bool postNonNestableDelayedTask(std::function<void()> task,
                                            const std::chrono::milliseconds& delay) = 0;

    // Makes the runner's loop quit its current run.
    virtual bool postQuit() = 0;

    // Deletes |object| on the runner's thread at the loop's next idle moment. When the loop is
    // already gone the object is deleted at once on the calling thread; when the loop is
    // destroyed with the deletion still queued, the object is deleted by the loop's destructor.
    template <class T>
    void deleteSoon(std::unique_ptr<T> object)
    {
        if (!object)
            return;
        deleteSoonInternal(&TaskRunner::deleteObject<T>, object.release());
    }

private:
    template <class T>
    static void deleteObject(void* object)
    {
        delete static_cast<T*>(object);
    }

    void deleteSoonInternal(void (*deleter)(void*), void* object);
};

} // namespace base

#endif // BASE_TASK_RUNNER_H
