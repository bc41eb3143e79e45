/*
 * Tells a listener which login sessions were added, removed or changed, using a thread that sleeps
 * in poll until something may have happened. The notices carry no details: after each one the
 * thread reads the whole session list again, compares it with the last list it read and posts the
 * differences to the owner's task runner. Notices come from a watch on the sessions themselves
 * and, under logind, also from the system bus for locks. The listener is used on the owner's
 * thread only, so stop() can clear it there without a lock and then wake and join the thread.
 */
#include "base/win/login_session_monitor_win.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"

namespace base::win {

namespace {

// How often a watch that could not be set (the table's folder does not exist yet) is tried again.
constexpr int kRewatchIntervalMs = 1000;

// IN_CLOSE_WRITE reports a table written in place and IN_MOVED_TO one renamed into place. Plain
// writes are not in the mask, so a table still being written does not set off a look by itself.
constexpr uint32_t kTableEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct SessionEvent
{
    enum Kind
    {
        ADDED,
        REMOVED,
        CHANGED
    };
    Kind kind;
    LoginSession before;
    LoginSession after;
};

// Removals come first, then additions and changes, each group by rising id. With sessions 1 and 2
// before, and 2 (altered) and 3 after, the result is REMOVED 1, CHANGED 2, ADDED 3. An id that
// ended and was taken again between two looks appears as CHANGED, or not at all when the two
// records are equal. The events hold copies, so they outlive both lists.
std::vector<SessionEvent> diffSessions(const std::vector<LoginSession>& before,
                                       const std::vector<LoginSession>& after)
{
    std::map<uint32_t, const LoginSession*> old_by_id;
    for (const LoginSession& session : before)
        old_by_id[session.id] = &session;
    std::map<uint32_t, const LoginSession*> new_by_id;
    for (const LoginSession& session : after)
        new_by_id[session.id] = &session;

    std::vector<SessionEvent> events;
    for (const auto& [id, session] : old_by_id)
    {
        if (!new_by_id.count(id))
            events.push_back({SessionEvent::REMOVED, *session, LoginSession()});
    }
    for (const auto& [id, session] : new_by_id)
    {
        auto old = old_by_id.find(id);
        if (old == old_by_id.end())
            events.push_back({SessionEvent::ADDED, LoginSession(), *session});
        else if (!(*old->second == *session))
            events.push_back({SessionEvent::CHANGED, *old->second, *session});
    }
    return events;
}

// A source of change notices: logind's monitor or an inotify watch on the table's folder.
class ChangeSource
{
public:
    // The choice between logind and the table is made once and holds for the life of the object;
    // each method follows it.
    ChangeSource() : from_logind_(loginSessionsFromLogind()) {}

    ~ChangeSource()
    {
        if (logind_)
            sd_login_monitor_unref(logind_);
        if (inotify_fd_ >= 0)
            ::close(inotify_fd_);
    }

    // Sets the watch up when it is missing; true when it was set by this call.
    bool ensureWatch()
    {
        if (from_logind_)
        {
            if (logind_)
                return false;
            if (sd_login_monitor_new("session", &logind_) < 0)
            {
                logind_ = nullptr;
                return false;
            }
            return true;
        }

        // The descriptor is kept when adding the watch fails, so a later try only has to add the
        // watch again.
        if (inotify_fd_ < 0)
            inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_fd_ < 0 || watching_)
            return false;
        const std::string folder = sessionTablePath().parent_path().string();
        watching_ = ::inotify_add_watch(inotify_fd_, folder.c_str(), kTableEvents) >= 0;
        return watching_;
    }

    bool isWatching() const { return from_logind_ ? logind_ != nullptr : watching_; }

    int fd() const
    {
        if (from_logind_)
            return logind_ ? sd_login_monitor_get_fd(logind_) : -1;
        return watching_ ? inotify_fd_ : -1;
    }

    short events() const
    {
        if (from_logind_ && logind_)
            return static_cast<short>(sd_login_monitor_get_events(logind_));
        return POLLIN;
    }

