#ifndef COMMON_CLIPBOARD_MONITOR_H
#define COMMON_CLIPBOARD_MONITOR_H

#include "base/threading/thread.h"
#include "base/threading/thread_checker.h"
#include "common/clipboard.h"

#include <memory>
#include <string>

namespace common {

// Runs the system clipboard (ClipboardWin) on a thread of its own with a window-message loop and
// hands what it reports to its owner's thread, in the order it was reported. The owner calls the
// clipboard's handlers through clipboard(); Clipboard says which of them move to the clipboard
// thread.
//
// Made, started and destroyed on the owner's thread. Destroying it ends the clipboard thread,
// after which events still on their way to the owner are dropped.
class ClipboardMonitor final : public base::Thread::Delegate, private Clipboard::Delegate
{
public:
    // |display_name| empty: $DISPLAY.
    explicit ClipboardMonitor(std::string display_name = {});
    ~ClipboardMonitor() final;

    // Starts the clipboard thread and returns once it runs; events go to |delegate| on
    // |caller_task_runner|'s thread. Called once. |delegate| must outlive the monitor.
    void start(std::shared_ptr<base::TaskRunner> caller_task_runner, Clipboard::Delegate* delegate);

    // The clipboard while the thread runs, else null. Owner's thread.
    Clipboard* clipboard() const { return clipboard_.get(); }

    // Empties the system clipboard; does nothing before start(). Any thread.
    void clearClipboard();

private:
    // base::Thread::Delegate implementation.
    void onBeforeThreadRunning() final;
    void onAfterThreadRunning() final;

    // Clipboard::Delegate implementation.
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

    template <class Event>
    void relay(const Event& event);

    const std::string display_name_;
    Clipboard::Delegate* delegate_ = nullptr;
    std::unique_ptr<base::Thread> thread_;
    std::shared_ptr<base::TaskRunner> caller_task_runner_;
    std::shared_ptr<base::TaskRunner> clipboard_task_runner_;
    std::unique_ptr<Clipboard> clipboard_;
    // Relays posted to the owner hold the monitor weakly: once the destructor has let go of
    // |self_| (on the owner's thread) they do nothing. The clipboard thread copies only the
    // weak handle, which never changes.
    std::shared_ptr<ClipboardMonitor*> self_;
    const std::weak_ptr<ClipboardMonitor*> weak_self_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClipboardMonitor(const ClipboardMonitor&) = delete;
    ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;
};

} // namespace common

#endif // COMMON_CLIPBOARD_MONITOR_H
