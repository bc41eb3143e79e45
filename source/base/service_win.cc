/*
 * Connects a process to the Windows service control manager and runs the service's work on the
 * main thread's message loop. Service::exec() builds the loop, then a ServiceThread whose own
 * thread sits in the control dispatcher; the service layer calls back serviceMain() and
 * controlHandler(), which find the object through a static pointer. Start-up is a handshake on
 * startup_state under startup_lock. After it, doEvent() carries events to the loop and blocks the
 * calling thread until the handler has run or the loop has quit.
 */
#include "base/service_win.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/crypto/scoped_crypto_initializer.h"
#include "base/logging.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/threading/simple_thread.h"
#include "base/win/com_security.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/security_helpers.h"
#include "base/win/service_dispatcher_win.h"

namespace base {

namespace {

// The controls a running service accepts: stop, shutdown, power event, session change.
constexpr uint32_t kAcceptedControls = win::kServiceAcceptStop | win::kServiceAcceptShutdown |
                                       win::kServiceAcceptPowerEvent |
                                       win::kServiceAcceptSessionChange;

} // namespace

// One run of a service: the start handshake between exec() and the service layer, the status
// reports, and the hand-over of each control to the loop.
class ServiceThread
{
public:
    // A normal start goes WAITING, SERVICE_MAIN_ENTERED, LOOP_READY, SERVICE_MAIN_RUNNING:
    // serviceMain() sets the second and the last, exec() the other two. When the dispatcher call
    // fails, run() sets DISPATCHER_FAILED or NOT_UNDER_SCM instead.
    enum StartupState : int32_t
    {
        WAITING = 0,
        DISPATCHER_FAILED = 1,
        SERVICE_MAIN_ENTERED = 2,
        LOOP_READY = 3,
        NOT_UNDER_SCM = 4,
        SERVICE_MAIN_RUNNING = 5
    };

    explicit ServiceThread(Service* service);
    ~ServiceThread();

    void start();
    void setStatus(uint32_t state);

    // Tells controls that arrive from now on that nobody runs their events any more.
    void setLoopQuit();

    // serviceMain() gets no pointer to the object, and the handler is registered with a null
    // context, so both look here. This allows one ServiceThread at a time.
    static ServiceThread* instance;

    std::condition_variable startup_condition;
    std::mutex startup_lock;
    int32_t startup_state = WAITING;
    // Set by run() together with the failure state, under startup_lock; exec() returns it as its
    // result.
    uint32_t dispatcher_error = 0;

private:
    void run();
    static void serviceMain(uint32_t argc, wchar_t** argv);
    static uint32_t controlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                   void* context);
    void doEvent(std::function<void()> event, bool quit);

    std::condition_variable event_condition_;
    std::mutex event_lock_;
    bool event_processed_ = false;
    // Once true it stays true, and doEvent() returns without posting.
    bool loop_quit_ = false;

    SimpleThread thread_;
    Service* service_;
    // Guards the status record: the dispatcher thread reports STOP_PENDING while the main thread
    // may report STOPPED.
    std::mutex status_lock_;
    // Only posts the controls to the main thread and waits for them; no thread check of its own.
    std::shared_ptr<TaskRunner> task_runner_;
    // Null until serviceMain() has registered the handler; the destructor reports STOPPED only
    // when it is set.
    win::ServiceStatusHandle status_handle_ = nullptr;
    win::ServiceStatus status_;
};

ServiceThread* ServiceThread::instance = nullptr;

ServiceThread::ServiceThread(Service* service)
    : service_(service), task_runner_(service->task_runner_)
{
    LOG(INFO) << "Ctor";
    instance = this;
}

// The order matters. Waiting controls are released first, then STOPPED is reported, and only then
// is the thread stopped, because the Windows dispatcher call in run() does not return before the
// service has reported STOPPED.
ServiceThread::~ServiceThread()
{
    LOG(INFO) << "Dtor";
    setLoopQuit();
    // Without a registered handler there is nobody to report to.
    bool registered;
    {
        // The guard ends with this block because setStatus() locks the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> guard(status_lock_);
        registered = status_handle_ != nullptr;
    }
    if (registered)
        setStatus(win::kServiceStopped);
    thread_.stop();
    instance = nullptr;
    task_runner_.reset();
}

void ServiceThread::start()
{
    thread_.start([this] { run(); });
}

