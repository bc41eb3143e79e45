/*
 * Turns raw mouse hook callbacks into one start and one end notification per stretch of local use.
 * The outer object only guards start and stop with a flag; the work sits in a shared core, kept
 * alive by the tasks it posts. The hook procedure finds the core through a process-wide pointer
 * and drops events stamped with this process's id. The first remaining event that finds a listener
 * arms the repeating timer and posts the start; later ones just refresh a timestamp, which the
 * timer checks to decide when to post the end.
 */
#include "host/desktop_agent/local_input_monitor_win.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "base/threading/waitable_timer.h"

#include <unistd.h>

#include <chrono>

namespace host {

namespace {

constexpr std::chrono::milliseconds kCheckInterval(100);
constexpr int64_t kIdleTimeNs = 2'000'000'000;

// The hook procedure receives no context.
std::atomic<LocalInputMonitorWin::Core*> g_instance = nullptr;

// The steady clock never jumps with the wall clock, so a time adjustment can't shorten or stretch
// the idle period. A plain integer fits in an atomic that both threads use.
int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// static
std::unique_ptr<LocalInputMonitor> LocalInputMonitor::create(
    std::shared_ptr<base::TaskRunner> timer_task_runner,
    std::shared_ptr<base::TaskRunner> hook_task_runner)
{
    return std::make_unique<LocalInputMonitorWin>(std::move(timer_task_runner),
                                                  std::move(hook_task_runner));
}

LocalInputMonitorWin::LocalInputMonitorWin(std::shared_ptr<base::TaskRunner> timer_task_runner,
                                           std::shared_ptr<base::TaskRunner> hook_task_runner)
    : core_(std::make_shared<Core>(std::move(timer_task_runner), std::move(hook_task_runner)))
{}

LocalInputMonitorWin::~LocalInputMonitorWin()
{
    LOG(INFO) << "Dtor";
    // Must come before the reset: the unhook task that it may post holds its own reference, so the
    // core outlives this object until that task has run.
    stop();
    core_.reset();
}

void LocalInputMonitorWin::start()
{
    if (started_)
    {
        LOG(INFO) << "LocalInputMonitor already started";
        return;
    }
    started_ = true;
    core_->installHook();
}

void LocalInputMonitorWin::stop()
{
    if (!started_)
    {
        LOG(INFO) << "LocalInputMonitor already stopped";
        return;
    }
    started_ = false;
    // Cleared first because the unhooking may only be posted: events that still reach the hook
    // then find no listener and start nothing. A period already under way ends without a
    // notification.
    core_->setListener(nullptr);
    core_->uninstallHook();
}

// As stop() clears the listener, it has to be set again after every start().
void LocalInputMonitorWin::setListener(Listener* listener)
{
    if (started_)
        core_->setListener(listener);
}

LocalInputMonitorWin::Core::Core(std::shared_ptr<base::TaskRunner> timer_task_runner,
                                 std::shared_ptr<base::TaskRunner> hook_task_runner)
    : process_id_(static_cast<int32_t>(::getpid())),
      timer_task_runner_(std::move(timer_task_runner)),
      hook_task_runner_(std::move(hook_task_runner))
{
    LOG(INFO) << "Ctor";
    g_instance.store(this);

    if (!base::win::getModuleHandleFromAddress(reinterpret_cast<const void*>(&Core::hookProc),
                                               &module_))
    {
        PLOG(ERROR) << "GetModuleHandleExW failed";
    }
}

LocalInputMonitorWin::Core::~Core()
{
    LOG(INFO) << "Dtor";
    if (hook_)
    {
        // The hook belongs to the hook thread; stop() removed it there unless the thread is gone.
        if (hook_task_runner_->belongsToCurrentThread())
            base::win::unhookWindowsHookEx(hook_);
        hook_ = nullptr;
    }

    // The exchange clears the pointer only if it still names this core, so a core registered later
    // stays reachable. It needs a local copy because a failed exchange overwrites its expected
    // value.
    Core* self = this;
    g_instance.compare_exchange_strong(self, nullptr);

    // The last reference may be dropped on another thread, so the timer is handed to its own
    // thread for destruction.
    if (timer_)
        timer_task_runner_->deleteSoon(std::move(timer_));
}

void LocalInputMonitorWin::Core::installHook()
{
    if (!hook_task_runner_->belongsToCurrentThread())
    {
        hook_task_runner_->postTask([self = shared_from_this()]() { self->installHook(); });
        return;
    }

    if (hook_)
        return;
    // Thread id 0 makes the hook cover the whole desktop instead of a single thread.
    hook_ = base::win::setWindowsHookExW(base::win::WH_MOUSE_LL, &Core::hookProc, module_, 0);
    if (!hook_)
        PLOG(INFO) << "SetWindowsHookExW failed";
}

void LocalInputMonitorWin::Core::uninstallHook()
{
    if (!hook_task_runner_->belongsToCurrentThread())
    {
        hook_task_runner_->postTask([self = shared_from_this()]() { self->uninstallHook(); });
        return;
    }

    if (!hook_)
        return;
    base::win::unhookWindowsHookEx(hook_);
    hook_ = nullptr;
}

// static
base::win::LRESULT LocalInputMonitorWin::Core::hookProc(int code, base::win::WPARAM wparam,
                                                        base::win::LPARAM lparam)
{
    Core* self = g_instance.load();
    if (self && code == base::win::HC_ACTION)
    {
        const auto* info = reinterpret_cast<const base::win::MSLLHOOKSTRUCT*>(lparam);
        // The marker is compared as the pointer-sized value it is, sign-extended.
        const uintptr_t marker = static_cast<uintptr_t>(static_cast<intptr_t>(self->process_id_));
        if (info->dwExtraInfo != marker)
            self->onLocalMouseEvent();
    }
    // Reached for every event, local or injected, so the monitor observes input without swallowing
    // it.
    return base::win::callNextHookEx(nullptr, code, wparam, lparam);
}

void LocalInputMonitorWin::Core::onLocalMouseEvent()
{
    // The hook's procedure runs on the thread that set the hook.
    DCHECK(hook_task_runner_->belongsToCurrentThread());
    Listener* listener = listener_.load();
    if (!active_.load() && listener)
    {
        // Yields null instead of throwing when the last reference is already gone and the core is
        // being destroyed.
        std::shared_ptr<Core> core = weak_from_this().lock();
        if (!core)
            return;
        // Set before anything is posted, so the next event of the same movement doesn't post a
        // second start.
        active_.store(true);
        timer_task_runner_->postTask([self = std::move(core)]() {
            if (!self->timer_)
            {
                self->timer_ = std::make_unique<base::WaitableTimer>(base::WaitableTimer::REPEATED,
                                                                     self->timer_task_runner_);
            }
            // The core owns the timer and the timer owns this callback; a strong reference here
            // would form a cycle and the core would never be destroyed.
            std::weak_ptr<Core> weak_self = self;
            self->timer_->start(kCheckInterval, [weak_self]() {
                if (std::shared_ptr<Core> core = weak_self.lock())
                    core->onTimer();
            });
        });
        // Posted, not called, so that the listener's work doesn't hold up the hook procedure,
        // which delays mouse input while it runs.
        hook_task_runner_->postTask([listener]() { listener->onLocalInputChanged(true); });
    }
    last_input_.store(steadyNowNs());
}

void LocalInputMonitorWin::Core::onTimer()
{
    DCHECK(timer_task_runner_->belongsToCurrentThread());
    // The end comes at the first check at or past the limit. With checks at 3.0 s and 3.1 s and
    // the last event at 1.03 s, the first sees 1.97 s and returns; the second sees 2.07 s and ends
    // the period.
    if (steadyNowNs() - last_input_.load() < kIdleTimeNs)
        return;

    timer_->stop();
    active_.store(false);
    Listener* listener = listener_.load();
    if (listener)
        timer_task_runner_->postTask([listener]() { listener->onLocalInputChanged(false); });
}

} // namespace host
