#include "client/client.h"

#include "base/ipc/ipc_channel_proxy.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "base/net/connection_id.h"

#include <google/protobuf/message_lite.h>

namespace client {

namespace {

base::ByteArray serialize(const google::protobuf::MessageLite& message)
{
    base::ByteArray buffer(message.ByteSizeLong());
    if (!buffer.empty())
        message.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    return buffer;
}

} // namespace

Client::Client(proto::SessionType session_type, std::shared_ptr<base::TaskRunner> task_runner,
               std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
               proto::internal::ClientSessionToApp* outgoing_message)
    : session_type_(session_type),
      task_runner_(std::move(task_runner)),
      ipc_channel_proxy_(std::move(ipc_channel_proxy)),
      outgoing_message_(outgoing_message)
{
    LOG(INFO) << "Ctor";
}

Client::~Client()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";

    if (state_ != State::STOPPED)
        stop();

    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_.reset();
    }
    peer_manager_.reset();
}

void Client::start(const proto::ConnectionOffer& offer)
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
    // A new offer while the previous one is still connecting replaces that attempt.
    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);
    peer_manager_->addPeer(offer_);
}

void Client::stop()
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
    // report of that attempt. stop() is only ever called outside the manager's callbacks or from
    // inside onServerResponse, where destroying the manager is allowed.
    peer_manager_.reset();

    if (channel_)
    {
        bytes_sent_ = channel_->bytesSent();
        bytes_received_ = channel_->bytesReceived();
        // Reports the end to the application through onDisconnected with SUCCESS. The channel is
        // kept until the session is destroyed.
        if (channel_->state() == base::NetworkChannel::STATE_CONNECTED)
            channel_->disconnect();
    }
}

void Client::onDisconnected(base::NetworkChannel::ErrorCode error_code)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Connection terminated: " << base::NetworkChannel::errorToString(error_code);
    stop_time_ = std::chrono::steady_clock::now();

    const std::string id = base::connectionIdToString(offer_.request().connection_id());
    // Only the session's own channel reports here, and it is held until the session goes.
    std::string reason;
    if (channel_)
    {
        reason = channel_->endReason();
        base::logRelayConnectionEnd(*channel_, id);
    }

    if (!outgoing_message_)
        return;

    proto::internal::ClientSessionState* report =
        outgoing_message_->mutable_common()->mutable_client_session_state();
    report->set_session_type(session_type_);
    proto::ServerConnectionState* state = report->mutable_server_connection_state();
    state->set_id(id);
    state->set_state(proto::CONNECTION_STATE_DISCONNECTED);
    state->set_error(static_cast<proto::NetError>(error_code));
    state->set_reason(reason);
    sendIpcMessage(*outgoing_message_);
}

void Client::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!outgoing_message_)
        return;

    outgoing_message_->Clear();
    proto::internal::ClientSessionState* report =
        outgoing_message_->mutable_common()->mutable_client_session_state();
    report->set_session_type(session_type_);
    report->mutable_server_connection_state()->CopyFrom(state);
    sendIpcMessage(*outgoing_message_);
}

void Client::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                              const proto::ConnectionOffer& /* offer */,
                              const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (LOG_IS_ON(INFO))
    {
        LOG(INFO) << "Server response for connection id: "
                  << base::connectionIdToString(response.connection_id())
                  << " with status: " << proto::Response::Status_Name(response.status());
    }

    if (response.status() == proto::Response::ERR)
    {
        // Closed politely rather than cut: nothing else holds the channel.
        channel->disconnect();
        channel.reset();
        stop();
        return;
    }

    state_ = State::STARTED;
    start_time_ = std::chrono::steady_clock::now();
    channel_ = std::move(channel);
    channel_->setListener(this);
    onSessionStarted();
}

void Client::sendMessage(const google::protobuf::MessageLite& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(WARNING) << "sendMessage called but channel not initialized";
        return;
    }
    channel_->send(serialize(message));
}

void Client::sendIpcMessage(const proto::internal::ClientSessionToApp& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!ipc_channel_proxy_)
    {
        LOG(WARNING) << "sendIpcMessage called but channel not initialized";
        return;
    }
    ipc_channel_proxy_->send(serialize(message));
}

} // namespace client
