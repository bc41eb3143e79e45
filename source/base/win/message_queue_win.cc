/*
 * Provides window handles, message queues and window timers in the style of the Windows API on top
 * of eventfd, timerfd and poll. Each thread gets a ThreadQueue on first use through t_queue; the
 * free functions find windows and queues in the process-wide tables and hand the work to the right
 * queue. Posting appends a message and signals the eventfd, while sending to another thread's
 * window blocks until that thread runs the window procedure. getMessage() alternates between
 * peek(), which also delivers sent messages and descriptor callbacks, and wait(), which sleeps in
 * poll(). Window procedures and callbacks run with no lock of this code held, so they may call
 * back into it.
 */
#include "base/win/message_queue_win.h"

#include "base/logging.h"
#include "base/system_error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace base::win {

namespace {

using Clock = std::chrono::steady_clock;

// The shortest and longest timer periods the window timers accept.
constexpr std::chrono::milliseconds kMinTimerPeriod(10);
// In milliseconds this is a little under 25 days.
constexpr std::chrono::milliseconds kMaxTimerPeriod(0x7FFFFFFF);

class ThreadQueue;

// The record behind a handle. All fields but user_data and destroying are fixed before it enters
// the table, so other threads read them without a lock. Holders of the shared_ptr can go on using
// it after the window has left the table.
struct Window
{
    HWND hwnd = nullptr;
    std::wstring class_name;
    std::wstring title;
    WindowProc window_proc = nullptr;
    DWORD thread_id = 0;
    // Weak, so that a window in the table does not keep the queue of an ended thread alive.
    std::weak_ptr<ThreadQueue> queue;
    LPARAM user_data = 0;    // guarded by Globals::lock
    bool destroying = false; // touched on the window's thread only
};

// createWindowEx() copies the procedure into the window, so delivery never has to look the class
// up again.
struct RegisteredClass
{
    UINT style = 0;
    WindowProc window_proc = nullptr;
    HMODULE module = nullptr;
};

// A sendMessage call from another thread, waiting for its delivery.
struct SentMessage
{
    MSG msg;
    LRESULT result = 0;
    // What the sender waits for. The result cannot serve, since 0 is a valid answer.
    bool done = false;
    std::mutex lock;
    std::condition_variable condition;

