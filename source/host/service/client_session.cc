#include "host/service/client_session.h"

#include "base/logging.h"
#include "host/service/client_session_desktop.h"
#include "host/service/client_session_file_transfer.h"
#include "host/shared/message_serialization.h"

namespace host {

// static
std::unique_ptr<ClientSession> ClientSession::create(proto::SessionType session_type,
                                                     const std::string& id,
                                                     const std::string& request_data,
                                                     const std::string& peer_name,
                                                     std::shared_ptr<base::NetworkChannel> channel,
                                                     std::shared_ptr<base::TaskRunner> task_runner)
{
    if (!channel)
    {
        LOG(ERROR) << "Invalid network channel";
        return nullptr;
    }

    switch (session_type)
    {
        case proto::SESSION_TYPE_DESKTOP_MANAGE:
        case proto::SESSION_TYPE_DESKTOP_VIEW:
            return std::unique_ptr<ClientSession>(
                new ClientSessionDesktop(session_type, id, request_data, peer_name,
                                         std::move(channel), std::move(task_runner)));

        case proto::SESSION_TYPE_FILE_TRANSFER:
            return std::unique_ptr<ClientSession>(new ClientSessionFileTransfer(
                session_type, id, request_data, peer_name, std::move(channel)));

        default:
            LOG(ERROR) << "Unknown session type: " << static_cast<int>(session_type);
            return nullptr;
    }
}

ClientSession::ClientSession(proto::SessionType session_type, const std::string& id,
                             const std::string& request_data, const std::string& peer_name,
                             std::shared_ptr<base::NetworkChannel> channel)
    : id_(id),
      request_data_(request_data),
      peer_name_(peer_name),
      session_type_(session_type),
      channel_(std::move(channel))
{
    LOG(INFO) << "Ctor: " << id_;
}

ClientSession::~ClientSession()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor: " << id_;
    // A session destroyed without stop() must not stay the channel's listener.
    channel_->setListener(nullptr);
}

void ClientSession::start(Delegate* delegate)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Starting client session";
    state_ = State::STARTED;
    delegate_ = delegate;

    channel_->setListener(this);
    channel_->resume();

    onStarted();
}

void ClientSession::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // An end met twice (a lost agent's report and the viewer's own loss) ends it once.
    if (state_ == State::FINISHED)
        return;
    LOG(INFO) << "Stop client session";
    state_ = State::FINISHED;

    // Detached first, so the disconnect does not call back into the session.
    channel_->setListener(nullptr);
    const bool was_open = channel_->state() != base::NetworkChannel::STATE_DISCONNECTED;
    channel_->disconnect();
    // A connection that ended before was told of in onDisconnected.
    if (was_open)
        base::logRelayConnectionEnd(*channel_, id_);

    onStopped();

    // The owner may schedule the session's deletion here: nothing may follow.
    delegate_->onClientSessionFinished();
}

void ClientSession::onDisconnected(base::NetworkChannel::ErrorCode error_code)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Client (id: " << id_
              << ") disconnected with error: " << base::NetworkChannel::errorToString(error_code);
    base::logRelayConnectionEnd(*channel_, id_);

    // A session whose viewer is gone would go on encoding for nobody and keep its encoder, its
    // buffers and its links to the agents until a kill order that the application, told nothing,
    // never gives. It ends now; the owner tells the application, whose kill order then finds
    // nothing left to end. The channel allows its listener to go from inside this call.
    if (state_ == State::STARTED)
        stop();
}

void ClientSession::sendMessage(const google::protobuf::MessageLite& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    channel_->send(serializeMessage(message));
}

} // namespace host
