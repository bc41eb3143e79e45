#include "base/peer/relay_session.h"

#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"

#include <google/protobuf/message_lite.h>

namespace base {

namespace {

ByteArray serialize(const google::protobuf::MessageLite& message)
{
    ByteArray buffer(message.ByteSizeLong());
    if (!buffer.empty())
        message.SerializeWithCachedSizesToArray(buffer.data());
    return buffer;
}

} // namespace

RelaySession::RelaySession(std::shared_ptr<TaskRunner> task_runner)
    : task_runner_(std::move(task_runner))
{}

RelaySession::~RelaySession()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ != State::STOPPED)
        stop();

    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_.reset();
    }
    peer_manager_.reset();
}

void RelaySession::start(const proto::ConnectionOffer& offer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ != State::NOT_STARTED)
    {
        LOG(ERROR) << "Client already started before";
        return;
    }

    if (&offer != &offer_)
        offer_.CopyFrom(offer);

    LOG(INFO) << "Starting connection";
    // The manager of an earlier attempt that still waits for the relay goes with its peer.
    peer_manager_ = std::make_unique<PeerManager>(task_runner_, this);
    peer_manager_->addPeer(offer_);
}

void RelaySession::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ == State::STOPPED)
    {
        LOG(WARNING) << "Client already stopped";
        return;
    }

    LOG(INFO) << "Stop called";
    state_ = State::STOPPED;
    if (stop_time_ == TimePoint{})
        stop_time_ = std::chrono::steady_clock::now();

    // A connection still being made is abandoned: its peer goes, and with it every further
    // report of that attempt, so that a stopped session never takes a channel. The manager may
    // go from inside onServerResponse, the only one of its calls that stops a session.
    peer_manager_.reset();

    if (channel_)
    {
        bytes_sent_ = channel_->bytesSent();
        bytes_received_ = channel_->bytesReceived();
        // The end arrives through onDisconnected with SUCCESS. The channel is kept until the
        // session is destroyed.
        if (channel_->state() == NetworkChannel::STATE_CONNECTED)
            channel_->disconnect();
    }
}

void RelaySession::onSessionEnded(const proto::ServerConnectionState& /* report */) {}

void RelaySession::sendMessage(const google::protobuf::MessageLite& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(WARNING) << "sendMessage called but channel not initialized";
        return;
    }
    channel_->send(serialize(message));
}

void RelaySession::onDisconnected(NetworkChannel::ErrorCode error_code)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Connection terminated: " << NetworkChannel::errorToString(error_code);
    stop_time_ = std::chrono::steady_clock::now();

    proto::ServerConnectionState report;
    report.set_id(connectionIdToString(offer_.request().connection_id()));
    report.set_state(proto::CONNECTION_STATE_DISCONNECTED);
    // The channel's codes are the protocol's network errors, number for number.
    report.set_error(static_cast<proto::NetError>(error_code));
    // Only the session's own channel reports here, and it is held until the session goes.
    if (channel_)
    {
        report.set_reason(channel_->endReason());
        logRelayConnectionEnd(*channel_, report.id());
    }
    onSessionEnded(report);
}

void RelaySession::onServerResponse(std::shared_ptr<NetworkChannel> channel,
                                    const proto::ConnectionOffer& /* offer */,
                                    const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (LOG_IS_ON(INFO))
    {
        LOG(INFO) << "Server response for connection id: "
                  << connectionIdToString(response.connection_id())
                  << " with status: " << proto::Response::Status_Name(response.status());
    }

    if (!isAcceptedResponse(response))
    {
        closeUnusedChannel(std::move(channel));
        stop();
        return;
    }

    state_ = State::STARTED;
    start_time_ = std::chrono::steady_clock::now();
    channel_ = std::move(channel);
    channel_->setListener(this);
    onSessionStarted();
}

} // namespace base
