/*
 * Runs a service's main function on a thread of its own and passes controls to the handler it
 * registers. startServiceCtrlDispatcher blocks its caller in a poll loop fed by a wake-up pipe
 * and, when a supervisor started the process, a socket channel carrying text lines; otherwise
 * systemd must have started it. The service is expected to register its handler and then report
 * its status, and a reported STOPPED ends the loop. Where both locks are needed, g_dispatcher_lock
 * is taken before Dispatcher::lock; keep that order, or two threads can block each other.
 */
#include "base/win/service_dispatcher_win.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/stop_signal.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/login_session_monitor_win.h"
#include "base/win/session_status.h"

namespace base::win {

namespace {

// Bytes on the wake-up pipe of the dispatcher; the stop signals write their numbers there.
constexpr char kWakeStatus = 's';
// Both letters lie well away from the numbers of SIGINT (2) and SIGTERM (15), which travel on the
// same pipe, so a wake-up cannot be taken for a stop signal.
constexpr char kWakeTasks = 't';

// Lives on the stack of startServiceCtrlDispatcher and is reached by other threads through
// g_dispatcher, so that pointer has to be cleared before the function returns.
struct Dispatcher
{
    std::mutex lock; // guards the fields below and writes to the channel
    std::string name;
    int channel = -1; // -1 under systemd
    bool under_systemd = false;
    HandlerFunctionEx handler = nullptr;
    void* context = nullptr;
    bool stopped_reported = false;
    bool main_finished = false;
    // The last status the service reported.
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
};

// Guards g_dispatcher and g_wake_fd. Other threads report status and post tasks up to, and
// racing with, the dispatcher's end, which ends the Dispatcher and closes the wake pipe: a status
// report that had read either just before would use an object gone or write a byte to a
// descriptor closed, perhaps already reused for something else.
std::mutex g_dispatcher_lock;
Dispatcher* g_dispatcher = nullptr; // set while startServiceCtrlDispatcher runs
// The write end of the wake-up pipe, or -1 while there is none, in which case waking does nothing.
int g_wake_fd = -1;

// The address of a global serves as the handle: it is never null, so null can mean a failed
// registration, and setServiceStatus can check a handle by comparing it without following it.
ServiceStatusHandle handleValue()
{
    return reinterpret_cast<ServiceStatusHandle>(&g_dispatcher);
}

// Called with g_dispatcher_lock held.
void wakeLocked(char byte)
{
    // The pipe does not block, so a full one drops the byte. That loses no wake-up: unread bytes
    // already make poll return, and the dispatcher reads tasks and state from memory and not from
    // this byte.
    if (g_wake_fd >= 0) [[maybe_unused]]
        ssize_t ignored = ::write(g_wake_fd, &byte, 1);
}

// Takes g_dispatcher_lock itself, so a caller that holds it already must use wakeLocked; locking
// the mutex twice on one thread would hang.
void wake(char byte)
{
    std::lock_guard<std::mutex> guard(g_dispatcher_lock);
    wakeLocked(byte);
}

// Called with the lock held.
bool sendLocked(Dispatcher& dispatcher, const std::vector<std::string>& fields)
{
    if (dispatcher.channel < 0)
        return false;
    const std::string line = service_protocol::encodeLine(fields);
    size_t sent = 0;
    while (sent < line.size())
    {
        // A send may take part of the line: if 12 of 30 bytes went out, the next round sends the
        // other 18 from offset 12. MSG_NOSIGNAL turns a closed peer into an error, where the
        // default SIGPIPE would end the process.
        ssize_t result =
            ::send(dispatcher.channel, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (result < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

uint32_t callHandler(Dispatcher& dispatcher, uint32_t control, uint32_t event_type,
                     uint32_t event_data)
{
    // The handler is copied under the lock and called without it, because a handler commonly
    // reports a status, and setServiceStatus takes the same non-recursive mutex.
    HandlerFunctionEx handler;
    void* context;
    {
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        handler = dispatcher.handler;
        context = dispatcher.context;
    }
    if (!handler)
        return kErrorCallNotImplemented;
    // For a session change the event data is the session id, wrapped here in a notification. It
    // lives on this stack frame, so a handler must copy what it wants to keep after returning.
    WtsSessionNotification notification{sizeof(WtsSessionNotification), event_data};
    return handler(control, event_type,
                   control == kServiceControlSessionChange ? &notification : nullptr, context);
}

// Runs closures on the dispatcher's thread: posting queues them and wakes the dispatcher, which
// runs them between controls. Posts after the dispatcher has ended are refused.
class DispatcherTaskRunner final : public TaskRunner
{
public:
    explicit DispatcherTaskRunner(std::thread::id thread) : thread_(thread) {}

    bool belongsToCurrentThread() const final { return std::this_thread::get_id() == thread_; }

    bool postTask(std::function<void()> task) final
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_)
                return false;
            // The task is queued before the wake-up byte is written. The other way round, the
            // dispatcher could read the byte, find an empty queue and go back to sleep with the
            // task waiting.
            tasks_.push_back(std::move(task));
        }
        wake(kWakeTasks);
        return true;
    }
    bool postDelayedTask(std::function<void()> task, const std::chrono::milliseconds& delay) final
    {
        // The dispatcher keeps no timers; nothing that it runs asks for a delay.
        return delay.count() <= 0 && postTask(std::move(task));
    }
    // The same as postTask: runPending is called from one place in the dispatcher's loop, so no
    // task starts inside another.
    bool postNonNestableTask(std::function<void()> task) final { return postTask(std::move(task)); }
    bool postNonNestableDelayedTask(std::function<void()> task,
                                    const std::chrono::milliseconds& delay) final
    {
        return postDelayedTask(std::move(task), delay);
    }
    // Refused, because the loop ends through the service's state or the loss of its channel and
    // not through its task runner.
    bool postQuit() final { return false; }

    // On the dispatcher's thread.
    void runPending()
    {
        // The queue is swapped out so that tasks run without the lock and may post again. A task
        // posted meanwhile lands in the emptied queue and writes its own wake-up byte, so it runs
        // in a later round.
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> guard(lock_);
            tasks.swap(tasks_);
        }
        for (std::function<void()>& task : tasks)
            task();
    }

    void close()
    {
        // Declared before the guard and so destroyed after it: the dropped closures are destroyed
        // with the lock free, and a destructor that posts gets a refusal and does not hang.
        std::vector<std::function<void()>> dropped;
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        dropped.swap(tasks_);
    }

private:
    const std::thread::id thread_;
    std::mutex lock_;
    std::vector<std::function<void()>> tasks_;
    bool closed_ = false;
};

// Under systemd no supervisor feeds session changes: the dispatcher watches the sessions itself
// and hands each change to a running service that accepts session changes, as the supervisor
// does.
class SessionChangeFeed final : public LoginSessionMonitor::Listener
{
public:
    explicit SessionChangeFeed(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

    void onLoginSessionAdded(const LoginSession& session) final
    {
        deliver(nullptr, &session, session.id);
    }
    void onLoginSessionRemoved(const LoginSession& session) final
    {
        deliver(&session, nullptr, session.id);
    }
    void onLoginSessionChanged(const LoginSession& before, const LoginSession& after) final
    {
        deliver(&before, &after, after.id);
    }

private:
    void deliver(const LoginSession* before, const LoginSession* after, uint32_t session_id);

    Dispatcher& dispatcher_;
};

// A service is over once it has reported STOPPED. The return of its main function ends it only if
// no handler was registered, since a service may return from main early and carry on through its
// handler and other threads.
bool finished(Dispatcher& dispatcher)
{
    std::lock_guard<std::mutex> guard(dispatcher.lock);
    return dispatcher.stopped_reported || (dispatcher.main_finished && !dispatcher.handler);
}

// A null |before| stands for a session that was added and a null |after| for one removed. One
// change can yield several statuses, each delivered by a handler call of its own.
void SessionChangeFeed::deliver(const LoginSession* before, const LoginSession* after,
                                uint32_t session_id)
{
    for (SessionStatus status : sessionStatusChanges(before, after))
    {
        {
            // The state is read again for each status because the handler may have reported a new
            // one during the previous call. The block releases the lock before callHandler, which
            // takes it again.
            std::lock_guard<std::mutex> guard(dispatcher_.lock);
            if (dispatcher_.current_state != kServiceRunning ||
                !(dispatcher_.controls_accepted & kServiceAcceptSessionChange))
            {
                continue;
            }
        }
        callHandler(dispatcher_, kServiceControlSessionChange, static_cast<uint32_t>(status),
                    session_id);
    }
}

// The channel descriptor the supervisor passed, or -1.
int inheritedChannel()
{
    const char* text = std::getenv(service_protocol::kChannelVariable);
    uint32_t fd = 0;
    if (!text || !service_protocol::parseUint32(text, &fd) || fd > 1 << 20)
        return -1;
    // A number in the environment proves little, so the descriptor must also be open and a socket.
    // The upper limit of 1048576 checked above keeps the conversion to int from going negative.
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
        return -1;
    return static_cast<int>(fd);
}

} // namespace

bool startServiceCtrlDispatcher(std::wstring_view name, ServiceMainFunction service_main)
{
    {
        std::lock_guard<std::mutex> guard(g_dispatcher_lock);
        if (g_dispatcher)
        {
            setSystemError(kErrorServiceAlreadyRunning);
            return false;
        }
    }

    Dispatcher dispatcher;
    dispatcher.name = utf8FromWide(name);
    dispatcher.channel = inheritedChannel();
    const char* name_variable = std::getenv(service_protocol::kNameVariable);
    // Without a channel, three things must hold to count as started by systemd: the name variable
    // is set, it equals |name|, and a notification socket is given. An ordinary start from a shell
    // fails this test and gets the connect error.
    if (dispatcher.channel < 0)
    {
        // Under systemd the unit names the service and systemd gives a notification socket.
        dispatcher.under_systemd = name_variable && dispatcher.name == name_variable &&
                                   std::getenv("NOTIFY_SOCKET") != nullptr;
        if (!dispatcher.under_systemd)
        {
            setSystemError(kErrorFailedServiceControllerConnect);
            return false;
        }
    }
    else
    {
        ::fcntl(dispatcher.channel, F_SETFD, FD_CLOEXEC);
    }
    // The service's own children are not services.
    ::unsetenv(service_protocol::kChannelVariable);
    ::unsetenv(service_protocol::kNameVariable);

    // Neither end blocks, so a writer, the signal handler included, cannot hang on a full pipe.
    // O_CLOEXEC keeps the pipe out of programs the service starts.
    int wake_pipe[2];
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        setLastErrorFromErrno();
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_dispatcher_lock);
        g_wake_fd = wake_pipe[1];
    }
    // SIGTERM (and SIGINT, from a terminal) is the STOP control; a second one ends the process.
    // After the dispatcher has ended the service has stopped, and a late first signal must not
    // cut its clean-up short: it is ignored then.
    installStopSignalHandler();
    setStopSignalTarget(wake_pipe[1]);
    {
        // Published before the main thread can start, because registering a handler and reporting
        // a status both fail while this pointer is null.
        std::lock_guard<std::mutex> guard(g_dispatcher_lock);
        g_dispatcher = &dispatcher;
    }