    // Consumes the pending notices.
    void drain()
    {
        if (from_logind_)
        {
            if (logind_)
                sd_login_monitor_flush(logind_);
            return;
        }
        alignas(inotify_event) char buffer[4096];
        for (;;)
        {
            // The descriptor does not block, so an empty queue ends the loop with an error result.
            // One read may return several events, each followed by a name of event->len bytes,
            // which is why the offset moves by both sizes.
            ssize_t length = ::read(inotify_fd_, buffer, sizeof(buffer));
            if (length <= 0)
                return;
            for (ssize_t offset = 0; offset < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // The folder itself went away; its watch is gone with it.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                    watching_ = false;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    const bool from_logind_;
    sd_login_monitor* logind_ = nullptr;
    int inotify_fd_ = -1;
    bool watching_ = false;
};

// logind keeps the locked hint of a session only on its bus objects, so a lock or unlock changes
// no file that sd-login watches: the hint's changes are signals on the system bus.
class LockedHintWatch
{
public:
    LockedHintWatch()
    {
        if (!loginSessionsFromLogind())
            return;
        if (sd_bus_open_system(&bus_) < 0)
        {
            bus_ = nullptr;
            LOG(WARNING) << "The system bus cannot be reached: session locks are not reported";
            return;
        }
        if (sd_bus_add_match(bus_, nullptr, kSessionPropertiesMatch, &LockedHintWatch::onSignal,
                             this) < 0)
        {
            LOG(WARNING) << "logind's session signals cannot be watched: session locks are not"
                            " reported";
            // The call returns null, and a null bus_ turns the watch off: fd() gives -1 and
            // drain() has nothing to do.
            bus_ = sd_bus_flush_close_unref(bus_);
        }
    }

    ~LockedHintWatch() { sd_bus_flush_close_unref(bus_); }

    int fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }
    short events() const
    {
        if (!bus_)
            return 0;
        return static_cast<short>(sd_bus_get_events(bus_));
    }

    // Handles what the bus has; true when a session's properties changed.
    bool drain()
    {
        changed_ = false;
        while (bus_)
        {
            // Each call handles at most a step of the work, and 0 means that nothing is left. The
            // loop has to reach 0 because sd-bus may already have read messages into its own
            // queue, where poll on the descriptor cannot see them.
            int result = sd_bus_process(bus_, nullptr);
            if (result < 0)
            {
                LOG(WARNING) << "The system bus connection ended: session locks are no longer"
                                " reported";
                bus_ = sd_bus_flush_close_unref(bus_);
                // Counts as a change, because signals may have been lost with the connection; the
                // look that follows picks up what they would have told.
                return true;
            }
            if (result == 0)
                break;
        }
        return changed_;
    }

private:
    static constexpr char kSessionPropertiesMatch[] =
        "type='signal',sender='org.freedesktop.login1',"
        "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/freedesktop/login1/session'";

    static int onSignal(sd_bus_message* /*message*/, void* context, sd_bus_error* /*error*/)
    {
        // Runs inside sd_bus_process(), so on the thread that calls drain(), and the flag needs no
        // lock. Which session changed does not matter, since all are read again.
        static_cast<LockedHintWatch*>(context)->changed_ = true;
        return 0;
    }

    sd_bus* bus_ = nullptr;
    bool changed_ = false;

    LockedHintWatch(const LockedHintWatch&) = delete;
    LockedHintWatch& operator=(const LockedHintWatch&) = delete;
};

} // namespace

// Shared between the monitor, the watch thread and each posted task, so a task still queued after
// the monitor is gone finds a live object with a null listener and does nothing. It must be held
// by a shared_ptr before start(), which calls shared_from_this().
class LoginSessionMonitor::Core : public std::enable_shared_from_this<Core>
{
public:
    Core(std::shared_ptr<TaskRunner> task_runner, Listener* listener,
         std::vector<LoginSession> known)
        : task_runner_(std::move(task_runner)), listener_(listener), known_(std::move(known))
    {}

    ~Core()
    {
        if (stop_fd_ >= 0)
            ::close(stop_fd_);
    }

    bool start()
    {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0)
        {
            PLOG(ERROR) << "eventfd failed";
            return false;
        }
        try
        {
            thread_ = std::thread([self = shared_from_this()] { self->watch(); });
        }
        catch (const std::system_error& error)
        {
            LOG(ERROR) << "Unable to start the session watch thread: " << error.what();
            return false;
        }
        return true;
    }