    // Both fields are set under the lock, so a sender cannot miss the wake between its check and
    // its sleep. Callers hold a shared_ptr, which keeps the object alive through the notify even
    // if the sender has already returned.
    void complete(LRESULT value)
    {
        {
            std::lock_guard guard(lock);
            result = value;
            done = true;
        }
        condition.notify_all();
    }
};

// A timer is identified by window and id together. Nothing is queued when it expires: peek() makes
// up the WM_TIMER message once the due time has passed.
struct Timer
{
    HWND hwnd;
    uintptr_t id;
    std::chrono::milliseconds period;
    Clock::time_point due;
};

// Process-wide tables. Never destroyed: threads may still post while the process exits.
struct Globals
{
    // Guards all the tables and Window::user_data. It is not held together with a queue's lock_,
    // so the two need no order between them; keep it that way.
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    // Weak references: the thread's QueueHolder decides how long a queue lives.
    std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> queues;
    // The transparent comparison lets a wstring_view be looked up without building a string.
    std::map<std::wstring, RegisteredClass, std::less<>> classes;
    // Starts at 1 because a handle of 0 would be null. It only counts up, so a stale handle does
    // not name a newer window.
    uintptr_t next_handle = 1;
};

Globals& globals()
{
    static Globals* instance = new Globals();
    return *instance;
}

uintptr_t handleValue(HWND hwnd)
{
    return reinterpret_cast<uintptr_t>(hwnd);
}

// Hands out shared ownership, so the record stays usable after the lock is released, even if the
// window is removed meanwhile.
std::shared_ptr<Window> findWindow(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    Globals& g = globals();
    std::lock_guard guard(g.lock);
    auto it = g.windows.find(handleValue(hwnd));
    return it == g.windows.end() ? nullptr : it->second;
}

// A window of the calling thread, or null with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_ACCESS_DENIED.
std::shared_ptr<Window> findOwnWindow(HWND hwnd)
{
    std::shared_ptr<Window> window = findWindow(hwnd);
    if (!window)
    {
        setSystemError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Timers and destruction work on the owner's queue without locking, hence the refusal for
    // other threads.
    if (window->thread_id != getCurrentThreadId())
    {
        setSystemError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return window;
}

// Several signals before a read merge into one readable state, so a wake says only that something
// came, not how much.
void signalEventFd(int fd)
{
    uint64_t one = 1;
    // The counter saturates long before it overflows; a failed write leaves it readable anyway.
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

// One read resets an eventfd's counter or a timerfd's expirations. The descriptors are
// non-blocking, so an empty one returns at once.
void drainFd(int fd)
{
    uint64_t value;
    ssize_t got = read(fd, &value, sizeof(value));
    (void)got;
}

// One thread's messages, timers and descriptor watches. Other threads reach it only through post()
// and send(), which use lock_ and wake the owner through event_fd_. Timers and watches belong to
// the owner alone and have no lock.
class ThreadQueue
{
public:
    ThreadQueue(DWORD thread_id, int event_fd, int timer_fd)
        : thread_id_(thread_id), event_fd_(event_fd), timer_fd_(timer_fd)
    {}

    // Runs when the last reference goes. A poster on another thread that still holds one can
    // therefore signal event_fd_ after shutdown() without hitting a closed descriptor.
    ~ThreadQueue()
    {
        close(event_fd_);
        close(timer_fd_);
    }

    DWORD threadId() const { return thread_id_; }

    // Any thread.
    bool post(const MSG& msg)
    {
        {
            std::lock_guard guard(lock_);
            // Checked under the lock that shutdown() takes to set it, so no message can slip in
            // after the queue was cleared.
            if (closed_)
            {
                setSystemError(ERROR_INVALID_THREAD_ID);
                return false;
            }
            // A thread that stops reading makes its posters fail instead of letting the queue grow
            // without end.
            if (posted_.size() >= kMaxPostedMessages)
            {
                setSystemError(ERROR_NOT_ENOUGH_QUOTA);
                return false;
            }
            posted_.push_back(msg);
        }
        signalEventFd(event_fd_);
        return true;
    }

    // Any thread; false when the queue's thread has ended.
    bool send(const std::shared_ptr<SentMessage>& sent)
    {
        {
            std::lock_guard guard(lock_);
            // The caller must not wait after false, because nobody would ever complete the
            // message.
            if (closed_)
                return false;
            sent_.push_back(sent);
        }
        signalEventFd(event_fd_);
        return true;
    }

    // The rest runs on the queue's thread.

    void postQuit(int exit_code)
    {
        {
            std::lock_guard guard(lock_);
            // A flag instead of a queued message: peek() reports it only after the matching posted
            // messages, and a second call just replaces the exit code.
            quit_pending_ = true;
            quit_code_ = exit_code;
        }
        signalEventFd(event_fd_);
    }

    // Delivers sent messages and ready descriptor callbacks; answers whether any ran.
    bool deliverPending()
    {
        bool delivered = false;
        for (;;)
        {
            // One message is taken per turn and the lock dropped before the procedure runs. The
            // procedure may send, post or peek itself, and a nested call then finds the remaining
            // messages still in the queue.
            std::shared_ptr<SentMessage> sent;
            {
                std::lock_guard guard(lock_);
                if (sent_.empty())
                    break;
                sent = std::move(sent_.front());
                sent_.pop_front();
            }
            delivered = true;
            LRESULT result = 0;
            // Looked up at delivery, because the window may have been destroyed since the send.
            // The sender then gets 0.
            std::shared_ptr<Window> window = findWindow(sent->msg.hwnd);
            if (window && window->thread_id == thread_id_)
            {
                result = window->window_proc(sent->msg.hwnd, sent->msg.message, sent->msg.wparam,
                                             sent->msg.lparam);
            }
            // Needed on every path, with or without a window, or the sender would wait forever.
            sent->complete(result);
        }

        if (!watches_.empty())
        {
            // This walks a separate list of descriptors, so callbacks may add or remove watches
            // without disturbing the loop.
            for (int fd : readableWatches())
            {
                auto it = watches_.find(fd);
                if (it == watches_.end())
                    continue; // removed by an earlier callback
                // A copy: the callback may replace or remove its own watch.
                std::function<void()> callback = it->second;
                callback();
                delivered = true;
            }
        }
        return delivered;
    }

    // Looks for posted messages first, then a pending quit, then due timers, and answers false if
    // none fits the filter. Without PM_REMOVE the find stays in place and comes up again.
    bool peek(MSG* msg, HWND hwnd, UINT min, UINT max, UINT flags)
    {
        // Done before the search, so a message posted by one of these procedures can be returned
        // by this same call.
        deliverPending();

        auto in_range = [min, max](UINT message) {
            // Two zeros mean no filter. Otherwise both ends count: 5 and 9 let 5 and 9 themselves
            // through.
            return (min == 0 && max == 0) || (message >= min && message <= max);
        };

        {
            std::lock_guard guard(lock_);
            for (auto it = posted_.begin(); it != posted_.end(); ++it)
            {
                // Messages that do not fit keep their place in line. Thread messages have a null
                // hwnd, so a call for a certain window passes over them.
                if ((hwnd && it->hwnd != hwnd) || !in_range(it->message))
                    continue;
                *msg = *it;
                if (flags & PM_REMOVE)
                    posted_.erase(it);
                return true;
            }

            if (quit_pending_ && !hwnd && in_range(WM_QUIT))
            {
                *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0};
                if (flags & PM_REMOVE)
                    quit_pending_ = false;
                return true;
            }
        }

        if (in_range(WM_TIMER))
        {
            Clock::time_point now = Clock::now();
            for (Timer& timer : timers_)
            {
                if (timer.due > now || (hwnd && timer.hwnd != hwnd))
                    continue;
                *msg = MSG{timer.hwnd, WM_TIMER, static_cast<WPARAM>(timer.id), 0};
                if (flags & PM_REMOVE)
                {
                    // Counted from now and not from the old due time, so missed periods are not
                    // made up. With a period of 100 ms, a timer due at 1000 and taken at 1350 is
                    // next due at 1450 and gives one message, not four.
                    timer.due = now + timer.period;
                    armTimerFd();
                }
                return true;
            }
        }
        return false;
    }

    // Puts the same kinds in the high and the low word; wait() tests the high one. Readable
    // watches count as QS_SENDMESSAGE, because deliverPending() serves them along with the sent
    // messages.
    DWORD status(UINT flags)
    {
        UINT kinds = 0;
        {
            std::lock_guard guard(lock_);
            if (!posted_.empty() || quit_pending_)
                kinds |= QS_POSTMESSAGE;
            if (!sent_.empty())
                kinds |= QS_SENDMESSAGE;
        }
        if (!watches_.empty() && !readableWatches().empty())
            kinds |= QS_SENDMESSAGE;
        Clock::time_point now = Clock::now();
        for (const Timer& timer : timers_)
        {
            if (timer.due <= now)
            {
                kinds |= QS_TIMER;
                break;
            }
        }
        kinds &= flags;
        return (kinds << 16) | kinds;
    }

    DWORD wait(DWORD timeout_ms, DWORD wake_mask, DWORD flags)
    {
        // An earlier wait may have drained the eventfd while its messages stayed queued, and
        // poll() would sleep on those. Callers that may leave messages behind need this flag, as
        // getMessage() does.
        if ((flags & MWMO_INPUTAVAILABLE) && (status(wake_mask) >> 16) != 0)
            return WAIT_OBJECT_0;

        const bool infinite = timeout_ms == INFINITE;
        // Fixed once, so interrupted or fruitless turns of the loop do not lengthen the wait. It
        // goes unused when the wait is infinite.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

        for (;;)
        {
            std::vector<pollfd> fds;
            // The first two places are fixed; the watches follow from index 2, which the checks
            // after poll() rely on.
            fds.push_back({event_fd_, POLLIN, 0});
            fds.push_back({timer_fd_, POLLIN, 0});
            for (const auto& watch : watches_)
                fds.push_back({watch.first, POLLIN, 0});

            int poll_timeout = -1;
            if (!infinite)
            {
                // The cast cuts off fractions, so 999 microseconds are added to round up. With 300
                // microseconds left this gives 1 ms; 0 would make the loop spin until the
                // deadline. Past the deadline the value is held at 0, which still polls once.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now() + std::chrono::microseconds(999));
                poll_timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }

            int ready = poll(fds.data(), fds.size(), poll_timeout);
            if (ready < 0)
            {
                if (errno == EINTR)
                    continue;
                setLastErrorFromErrno();
                return WAIT_FAILED;
            }
            if (ready == 0)
                return WAIT_TIMEOUT;

            bool input = false;
            if (fds[0].revents)
            {
                // Drain first, then look: a message posted in between signals again and is not
                // lost. Input outside wake_mask does not end the wait, but stays queued.
                drainFd(event_fd_);
                input |= (status(wake_mask) >> 16) != 0;
            }
            if (fds[1].revents)
            {
                // An unread expiry would keep the descriptor readable and make every later poll()
                // return at once.
                drainFd(timer_fd_);
                input |= (status(wake_mask & QS_TIMER) >> 16) != 0;
            }
            // A readable watch ends the wait whatever wake_mask says. Its callback runs in the
            // next peek(), not here.
            for (size_t i = 2; i < fds.size(); ++i)
                input |= fds[i].revents != 0;

            if (input)
                return WAIT_OBJECT_0;
        }
    }

    uintptr_t setTimer(HWND hwnd, uintptr_t id, std::chrono::milliseconds period)
    {
        // A period of 0 becomes 10 ms.
        period = std::clamp(period, kMinTimerPeriod, kMaxTimerPeriod);
        Clock::time_point due = Clock::now() + period;
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
            return timer.hwnd == hwnd && timer.id == id;
        });
        // Setting a known window and id again restarts that timer with the new period instead of
        // adding a second one.
        if (it != timers_.end())
        {
            it->period = period;
            it->due = due;
        }
        else
        {
            timers_.push_back(Timer{hwnd, id, period, due});
        }
        // The new due time may be the earliest, or the changed timer may have been, so the
        // descriptor is set afresh.
        armTimerFd();
        return id;
    }

    bool killTimer(HWND hwnd, uintptr_t id)
    {
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
            return timer.hwnd == hwnd && timer.id == id;
        });
        if (it == timers_.end())
            return false;
        timers_.erase(it);
        armTimerFd();
        return true;
    }

    // Keeps a destroyed window from getting further WM_TIMER messages.
    void killWindowTimers(HWND hwnd)
    {
        std::erase_if(timers_, [hwnd](const Timer& timer) { return timer.hwnd == hwnd; });
        armTimerFd();
    }

    // A second watch on the same descriptor replaces the first callback. The descriptor stays the
    // caller's; the queue does not close it.
    void addWatch(int fd, std::function<void()> on_readable)
    {
        watches_[fd] = std::move(on_readable);
    }

    bool removeWatch(int fd) { return watches_.erase(fd) != 0; }

    // At the thread's end: later posts fail and waiting senders are released.
    void shutdown()
    {
        // Closing and taking the waiting messages happen under one lock, so a send either lands in
        // this list or is refused. The senders are released after the lock is dropped.
        std::deque<std::shared_ptr<SentMessage>> sent;
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            sent.swap(sent_);
            posted_.clear();
        }
        for (const auto& message : sent)
            message->complete(0);
        watches_.clear();
        timers_.clear();
    }