    std::thread main_thread;
    auto runMain = [&](std::vector<std::string> arguments) {
        // |arguments| is copied into the thread, as the caller's list may be gone by the time it
        // runs. |dispatcher| is held by reference, which the join further down makes valid.
        main_thread = std::thread([&dispatcher, service_main, arguments] {
            std::vector<std::wstring> wide;
            for (const std::string& argument : arguments)
                wide.push_back(wideFromUtf8(argument));
            // Pointers are collected after |wide| is complete, since growing it could move the
            // strings. The closing null is not counted: {"svc", "-x"} gives a count of 2 and an
            // array of three pointers.
            std::vector<wchar_t*> argv;
            for (std::wstring& argument : wide)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            service_main(static_cast<uint32_t>(wide.size()), argv.data());
            {
                // The flag is set before the wake-up, so the loop finds it when it tests finished
                // again.
                std::lock_guard<std::mutex> guard(dispatcher.lock);
                dispatcher.main_finished = true;
            }
            wake(kWakeStatus);
        });
    };

    auto task_runner = std::make_shared<DispatcherTaskRunner>(std::this_thread::get_id());
    SessionChangeFeed session_feed(dispatcher);
    LoginSessionMonitor session_monitor;

    bool connected = true;
    if (dispatcher.under_systemd)
    {
        if (!session_monitor.start(&session_feed, task_runner))
            LOG(WARNING) << "Session changes will not reach the service";
        runMain({dispatcher.name});
    }
    else
    {
        // Under a supervisor the service only announces itself here; its main function waits for
        // the "start" line, which brings the arguments.
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        connected = sendLocked(dispatcher, {"hello", dispatcher.name});
    }