    // On the owner's thread.
    void stop()
    {
        // Cleared before the join, so differences that the thread posts while it is ending are
        // dropped by deliver().
        listener_ = nullptr;
        if (!thread_.joinable())
            return;
        uint64_t one = 1;
        // The watch thread never reads the counter, so the descriptor stays readable and the stop
        // is noticed even if the thread is not yet in poll.
        if (::write(stop_fd_, &one, sizeof(one)) < 0)
            PLOG(ERROR) << "Unable to signal the session watch thread";
        thread_.join();
    }

private:
    void watch()
    {
        ChangeSource source;
        LockedHintWatch locks;
        // Changes made before the watches were set are caught by the first look.
        locks.drain();
        // Looks once as soon as either watch is set, to catch what changed since start() read the
        // list. If neither is, the look waits until ensureWatch() succeeds in the loop.
        if (source.ensureWatch() || locks.fd() >= 0)
            rescan();

        for (;;)
        {
            // A descriptor of -1 is passed over by poll.
            pollfd fds[3] = {{stop_fd_, POLLIN, 0},
                             {locks.fd(), locks.events(), 0},
                             {source.fd(), source.events(), 0}};
            const nfds_t count = source.isWatching() ? 3 : 2;
            // Without a watch on the sessions the wait ends after 1000 ms, so that the loop can
            // try to set it again. An interrupted wait leaves every revents at zero, and the loop
            // just goes round.
            const int result = ::poll(fds, count, source.isWatching() ? -1 : kRewatchIntervalMs);
            if (result < 0 && errno != EINTR)
            {
                PLOG(ERROR) << "poll failed; session changes are no longer reported";
                return;
            }
            if (fds[0].revents)
                return;

            bool changed = fds[1].revents && locks.drain();
            if (count == 3 && fds[2].revents)
            {
                source.drain();
                changed = true;
            }
            // Also reached right after drain() found the folder gone, so a folder made anew is
            // watched at once. A new watch counts as a change, since nothing was reported while it
            // was missing.
            if (!source.isWatching() && source.ensureWatch())
                changed = true;
            if (changed)
                rescan();
        }
    }

    // On the watch thread: compares the sessions with the last known ones and hands the
    // differences to the owner's thread in one task, so that they arrive in order.
    void rescan()
    {
        std::vector<LoginSession> sessions;
        if (!enumerateLoginSessions(&sessions))
            return; // Logged by the reader; the next change is compared with the last good look.

        // Must come before the move: afterwards known_ already holds the new list and there would
        // be nothing to compare. A notice that altered no session ends here without a task.
        std::vector<SessionEvent> events = diffSessions(known_, sessions);
        known_ = std::move(sessions);
        if (events.empty())
            return;
        task_runner_->postTask(
            [self = shared_from_this(), events = std::move(events)] { self->deliver(events); });
    }

    // On the owner's thread.
    void deliver(const std::vector<SessionEvent>& events)
    {
        DCHECK(task_runner_->belongsToCurrentThread());
        for (const SessionEvent& event : events)
        {
            // The listener may stop the monitor from inside a callback.
            if (!listener_)
                return;
            switch (event.kind)
            {
                case SessionEvent::ADDED:
                    listener_->onLoginSessionAdded(event.after);
                    break;
                case SessionEvent::REMOVED:
                    listener_->onLoginSessionRemoved(event.before);
                    break;
                case SessionEvent::CHANGED:
                    listener_->onLoginSessionChanged(event.before, event.after);
                    break;
            }
        }
    }

    const std::shared_ptr<TaskRunner> task_runner_;
    Listener* listener_;
    // Only the watch thread touches this after start.
    std::vector<LoginSession> known_;
    int stop_fd_ = -1;
    std::thread thread_;
};

LoginSessionMonitor::LoginSessionMonitor() = default;

LoginSessionMonitor::~LoginSessionMonitor()
{
    stop();
}

bool LoginSessionMonitor::start(Listener* listener)
{
    CHECK(MessageLoop::current());
    return start(listener, MessageLoop::current()->taskRunner());
}

bool LoginSessionMonitor::start(Listener* listener, std::shared_ptr<TaskRunner> task_runner)
{
    CHECK(listener);
    CHECK(task_runner);
    // A running watch is ended first, so start() may be called again with another listener.
    stop();

    // The list that later looks are compared with. Sessions already present are not reported as
    // added, so the listener has to read them itself.
    std::vector<LoginSession> sessions;
    if (!enumerateLoginSessions(&sessions))
    {
        PLOG(ERROR) << "Unable to read the login sessions";
        return false;
    }

    auto core = std::make_shared<Core>(std::move(task_runner), listener, std::move(sessions));
    if (!core->start())
    {
        core->stop();
        return false;
    }
    // Set only once the thread runs: after a failed start the monitor is simply stopped.
    core_ = std::move(core);
    return true;
}

// Does nothing when no watch is running, so start() and the destructor call it without asking. It
// belongs on the owner's thread, the one that delivers; called there, it lets no callback follow,
// and it may also be called from inside one, because the running task holds its own reference to
// the core.
void LoginSessionMonitor::stop()
{
    if (!core_)
        return;
    core_->stop();
    core_.reset();
}

} // namespace base::win