private:
    std::vector<int> readableWatches()
    {
        std::vector<pollfd> fds;
        for (const auto& watch : watches_)
            fds.push_back({watch.first, POLLIN, 0});
        std::vector<int> readable;
        // A timeout of 0 only asks and never sleeps.
        if (poll(fds.data(), fds.size(), 0) > 0)
        {
            for (const pollfd& fd : fds)
            {
                // Any event counts, errors and hang-ups included, so a callback must expect a read
                // that fails or finds the end.
                if (fd.revents)
                    readable.push_back(fd.fd);
            }
        }
        return readable;
    }

    // The timerfd fires at the earliest due time of the thread's timers.
    void armTimerFd()
    {
        // Left at zero when there are no timers, which disarms the descriptor.
        itimerspec spec = {};
        if (!timers_.empty())
        {
            Clock::time_point earliest = timers_.front().due;
            for (const Timer& timer : timers_)
                earliest = std::min(earliest, timer.due);
            // Works as an absolute time because steady_clock and CLOCK_MONOTONIC are the same
            // clock on Linux. A time already past makes the descriptor fire at once.
            auto since_epoch =
                std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch());
            // A zero value would disarm the timer; the clock's epoch is long past anyway.
            int64_t ns = std::max<int64_t>(since_epoch.count(), 1);
            // For example, 2500000000 ns become 2 seconds and 500000000 ns.
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
            PLOG(ERROR) << "timerfd_settime failed";
    }

    const DWORD thread_id_;
    const int event_fd_;
    const int timer_fd_;

    std::mutex lock_; // guards the members up to closed_
    std::deque<MSG> posted_;
    std::deque<std::shared_ptr<SentMessage>> sent_;
    bool quit_pending_ = false;
    int quit_code_ = 0;
    bool closed_ = false;

    // The queue's thread only.
    std::vector<Timer> timers_;
    // Ordered by descriptor, so callbacks of one round run from the lowest number up.
    std::map<int, std::function<void()>> watches_;
};

