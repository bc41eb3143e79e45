/*
 * Turns the states of a relay connection into messages for the application and sends them over the
 * IPC channel. A state change and the end of the session take the same path: the outgoing message
 * is cleared, filled with the session type and the report, then serialized and sent. Without an
 * outgoing message nothing is reported.
 */
#include "client/client.h"

#include "base/ipc/ipc_channel_proxy.h"
#include "base/logging.h"
#include "base/task_runner.h"

#include <google/protobuf/message_lite.h>

namespace client {

namespace {

// An empty message gives an empty buffer, and nothing is written to it.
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
    : base::RelaySession(std::move(task_runner)),
      session_type_(session_type),
      ipc_channel_proxy_(std::move(ipc_channel_proxy)),
      outgoing_message_(outgoing_message)
{
    LOG(INFO) << "Ctor";
}

// In this destructor virtual calls no longer reach a derived class, so one that handles the end
// itself has to stop in its own destructor.
Client::~Client()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";

    // Here rather than in the relay session's destructor, so that the end still reaches
    // onSessionEnded and the application.
    if (state() != State::STOPPED)
        stop();
}

void Client::onSessionEnded(const proto::ServerConnectionState& report)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!outgoing_message_)
        return;

    // Shared with the other sessions of the agent: nothing of their last message may go along.
    outgoing_message_->Clear();
    proto::internal::ClientSessionState* state =
        outgoing_message_->mutable_common()->mutable_client_session_state();
    state->set_session_type(session_type_);
    *state->mutable_server_connection_state() = report;
    sendIpcMessage(*outgoing_message_);
}

void Client::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!outgoing_message_)
        return;

    // This comes before the copy below, so |state| must not be part of the outgoing message
    // itself.
    outgoing_message_->Clear();
    proto::internal::ClientSessionState* report =
        outgoing_message_->mutable_common()->mutable_client_session_state();
    report->set_session_type(session_type_);
    report->mutable_server_connection_state()->CopyFrom(state);
    sendIpcMessage(*outgoing_message_);
}

void Client::sendIpcMessage(const proto::internal::ClientSessionToApp& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!ipc_channel_proxy_)
    {
        LOG(WARNING) << "sendIpcMessage called but channel not initialized";
        return;
    }
    // The bytes are made before this returns, so the caller may refill the shared message at once.
    ipc_channel_proxy_->send(serialize(message));
}

} // namespace client
