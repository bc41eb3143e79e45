/*
 * Keeps a ClipboardWin on a second thread and carries its events back to the owner's runner.
 * start() stores the runner and the delegate before the thread begins, because
 * onBeforeThreadRunning() creates the clipboard there and events may follow at once. Both
 * onClipboardEvent() overloads pass through relay(), which posts itself to the owner's thread and
 * delivers there. clearClipboard() goes the opposite way, reposting itself to the clipboard
 * thread.
 */
#include "common/clipboard_monitor.h"

#include "base/task_runner.h"
#include "common/clipboard_win.h"

namespace common {

ClipboardMonitor::ClipboardMonitor(std::string display_name)
    : display_name_(std::move(display_name)),
      thread_(std::make_unique<base::Thread>()),
      self_(std::make_shared<ClipboardMonitor*>(this)),
      weak_self_(self_)
{
    thread_->setComMode(base::Thread::COM_MODE_OLE);
}

ClipboardMonitor::~ClipboardMonitor()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Relays still queued for this thread now find an expired handle. The runners are let go after
    // stop(), because relay() on the clipboard thread dereferences caller_task_runner_ while that
    // thread runs.
    self_.reset();
    thread_->stop();
    clipboard_.reset();
    caller_task_runner_.reset();
    clipboard_task_runner_.reset();
    thread_.reset();
}

void ClipboardMonitor::start(std::shared_ptr<base::TaskRunner> caller_task_runner,
                             Clipboard::Delegate* delegate)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    caller_task_runner_ = std::move(caller_task_runner);
    delegate_ = delegate;
    thread_->start(base::MessageLoop::TYPE_WIN, this);
}

void ClipboardMonitor::onBeforeThreadRunning()
{
    clipboard_task_runner_ = thread_->taskRunner();
    if (!clipboard_task_runner_)
        clipboard_task_runner_ = base::MessageLoop::current()->taskRunner();

    clipboard_ = std::make_unique<ClipboardWin>(display_name_);
    clipboard_->start(clipboard_task_runner_, this);
}

void ClipboardMonitor::onAfterThreadRunning()
{
    clipboard_.reset();
}

void ClipboardMonitor::clearClipboard()
{
    std::shared_ptr<base::TaskRunner> runner = clipboard_task_runner_;
    if (!runner)
        return;
    if (!runner->belongsToCurrentThread())
    {
        // The clipboard thread outlives every task queued on it while the monitor exists.
        runner->postTask([this]() { clearClipboard(); });
        return;
    }
    if (clipboard_)
        clipboard_->setData(std::string());
}

void ClipboardMonitor::onClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    relay(event);
}

void ClipboardMonitor::onClipboardEvent(const proto::ClipboardEvent& event)
{
    relay(event);
}

template <class Event>
void ClipboardMonitor::relay(const Event& event)
{
    if (caller_task_runner_->belongsToCurrentThread())
    {
        if (delegate_)
            delegate_->onClipboardEvent(event);
        return;
    }

    std::weak_ptr<ClipboardMonitor*> self = weak_self_;
    // The event is captured by value, since the caller's reference may be gone when the task runs.
    caller_task_runner_->postTask([self, event]() {
        std::shared_ptr<ClipboardMonitor*> monitor = self.lock();
        if (monitor)
            (*monitor)->relay(event);
    });
}

} // namespace common