// Owns the calling thread's queue; its end removes the thread's windows and queue.
class QueueHolder
{
public:
    ~QueueHolder()
    {
        if (!queue_)
            return;

        // Comes before the tables are locked: senders are released first, and anyone who still
        // finds the queue gets a refusal. The thread's windows then vanish without a WM_DESTROY.
        queue_->shutdown();
        Globals& g = globals();
        std::lock_guard guard(g.lock);
        g.queues.erase(queue_->threadId());
        std::erase_if(g.windows, [this](const auto& entry) {
            return entry.second->thread_id == queue_->threadId();
        });
    }

    // Creates the queue on first use and registers it, which is what makes the thread reachable
    // for postThreadMessage(). A failure is not remembered, so the next call tries again.
    ThreadQueue* get()
    {
        if (queue_)
            return queue_.get();

        int event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (event_fd < 0)
        {
            PLOG(ERROR) << "eventfd failed";
            setLastErrorFromErrno();
            return nullptr;
        }
        int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timer_fd < 0)
        {
            PLOG(ERROR) << "timerfd_create failed";
            setLastErrorFromErrno();
            // No ThreadQueue owns the descriptor yet, so it has to be closed by hand.
            close(event_fd);
            return nullptr;
        }

        queue_ = std::make_shared<ThreadQueue>(getCurrentThreadId(), event_fd, timer_fd);
        Globals& g = globals();
        std::lock_guard guard(g.lock);
        g.queues[queue_->threadId()] = queue_;
        return queue_.get();
    }

    std::shared_ptr<ThreadQueue> shared() { return get() ? queue_ : nullptr; }