void ServiceThread::run()
{
    // Blocks while the service runs. Success needs no signal to exec(), since serviceMain() has
    // moved startup_state on by then.
    if (win::startServiceCtrlDispatcher(service_->name_, &ServiceThread::serviceMain))
        return;

    // Read first, because locking or logging could replace the thread's last error.
    const uint32_t error = lastError();
    std::lock_guard<std::mutex> guard(startup_lock);
    dispatcher_error = error;
    // The process was started some other way, such as from a console; this gets its own state and
    // no warning.
    if (error == win::kErrorFailedServiceControllerConnect)
    {
        startup_state = NOT_UNDER_SCM;
    }
    else
    {
        LOG(WARNING) << "StartServiceCtrlDispatcherW failed: " << systemErrorText(error);
        startup_state = DISPATCHER_FAILED;
    }
    startup_condition.notify_all();
}

// static
void ServiceThread::serviceMain(uint32_t /* argc */, wchar_t** /* argv */)
{
    ServiceThread* self = instance;
    if (!self)
        return;

    {
        std::unique_lock<std::mutex> lock(self->startup_lock);
        self->startup_state = SERVICE_MAIN_ENTERED;
        self->startup_condition.notify_all();
        // Waiting gives up startup_lock, so exec() can wake on SERVICE_MAIN_ENTERED and answer
        // with LOOP_READY. No event is posted before that.
        self->startup_condition.wait(lock, [self] { return self->startup_state == LOOP_READY; });
        self->startup_state = SERVICE_MAIN_RUNNING;
    }

    win::ServiceStatusHandle handle = win::registerServiceCtrlHandlerEx(
        self->service_->name_, &ServiceThread::controlHandler, nullptr);
    if (!handle)
    {
        PLOG(WARNING) << "RegisterServiceCtrlHandlerExW failed";
        // No control can reach the service: its loop would never end.
        self->task_runner_->postQuit();
        return;
    }

    {
        std::lock_guard<std::mutex> guard(self->status_lock_);
        self->status_handle_ = handle;
    }
    self->setStatus(win::kServiceStartPending);
    Service* service = self->service_;
    // Blocks until onStart() has returned on the main thread, so that RUNNING, the state that
    // opens the service to controls, is reported after it.
    self->doEvent([service] { service->onStart(); }, false);
    self->setStatus(win::kServiceRunning);
}

// static
uint32_t ServiceThread::controlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                       void* /* context */)
{
    ServiceThread* self = instance;
    switch (control)
    {
        case win::kServiceControlStop:
            if (self)
            {
                // Reported before the wait, since onStop() may take a while. STOPPED follows from
                // the destructor, after the loop has ended.
                self->setStatus(win::kServiceStopPending);
                Service* service = self->service_;
                self->doEvent([service] { service->onStop(); }, true);
            }
            return 0;

        case win::kServiceControlShutdown:
            if (self)
            {
                Service* service = self->service_;
                self->doEvent([service] { service->onStop(); }, true);
            }
            return 0;

        case win::kServiceControlInterrogate:
            // Posts no event; the status reported last still stands.
            return 0;

        case win::kServiceControlPowerEvent:
            if (self)
            {
                Service* service = self->service_;
                self->doEvent([service, event_type] { service->onPowerEvent(event_type); }, false);
            }
            return 0;

        case win::kServiceControlSessionChange:
            if (self)
            {
                // Stays the invalid id when the notification carries no data.
                uint32_t session_id = win::kInvalidSessionId;
                if (event_data)
                    session_id = static_cast<win::WtsSessionNotification*>(event_data)->session_id;
                Service* service = self->service_;
                auto status = static_cast<win::SessionStatus>(event_type);
                self->doEvent(
                    [service, status, session_id] { service->onSessionEvent(status, session_id); },
                    false);
            }
            return 0;

        default:
            return win::kErrorCallNotImplemented;
    }
}

// Fills the whole record anew except check_point, which carries over between pending reports. A
// normal run gives 1 for START_PENDING, 0 for RUNNING, 1 for STOP_PENDING and 0 for STOPPED.
void ServiceThread::setStatus(uint32_t state)
{
    std::lock_guard<std::mutex> guard(status_lock_);
    status_.service_type = win::kServiceWin32;
    status_.current_state = state;
    // Stays 0 in the pending and stopped states, so controls are accepted only while RUNNING.
    status_.controls_accepted = 0;
    status_.win32_exit_code = 0;
    status_.service_specific_exit_code = 0;
    status_.wait_hint = 0;

    if (state == win::kServiceRunning)
    {
        status_.controls_accepted = kAcceptedControls;
        status_.check_point = 0;
    }
    else if (state == win::kServiceStopped)
    {
        status_.check_point = 0;
    }
    else
    {
        ++status_.check_point;
    }

    LOG(INFO) << "Service status changed: " << state;
    if (!win::setServiceStatus(status_handle_, status_))
        PLOG(WARNING) << "SetServiceStatus failed";
}

