#include "base/threading/thread.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "base/threading/auto_task_runner.h"
#include "base/win/message_queue_win.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_ole_initializer.h"

#include <system_error>
#include <thread>
#include <variant>

#include <unistd.h>

namespace base {

namespace {

using ComInitializer = std::variant<win::ScopedOleInitializer, win::ScopedComInitializer>;

// Constructed in place: the initialisers are bound to the thread and cannot move.
ComInitializer initializeCom(Thread::ComMode com_mode)
{
    if (com_mode == Thread::COM_MODE_OLE)
        return ComInitializer(std::in_place_type<win::ScopedOleInitializer>);
    return ComInitializer(std::in_place_type<win::ScopedComInitializer>,
                          win::ScopedComInitializer::Apartment::SINGLE_THREADED);
}

} // namespace

void Thread::Delegate::onThreadRunning(MessageLoop* message_loop)
{
    message_loop->run();
}

Thread::Thread(std::shared_ptr<TaskRunner> joiner) : joiner_(std::move(joiner)) {}

Thread::~Thread()
{
    stop();
    joiner_.reset();
}

void Thread::setComMode(ComMode com_mode)
{
    DCHECK_EQ(state_.load(), STOPPED);
    com_mode_ = com_mode;
}

void Thread::start(MessageLoop::Type message_loop_type, Delegate* delegate)
{
    delegate_ = delegate;
    state_.exchange(STARTING);

    // A still joinable thread_ ends the process here, as for any std::thread.
    thread_ = std::thread(&Thread::threadMain, this, message_loop_type);

    std::unique_lock lock(running_lock_);
    running_condition_.wait(lock, [this]() { return running_.load(); });
    state_.exchange(STARTED);
}

void Thread::stop()
{
    if (state_.load() == STOPPED)
        return;

    if (state_.load() != STOPPING && loop_.load())
    {
        state_.exchange(STOPPING);
        // The loop ends after the tasks queued before the quit.
        if (task_runner_)
            task_runner_->postQuit();
    }

    // A modal message loop running on the thread ends on WM_QUIT only.
    if (loop_.load() && loop_type_ == MessageLoop::TYPE_WIN)
        win::postThreadMessage(thread_id_.load(), win::WM_QUIT, 0, 0);

    if (state_.load() != STOPPED)
    {
        // Said here rather than left to the system's join, which not every runtime checks (the
        // thread sanitizer aborts on it).
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        if (thread_.joinable())
            thread_.join();
        state_.exchange(STOPPED);
    }

    delegate_ = nullptr;
}

std::shared_ptr<TaskRunner> Thread::startWithType(MessageLoop::Type message_loop_type)
{
    start(message_loop_type, nullptr);

    MessageLoop* loop = loop_.load();
    auto stop_task = [this, quit_closure = loop->quitWhenIdleClosure()]() {
        quitThread(quit_closure);
    };

    return std::make_shared<AutoTaskRunner>(task_runner_, std::move(stop_task));
}

// static
std::shared_ptr<TaskRunner> Thread::createWithType(std::shared_ptr<TaskRunner> joiner,
                                                   MessageLoop::Type message_loop_type)
{
    Thread* thread = new Thread(std::move(joiner));
    thread->delete_self_ = !thread->joiner_;
    // The object is reclaimed by its stop task, never here: the stop task may already be on
    // its way, and a second deletion would follow.
    return thread->startWithType(message_loop_type);
}

std::shared_ptr<TaskRunner> Thread::taskRunner() const
{
    return task_runner_;
}

void Thread::threadMain(MessageLoop::Type message_loop_type)
{
    {
        MessageLoop message_loop(message_loop_type);
        loop_.store(&message_loop);
        task_runner_ = message_loop.taskRunner();
        loop_type_ = message_loop_type;

        ComInitializer initializer = initializeCom(com_mode_);
        // The condition holds a comma, so the check is spelled out rather than passed to CHECK.
        if (!std::visit([](auto&& i) { return i.isSucceeded(); }, initializer))
        {
            LOG(FATAL) << "Check failed: "
                       << "std::visit([](auto&& i) { return i.isSucceeded(); }, initializer)"
                       << ". ";
        }

        thread_id_.store(static_cast<uint32_t>(gettid()));

        if (delegate_)
            delegate_->onBeforeThreadRunning();

        {
            std::lock_guard lock(running_lock_);
            running_.store(true);
        }
        running_condition_.notify_one();

        if (delegate_)
            delegate_->onThreadRunning(&message_loop);
        else
            message_loop.run();

        running_.store(false);
        if (delegate_)
            delegate_->onAfterThreadRunning();
        loop_.store(nullptr);
        // The COM initialiser ends here, before the loop is destroyed.
    }

    if (delete_self_)
    {
        // Nobody joins a thread that owns itself.
        thread_.detach();
        state_.exchange(STOPPED);
        delete this;
    }
}

void Thread::quitThread(const std::function<void()>& quit_closure)
{
    if (state_.load() == STOPPING || !loop_.load())
        return;

    state_.exchange(STOPPING);
    // The loop quits once it is idle, so every task already posted still runs.
    quit_closure();

    if (joiner_)
    {
        // The destructor joins the thread, on the joiner's thread.
        joiner_->postTask([this]() { delete this; });
    }
}

} // namespace base