    std::string buffer;
    // Guards against a second "start": assigning to main_thread while it is still joinable would
    // terminate the process.
    bool started = dispatcher.under_systemd;
    bool stop_requested = false;
    while (connected && !finished(dispatcher))
    {
        // Under systemd the channel is -1 and the count of 1 leaves the second entry out of the
        // poll.
        pollfd entries[2] = {{wake_pipe[0], POLLIN, 0}, {dispatcher.channel, POLLIN, 0}};
        const nfds_t count = dispatcher.channel >= 0 ? 2 : 1;
        if (::poll(entries, count, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }

        if (entries[0].revents & POLLIN)
        {
            // Up to 64 bytes are taken at a time; any left over make the next poll return at once.
            // If the read fails, |got| is negative and the loop over the bytes does not run.
            unsigned char bytes[64];
            ssize_t got = ::read(wake_pipe[0], bytes, sizeof(bytes));
            int stop_signal = 0;
            for (ssize_t i = 0; i < got; ++i)
            {
                if (bytes[i] == SIGTERM || bytes[i] == SIGINT)
                    stop_signal = bytes[i];
            }
            // Runs on each wake-up, whatever the bytes were, so one pass may serve several posts.
            task_runner->runPending();
            if (stop_signal != 0 && !stop_requested)
            {
                stop_requested = true;
                LOG(INFO) << "Stopping on " << stopSignalName(stop_signal);
                // The handler runs on this thread, so tasks and other controls wait until it
                // returns. Under systemd the answer below goes nowhere, as sendLocked gives up on
                // a channel of -1.
                const uint32_t result = callHandler(dispatcher, kServiceControlStop, 0, 0);
                std::lock_guard<std::mutex> guard(dispatcher.lock);
                sendLocked(dispatcher,
                           {"answer", std::to_string(kServiceControlStop), std::to_string(result)});
            }
        }

        // A hang-up or error is also handed to recv, which reports it as 0 or a negative result,
        // so every end of the channel goes through the one branch below. Ignoring these events
        // would leave poll returning at once forever.
        if (count == 2 && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            char bytes[4096];
            ssize_t got = ::recv(dispatcher.channel, bytes, sizeof(bytes), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                // The supervisor is gone: the service is stopped as it would be at its end.
                LOG(WARNING) << "Service layer closed the channel";
                // The loop is left without waiting for STOPPED; the join below still waits for the
                // service's main function to return.
                callHandler(dispatcher, kServiceControlStop, 0, 0);
                connected = false;
                break;
            }
            buffer.append(bytes, static_cast<size_t>(got));
            size_t end;
            // A read can hold several lines or a part of one. With "a\nb" in the buffer, "a" is
            // handled now and "b" stays until its newline arrives.
            while ((end = buffer.find('\n')) != std::string::npos)
            {
                // Decoded before the erase, because the view points into the buffer. A line that
                // cannot be decoded is then skipped and the reading goes on.
                auto fields = service_protocol::decodeLine(std::string_view(buffer).substr(0, end));
                buffer.erase(0, end + 1);
                if (!fields || fields->empty())
                    continue;
                const std::string& verb = fields->front();
                if (verb == "start" && !started)
                {
                    started = true;
                    std::vector<std::string> arguments(fields->begin() + 1, fields->end());
                    // The service's name becomes the first argument, as under systemd: a line with
                    // "start" and "-x" gives the name followed by "-x".
                    arguments.insert(arguments.begin(), dispatcher.name);
                    runMain(std::move(arguments));
                }
                else if (verb == "control" && fields->size() == 4)
                {
                    uint32_t control = 0, event_type = 0, event_data = 0;
                    // Stays in place when one of the numbers cannot be parsed, so the supervisor
                    // gets an answer to such a control as well.
                    uint32_t result = kServiceErrorInvalidParameter;
                    if (service_protocol::parseUint32((*fields)[1], &control) &&
                        service_protocol::parseUint32((*fields)[2], &event_type) &&
                        service_protocol::parseUint32((*fields)[3], &event_data))
                    {
                        result = callHandler(dispatcher, control, event_type, event_data);
                    }
                    std::lock_guard<std::mutex> guard(dispatcher.lock);
                    sendLocked(dispatcher, {"answer", (*fields)[1], std::to_string(result)});
                }
            }
        }
    }

    // The order matters: the monitor stops first because it uses the feed and the task runner,
    // then the runner drops what is queued and refuses new tasks, and last the main thread is
    // joined while |dispatcher| still exists. Status reports made until then still go out if the
    // channel is open.
    session_monitor.stop();
    task_runner->close();
    if (main_thread.joinable())
        main_thread.join();

    // The signal handler must let go of the pipe before its descriptors are closed, or it could
    // write to a number that has been reused.
    setStopSignalTarget(-1);
    {
        // Taking the global lock waits for a status report in progress; a later one finds no
        // dispatcher and fails with EBADF.
        std::lock_guard<std::mutex> global_guard(g_dispatcher_lock);
        g_dispatcher = nullptr;
        g_wake_fd = -1;
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        if (dispatcher.channel >= 0)
            ::close(dispatcher.channel);
        dispatcher.channel = -1;
    }
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    // True means that the dispatcher ran and has ended, also when it ended because the channel was
    // lost.
    return true;
}

ServiceStatusHandle registerServiceCtrlHandlerEx(std::wstring_view name, HandlerFunctionEx handler,
                                                 void* context)
{
    // Held to the end, so the dispatcher cannot go away between the look-up and the store.
    // Registering again replaces the earlier handler and context.
    std::lock_guard<std::mutex> global_guard(g_dispatcher_lock);
    Dispatcher* dispatcher = g_dispatcher;
    if (!dispatcher || !handler || dispatcher->name != utf8FromWide(name))
    {
        setSystemError(kErrorServiceDoesNotExist);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(dispatcher->lock);
    dispatcher->handler = handler;
    dispatcher->context = context;
    return handleValue();
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    std::lock_guard<std::mutex> global_guard(g_dispatcher_lock);
    Dispatcher* dispatcher = g_dispatcher;
    if (!dispatcher || handle != handleValue())
    {
        setSystemError(EBADF);
        return false;
    }

    bool sent;
    {
        std::lock_guard<std::mutex> guard(dispatcher->lock);
        // systemd has no message for each state, so both stop states are sent as STOPPING=1 and
        // any state without a match as starting.
        if (dispatcher->under_systemd)
        {
            const char* state = status.current_state == kServiceRunning       ? "READY=1"
                                : status.current_state == kServiceStopPending ? "STOPPING=1"
                                : status.current_state == kServiceStopped     ? "STOPPING=1"
                                                                              : "STATUS=starting";
            // The first argument of 0 leaves NOTIFY_SOCKET in the environment, which later reports
            // need.
            sent = sd_notify(0, state) >= 0;
        }
        else
        {
            std::vector<std::string> fields = {"status"};
            service_protocol::appendStatus(status, &fields);
            sent = sendLocked(*dispatcher, fields);
        }
        // Recorded even if sending failed, so that a service reporting STOPPED over a broken
        // channel still ends the dispatcher.
        dispatcher->current_state = status.current_state;
        dispatcher->controls_accepted = status.controls_accepted;
        if (status.current_state == kServiceStopped)
            dispatcher->stopped_reported = true;
    }
    // The loop may be asleep in poll and would not notice the stop by itself. wakeLocked is used
    // because this function already holds g_dispatcher_lock.
    if (status.current_state == kServiceStopped)
        wakeLocked(kWakeStatus);
    if (!sent)
    {
        setSystemError(EPIPE);
        return false;
    }
    return true;
}

} // namespace base::win