void ServiceThread::setLoopQuit()
{
    std::lock_guard<std::mutex> guard(event_lock_);
    loop_quit_ = true;
    event_condition_.notify_all();
}

void ServiceThread::doEvent(std::function<void()> event, bool quit)
{
    std::unique_lock<std::mutex> lock(event_lock_);
    // After the loop has quit nobody would run the event: the control is answered at once.
    if (loop_quit_)
        return;
    // Cleared before posting; a true left by the previous event would end the wait below at once.
    event_processed_ = false;

    const bool posted = task_runner_->postTask([this, event = std::move(event), quit] {
        // The posting thread holds this lock until it waits, so the event cannot start earlier. It
        // is kept while the event runs, so another doEvent() call queues up behind it.
        std::lock_guard<std::mutex> guard(event_lock_);
        event();
        if (quit)
        {
            // Set under the same lock as the quit, so a control that comes next returns early
            // instead of waiting on a loop that is ending.
            task_runner_->postQuit();
            loop_quit_ = true;
        }
        event_processed_ = true;
        event_condition_.notify_all();
    });
    // No task will set event_processed_, so waiting would have no end.
    if (!posted)
        return;

    // The loop_quit_ test lets setLoopQuit() release a caller whose task was still queued when the
    // loop ended.
    event_condition_.wait(lock, [this] { return event_processed_ || loop_quit_; });
}

Service::Service(const std::wstring& name, MessageLoop::Type type) : type_(type), name_(name)
{
    LOG(INFO) << "Ctor";
}

Service::~Service()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    task_runner_.reset();
    // Already null after a normal run; after a failed start the loop still exists here.
    message_loop_.reset();
}

uint32_t Service::exec()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Begin";

    std::unique_ptr<ScopedCryptoInitializer> crypto_initializer =
        std::make_unique<ScopedCryptoInitializer>();
    CHECK(crypto_initializer->isSucceeded());

    std::unique_ptr<win::ScopedComInitializer> com_initializer =
        std::make_unique<win::ScopedComInitializer>();
    CHECK(com_initializer->isSucceeded());

    win::initializeComSecurity();

    message_loop_ = std::make_unique<MessageLoop>(type_);
    // The ServiceThread constructor copies this runner, so it has to be set first.
    task_runner_ = message_loop_->taskRunner();

    std::unique_ptr<ServiceThread> service_thread = std::make_unique<ServiceThread>(this);

    uint32_t result = 0;
    // Held from before the thread starts until the wait releases it, so neither run() nor
    // serviceMain() can change the state before exec() is waiting.
    std::unique_lock<std::mutex> lock(service_thread->startup_lock);
    service_thread->startup_state = ServiceThread::WAITING;
    service_thread->start();
    service_thread->startup_condition.wait(
        lock, [&] { return service_thread->startup_state != ServiceThread::WAITING; });

    if (service_thread->startup_state == ServiceThread::DISPATCHER_FAILED ||
        service_thread->startup_state == ServiceThread::NOT_UNDER_SCM)
    {
        // Without the service layer nothing would start the service or ever end its loop.
        result = service_thread->dispatcher_error;
        // The mutex lives in the ServiceThread destroyed below, so it must be unlocked by then.
        lock.unlock();
    }
    else
    {
        service_thread->startup_state = ServiceThread::LOOP_READY;
        service_thread->startup_condition.notify_all();
        // serviceMain() needs this lock to return from its wait; holding it through run() would
        // keep onStart() from ever being posted.
        lock.unlock();

        message_loop_->run();

        service_thread->setLoopQuit();
        // Reports STOPPED and stops the dispatcher thread while the loop object still exists.
        service_thread.reset();
        message_loop_.reset();
        LOG(INFO) << "End";
    }

    // Does the work after a failed start; after a normal run the pointer is already null. COM and
    // crypto are released last, in reverse order of their set-up.
    service_thread.reset();
    com_initializer.reset();
    crypto_initializer.reset();
    return result;
}

} // namespace base