private:
    std::shared_ptr<ThreadQueue> queue_;
};

// Its destructor runs at the thread's end and so closes the queue without any call by the thread.
thread_local QueueHolder t_queue;

} // namespace

DWORD getCurrentThreadId()
{
    return static_cast<DWORD>(gettid());
}

bool getModuleHandleFromAddress(const void* address, HMODULE* module)
{
    Dl_info info;
    // The handle is the base address at which the library or program containing the address was
    // loaded.
    if (!address || !module || dladdr(address, &info) == 0 || !info.dli_fbase)
    {
        setSystemError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *module = info.dli_fbase;
    return true;
}

bool registerClassEx(const WindowClass& window_class)
{
    if (window_class.class_name.empty() || !window_class.window_proc)
    {
        setSystemError(ERROR_INVALID_PARAMETER);
        return false;
    }

    Globals& g = globals();
    std::lock_guard guard(g.lock);
    // An existing class is left untouched, so the first registration of a name stays in force for
    // the whole process.
    auto [it, inserted] = g.classes.try_emplace(
        std::wstring(window_class.class_name),
        RegisteredClass{window_class.style, window_class.window_proc, window_class.module});
    if (!inserted)
    {
        setSystemError(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    return true;
}

// Binds the window to the calling thread, whose queue is created if needed. Position, size and
// styles are ignored.
HWND createWindowEx(DWORD /* ex_style */, std::wstring_view class_name, std::wstring_view title,
                    DWORD /* style */, int /* x */, int /* y */, int /* width */, int /* height */,
                    HWND parent, HMODULE module, void* create_params)
{
    std::shared_ptr<ThreadQueue> queue = t_queue.shared();
    if (!queue)
        return nullptr;

    auto window = std::make_shared<Window>();
    window->title = title;
    window->class_name = class_name;
    window->thread_id = getCurrentThreadId();
    window->queue = queue;

    Globals& g = globals();
    {
        std::lock_guard guard(g.lock);
        auto it = g.classes.find(class_name);
        if (it == g.classes.end())
        {
            setSystemError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window->window_proc = it->second.window_proc;
        window->hwnd = reinterpret_cast<HWND>(g.next_handle++);
        // Entered before WM_CREATE, so the procedure can already use its own handle, for instance
        // to store user data.
        g.windows.emplace(handleValue(window->hwnd), window);
    }

    // Lives on the stack, so the procedure may use the pointer only while it handles WM_CREATE.
    CreateStruct create_struct{create_params, module, parent};
    LRESULT result =
        window->window_proc(window->hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create_struct));
    // The procedure refuses the window by answering -1; the entry is taken out again and the
    // caller gets null.
    if (result == -1)
    {
        std::lock_guard guard(g.lock);
        g.windows.erase(handleValue(window->hwnd));
        setSystemError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return window->hwnd;
}

bool destroyWindow(HWND hwnd)
{
    std::shared_ptr<Window> window = findOwnWindow(hwnd);
    // A procedure that calls this again from its WM_DESTROY gets false instead of an endless
    // recursion.
    if (!window || window->destroying)
    {
        if (window)
            setSystemError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }

    window->destroying = true;
    window->window_proc(hwnd, WM_DESTROY, 0, 0);

    // After WM_DESTROY, so timers set during that message go too.
    if (ThreadQueue* queue = t_queue.get())
        queue->killWindowTimers(hwnd);

    Globals& g = globals();
    std::lock_guard guard(g.lock);
    // Posted messages for the handle may still be queued. dispatchMessage() drops them, since it
    // no longer finds the window.
    g.windows.erase(handleValue(hwnd));
    return true;
}

bool isWindow(HWND hwnd)
{
    return findWindow(hwnd) != nullptr;
}

std::wstring windowClassName(HWND hwnd)
{
    std::shared_ptr<Window> window = findWindow(hwnd);
    return window ? window->class_name : std::wstring();
}

std::wstring windowTitle(HWND hwnd)
{
    std::shared_ptr<Window> window = findWindow(hwnd);
    return window ? window->title : std::wstring();
}

bool showWindow(HWND /* hwnd */, int /* command */)
{
    return false;
}

namespace {

// The window whose user value |index| names, or null with the last error set.
std::shared_ptr<Window> findWindowForUserData(HWND hwnd, int index)
{
    if (index != GWLP_USERDATA)
    {
        setSystemError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Window> window = findWindow(hwnd);
    if (!window)
        setSystemError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

} // namespace

// Returns 0 on failure, but also when the previous value was 0; only the last error tells the two
// apart.
LPARAM setWindowLongPtr(HWND hwnd, int index, LPARAM value)
{
    std::shared_ptr<Window> window = findWindowForUserData(hwnd, index);
    if (!window)
        return 0;
    Globals& g = globals();
    std::lock_guard guard(g.lock);
    LPARAM previous = window->user_data;
    window->user_data = value;
    return previous;
}

LPARAM getWindowLongPtr(HWND hwnd, int index)
{
    std::shared_ptr<Window> window = findWindowForUserData(hwnd, index);
    if (!window)
        return 0;
    Globals& g = globals();
    std::lock_guard guard(g.lock);
    return window->user_data;
}

// Answers 0 to everything, which for WM_CREATE lets the creation go ahead.
LRESULT defWindowProc(HWND /* hwnd */, UINT /* message */, WPARAM /* wparam */, LPARAM /* lparam */)
{
    return 0;
}

bool postMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::shared_ptr<ThreadQueue> queue;
    if (!hwnd)
    {
        // Without a window the message goes to the calling thread's own queue.
        queue = t_queue.shared();
    }
    else if (std::shared_ptr<Window> window = findWindow(hwnd))
    {
        // Null once the owning thread has ended, even if its window was still found.
        queue = window->queue.lock();
        if (!queue)
            setSystemError(ERROR_INVALID_WINDOW_HANDLE);
    }
    else
    {
        setSystemError(ERROR_INVALID_WINDOW_HANDLE);
    }

    if (!queue)
        return false;
    return queue->post(MSG{hwnd, message, wparam, lparam});
}

// The target thread must already have a queue, which it gets by its first call that needs one,
// such as peekMessage(). Until then this fails.
bool postThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        Globals& g = globals();
        std::lock_guard guard(g.lock);
        auto it = g.queues.find(thread_id);
        if (it != g.queues.end())
            queue = it->second.lock();
    }
    if (!queue)
    {
        setSystemError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return queue->post(MSG{nullptr, message, wparam, lparam});
}

void postQuitMessage(int exit_code)
{
    if (ThreadQueue* queue = t_queue.get())
        queue->postQuit(exit_code);
}

// On the window's own thread this is a plain call that overtakes everything queued. From another
// thread it blocks without a time limit and does not serve the caller's own queue meanwhile.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::shared_ptr<Window> window = findWindow(hwnd);
    if (!window)
    {
        setSystemError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }

    if (window->thread_id == getCurrentThreadId())
        return window->window_proc(hwnd, message, wparam, lparam);

    std::shared_ptr<ThreadQueue> queue = window->queue.lock();
    auto sent = std::make_shared<SentMessage>();
    sent->msg = MSG{hwnd, message, wparam, lparam};
    if (!queue || !queue->send(sent))
    {
        setSystemError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    queue.reset(); // the queue's end must not wait for this thread

    std::unique_lock guard(sent->lock);
    // The condition covers both stray wakes and a delivery that finished before the wait began.
    sent->condition.wait(guard, [&sent]() { return sent->done; });
    return sent->result;
}

bool peekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT flags)
{
    ThreadQueue* queue = t_queue.get();
    if (!queue || !msg)
        return false;
    return queue->peek(msg, hwnd, min, max, flags);
}

bool getMessage(MSG* msg, HWND hwnd, UINT min, UINT max)
{
    ThreadQueue* queue = t_queue.get();
    if (!queue || !msg)
        return false;

    // A wake need not bring a message: after a sent message or a callback, peek() delivers it,
    // finds nothing to return, and the loop waits again.
    while (!queue->peek(msg, hwnd, min, max, PM_REMOVE))
    {
        if (queue->wait(INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_FAILED)
            return false;
    }
    // False therefore means quit as well as failure; on quit, msg holds WM_QUIT with the exit code
    // in wparam.
    return msg->message != WM_QUIT;
}

DWORD getQueueStatus(UINT flags)
{
    ThreadQueue* queue = t_queue.get();
    return queue ? queue->status(flags) : 0;
}

DWORD msgWaitForMultipleObjectsEx(DWORD count, const void* /* handles */, DWORD timeout_ms,
                                  DWORD wake_mask, DWORD flags)
{
    // Waiting on kernel objects besides the queue is not supported by this layer.
    if (count != 0)
    {
        setSystemError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ThreadQueue* queue = t_queue.get();
    if (!queue)
        return WAIT_FAILED;
    return queue->wait(timeout_ms, wake_mask, flags);
}

bool translateMessage(const MSG* /* msg */)
{
    return false;
}

LRESULT dispatchMessage(const MSG* msg)
{
    if (!msg || !msg->hwnd)
        return 0;
    std::shared_ptr<Window> window = findWindow(msg->hwnd);
    // Covers windows destroyed since the message was posted, and messages carried to a thread that
    // does not own the window.
    if (!window || window->thread_id != getCurrentThreadId())
        return 0;
    return window->window_proc(msg->hwnd, msg->message, msg->wparam, msg->lparam);
}

uintptr_t setTimer(HWND hwnd, uintptr_t id, UINT elapse_ms)
{
    if (!findOwnWindow(hwnd))
        return 0;
    ThreadQueue* queue = t_queue.get();
    if (!queue)
        return 0;
    return queue->setTimer(hwnd, id, std::chrono::milliseconds(elapse_ms));
}

// Searches only the calling thread's timers, so a timer of another thread's window counts as
// unknown.
bool killTimer(HWND hwnd, uintptr_t id)
{
    ThreadQueue* queue = t_queue.get();
    if (!queue)
        return false;
    if (!queue->killTimer(hwnd, id))
    {
        setSystemError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The callback runs on the calling thread, whenever that thread peeks. It has to consume the
// input, or the descriptor stays readable and the callback runs again at each peek.
bool addQueueWatch(int fd, std::function<void()> on_readable)
{
    ThreadQueue* queue = t_queue.get();
    if (!queue || fd < 0 || !on_readable)
    {
        if (queue)
            setSystemError(ERROR_INVALID_PARAMETER);
        return false;
    }
    queue->addWatch(fd, std::move(on_readable));
    return true;
}

// Call this before closing the descriptor: poll() flags a closed one, and that would count as
// readable. A removal from inside a callback takes effect within the same round.
bool removeQueueWatch(int fd)
{
    ThreadQueue* queue = t_queue.get();
    return queue && queue->removeWatch(fd);
}

} // namespace base::win
