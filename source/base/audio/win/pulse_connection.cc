/*
 * Runs a PulseAudio context on a threaded mainloop and passes its events to observers. create
 * returns a connection only after connect has started the event thread, seen the context become
 * ready and subscribed to events. PulseAudio calls the callbacks on the event thread with the
 * mainloop lock held; other threads must hold a Lock while they use the context, the waiting
 * functions or the observer list. Waiting gives up that lock while asleep, and a wake-up says only
 * that something changed, so the condition is tested again.
 */
#include "base/audio/win/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>

#include "base/logging.h"

namespace base::win {

namespace {

// The name under which the server lists our connections.
constexpr char kClientName[] = "Orvinta";

// Wakes every waiting thread; the 0 means that the event thread does not pause until a waiter has
// responded.
void signalMainloop(pa_operation* /* operation */, void* mainloop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

} // namespace

// For threads other than the event thread, which already holds the lock in its callbacks and must
// not take it there.
PulseConnection::Lock::Lock(const PulseConnection& connection) : mainloop_(connection.mainloop_)
{
    pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock()
{
    pa_threaded_mainloop_unlock(mainloop_);
}

// static
std::shared_ptr<PulseConnection> PulseConnection::create()
{
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    // On failure the half-built object is destroyed here, so the destructor has to cope with a
    // missing mainloop or context.
    if (!connection->connect())
        return nullptr;
    return connection;
}

bool PulseConnection::connect()
{
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_)
    {
        LOG(ERROR) << "pa_threaded_mainloop_new failed";
        return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kClientName);
    if (!context_)
    {
        LOG(ERROR) << "pa_context_new failed";
        return false;
    }
    // Both callbacks are set before the event thread starts, so no lock is needed yet and no state
    // change is missed.
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* self) {
            onSubscriptionEvent(context, event, index, self);
        },
        this);

    // Capture follows the user's server; it never starts one of its own. No server is a state,
    // not a fault: the caller reports it (once) with its own code, and may retry every few ms.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    {
        LOG(INFO) << "PulseAudio: no connection: " << pa_strerror(pa_context_errno(context_));
        return false;
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0)
    {
        LOG(ERROR) << "pa_threaded_mainloop_start failed";
        return false;
    }

    // The event thread is running from here on. The lock is released on every return, before a
    // failed connection is destroyed and takes it again.
    Lock lock(*this);
    for (;;)
    {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            break;
        // States on the way to ready count as good, so the loop goes on waiting; onContextState
        // signals at each change.
        if (!PA_CONTEXT_IS_GOOD(state))
        {
            LOG(INFO) << "PulseAudio: no connection: " << errorText();
            return false;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    // Only from now on is a failure a lost connection to be told to observers; earlier ones are
    // this function's result.
    was_ready_ = true;

    const pa_subscription_mask_t mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (!wait(pa_context_subscribe(context_, mask, nullptr, nullptr)))
    {
        LOG(WARNING) << "PulseAudio: pa_context_subscribe failed: " << errorText();
        return false;
    }
    return true;
}

PulseConnection::~PulseConnection()
{
    if (context_)
    {
        Lock lock(*this);
        // Disconnecting changes the state, so the callbacks go first; otherwise onContextState
        // would run on an object being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    if (mainloop_)
    {
        // Stopping joins the event thread, so it happens without the lock.
        pa_threaded_mainloop_stop(mainloop_);
        // The thread has ended, so no lock is needed, but the context must go before the mainloop
        // it was built on.
        if (context_)
            pa_context_unref(context_);
        pa_threaded_mainloop_free(mainloop_);
    }
}

bool PulseConnection::isReady() const
{
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::errorText() const
{
    return pa_strerror(pa_context_errno(context_));
}

// Takes over the caller's reference to the operation. A null operation, one that could not be
// started, gives false, and so does a cancelled one. The caller holds the lock and is not on the
// event thread, which would otherwise wait for itself.
bool PulseConnection::wait(pa_operation* operation)
{
    if (!operation)
        return false;
    pa_operation_set_state_callback(operation, &signalMainloop, mainloop_);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(mainloop_);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
}

void PulseConnection::signal()
{
    pa_threaded_mainloop_signal(mainloop_, 0);
}

void PulseConnection::waitForChange()
{
    pa_threaded_mainloop_wait(mainloop_);
}

void PulseConnection::addObserver(Observer* observer)
{
    observers_.push_back(observer);
}

void PulseConnection::removeObserver(Observer* observer)
{
    // Removes every entry of this observer, and does nothing if there is none.
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// static
void PulseConnection::onContextState(pa_context* context, void* self)
{
    PulseConnection* connection = static_cast<PulseConnection*>(self);
    // Comes before the early return, because connect waits for the states that observers are not
    // told about.
    connection->signal();

    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || !connection->was_ready_)
        return;
    // Cleared before the observers are called, so that one loss is reported once.
    connection->was_ready_ = false;
    LOG(WARNING) << "PulseAudio: connection lost: " << connection->errorText();
    // A copy: an observer may leave the list while it is told.
    const std::vector<Observer*> observers = connection->observers_;
    for (Observer* observer : observers)
        observer->onConnectionLost();
}

// static
void PulseConnection::onSubscriptionEvent(pa_context* /* context */, uint32_t event, uint32_t index,
                                          void* self)
{
    PulseConnection* connection = static_cast<PulseConnection*>(self);
    const std::vector<Observer*> observers = connection->observers_;
    // The mask drops the kind of event: a removed sink is 0x20 and a new one 0, and both become 0,
    // the sink case. Observers get only the index and must look up what happened.
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK)
    {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            for (Observer* observer : observers)
                observer->onServerChanged();
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            for (Observer* observer : observers)
                observer->onSinkChanged(index);
            break;
        default:
            break;
    }
}

} // namespace base::win
