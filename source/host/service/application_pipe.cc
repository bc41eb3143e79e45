/*
 * Carries messages between the service and the application's UI over one IPC channel. A channel is
 * handed in by the constructor or replace() and comes to life in open(), which sends the version
 * first. Outgoing events are dropped with a log line while there is no channel; incoming messages
 * are parsed, sorted by kind and passed to the delegate, which makes the decisions. The public
 * calls and channel callbacks belong on one thread, which debug checks enforce.
 */
#include "host/service/application_pipe.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "host/shared/message_serialization.h"

namespace host {

namespace {

// The version this service tells the application.
constexpr uint32_t kVersionMajor = 0;
constexpr uint32_t kVersionMinor = 7;
constexpr uint32_t kVersionPatch = 0;
constexpr uint32_t kVersionRevision = 14149;

} // namespace

// The task runner and the delegate are required, while a null channel passes: the send methods
// then drop their messages until replace() supplies one.
ApplicationPipe::ApplicationPipe(std::shared_ptr<base::TaskRunner> task_runner,
                                 std::unique_ptr<base::IpcChannel> channel, Delegate* delegate)
    : task_runner_(std::move(task_runner)), channel_(std::move(channel)), delegate_(delegate)
{
    CHECK(task_runner_);
    CHECK(delegate_);
}

// The listener is cleared before the members go, so the channel cannot report into an object that
// is being destroyed.
ApplicationPipe::~ApplicationPipe()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (channel_)
        channel_->setListener(nullptr);
}

// Needs a channel, as nothing here tests for null. The listener is set before resume(), so that no
// message or disconnect arrives with nobody to take it.
void ApplicationPipe::open()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    channel_->setListener(this);
    channel_->resume();
    sendVersion();
}

// The former channel is silenced and then destroyed at once, without a report to the delegate. The
// new one has no listener until open() is called, so each replacement needs its own open().
void ApplicationPipe::replace(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (channel_)
        channel_->setListener(nullptr);
    channel_ = std::move(channel);
}

void ApplicationPipe::close()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
        return;
    channel_->disconnect(FROM_HERE);
    channel_->setListener(nullptr);
    // Deletion waits for a later task because close() can be reached from inside one of the
    // channel's own callbacks, through the delegate. The move leaves channel_ null, so a second
    // close() does nothing and later sends are dropped.
    task_runner_->deleteSoon(std::move(channel_));
}

void ApplicationPipe::sendConnectEvent(const std::string& id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(WARNING) << "No active IPC channel";
        return;
    }
    LOG(INFO) << "Sending connect event for session ID " << id;
    outgoing_message_.mutable_connect_event()->set_id(id);
    sendOutgoingMessage();
}

void ApplicationPipe::sendDisconnectEvent(const std::string& id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(WARNING) << "No active IPC channel";
        return;
    }
    LOG(INFO) << "Sending disconnect event for session ID " << id;
    outgoing_message_.mutable_disconnect_event()->set_id(id);
    sendOutgoingMessage();
}

void ApplicationPipe::sendConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    *outgoing_message_.mutable_server_connection_state() = state;
    sendOutgoingMessage();
}

void ApplicationPipe::sendVideoRecordingState(const std::string& id, bool started)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    proto::internal::VideoRecordingState* state = outgoing_message_.mutable_video_recording_state();
    state->set_id(id);
    state->set_started(started);
    sendOutgoingMessage();
}

// Only reports the end: channel_ stays set, so the send methods keep using it until close() or
// replace() is called.
void ApplicationPipe::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "UI<=>Host IPC channel disconnected";
    delegate_->onApplicationPipeClosed();
}

void ApplicationPipe::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Parsing discards the previous contents first, so the checks below see only the fields of
    // this message.
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from UI";
        return;
    }

    // At most one part of a message is acted on; an offer is taken ahead of a service control.
    if (incoming_message_.has_connection_offer())
    {
        LOG(INFO) << "Connection Offer";
        delegate_->onApplicationOffer(incoming_message_.connection_offer());
    }
    else if (incoming_message_.has_service_control())
    {
        readServiceControl(incoming_message_.service_control());
    }
    else
    {
        LOG(WARNING) << "Unhandled message from UI";
    }
}

void ApplicationPipe::readServiceControl(const proto::internal::ServiceControl& control)
{
    using Control = proto::internal::ServiceControl;
    switch (control.code())
    {
        case Control::CODE_KILL:
            // Presence is tested because an absent field reads as its default value, which could
            // not be told from one that was sent. An incomplete order is logged and dropped before
            // it reaches the delegate.
            if (!control.has_connection_id())
            {
                LOG(ERROR) << "Invalid parameter for CODE_KILL";
                return;
            }
            delegate_->onKillOrder(control.connection_id());
            break;

        case Control::CODE_PAUSE:
            if (!control.has_enable())
            {
                LOG(ERROR) << "Invalid parameter for CODE_PAUSE";
                return;
            }
            delegate_->onPauseOrder(control.enable());
            break;

        case Control::CODE_LOCK_MOUSE:
        case Control::CODE_LOCK_KEYBOARD:
            if (!control.has_connection_id() || !control.has_enable())
            {
                LOG(ERROR) << "Invalid parameter for " << Control::Code_Name(control.code());
                return;
            }
            delegate_->onLockOrder(control.connection_id(), control.enable());
            break;

        default:
            // Logged as a number, since a code this build does not know has no name to print.
            LOG(ERROR) << "Unhandled control code: " << static_cast<int>(control.code());
            break;
    }
}

void ApplicationPipe::sendVersion()
{
    proto::Version* version = outgoing_message_.mutable_version();
    version->set_major(kVersionMajor);
    version->set_minor(kVersionMinor);
    version->set_patch(kVersionPatch);
    version->set_revision(kVersionRevision);
    sendOutgoingMessage();
}

// Does not test channel_: the event methods have done so before calling, and sendVersion() relies
// on open() having a channel.
void ApplicationPipe::sendOutgoingMessage()
{
    channel_->send(serializeMessage(outgoing_message_));
}

} // namespace host
