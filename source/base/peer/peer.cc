#include "base/peer/peer.h"

#include "base/logging.h"
#include "base/net/connection_id.h"

namespace base {

namespace {

struct ResponseReport
{
    proto::ConnectionState state;
    proto::NetError error;
};

ResponseReport reportForResponse(const proto::Response& response)
{
    if (response.status() != proto::Response::ERR)
        return {proto::CONNECTION_STATE_RESPONSE_OK, proto::NET_ERROR_SUCCESS};
    if (!response.has_error())
        return {proto::CONNECTION_STATE_RESPONSE_ERR, proto::NET_ERROR_SUCCESS};

    switch (response.error().code())
    {
        case proto::Response::Error::TIMEOUT:
            return {proto::CONNECTION_STATE_RESPONSE_ERR, proto::NET_ERROR_CONNECTION_REFUSED};
        case proto::Response::Error::INCOMPATIBLE:
            return {proto::CONNECTION_STATE_RESPONSE_ERR, proto::NET_ERROR_INVALID_PROTOCOL};
        default:
            return {proto::CONNECTION_STATE_RESPONSE_ERR, proto::NET_ERROR_UNKNOWN};
    }
}

} // namespace

Peer::Peer(Delegate* delegate, const proto::ConnectionOffer& offer, std::string origin)
    : delegate_(delegate),
      channel_(NetworkChannel::create(offer)),
      connection_id_(connectionIdToString(offer.request().connection_id())),
      origin_(std::move(origin))
{
    LOG(INFO) << "Ctor";
}

Peer::~Peer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_.reset();
    }
}

void Peer::connect()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (channel_)
        channel_->connect(this);
}

bool Peer::isFinished() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return finished_;
}

void Peer::onConnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Connected to server, waiting for response";
    notifyState(proto::CONNECTION_STATE_CONNECTED, proto::NET_ERROR_SUCCESS);
}

void Peer::onConnecting()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Connecting to server...";
    notifyState(proto::CONNECTION_STATE_CONNECTING, proto::NET_ERROR_SUCCESS);
}

void Peer::onDisconnected(NetworkChannel::ErrorCode error_code)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Disconnected: " << NetworkChannel::errorToString(error_code);
    finished_ = true;
    // The channel's codes are the protocol's network errors, number for number.
    notifyState(proto::CONNECTION_STATE_DISCONNECTED, static_cast<proto::NetError>(error_code));
}

void Peer::onMessageReceived(const ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::Response response;
    if (!response.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from server";
        // The attempt ends here: a relay that answers something else is not one we can use.
        finished_ = true;
        channel_->setListener(nullptr);
        channel_->disconnect();
        notifyState(proto::CONNECTION_STATE_DISCONNECTED, proto::NET_ERROR_INVALID_PROTOCOL);
        return;
    }

    finished_ = true;
    channel_->setListener(nullptr);

    const ResponseReport report = reportForResponse(response);
    notifyState(report.state, report.error);

    std::shared_ptr<NetworkChannel> channel = std::move(channel_);
    // A copy: the delegate may drop the channel, and the channel's offer with it, during the call.
    const proto::ConnectionOffer offer = channel->offer();
    delegate_->onServerResponse(std::move(channel), offer, response);
}

void Peer::notifyState(proto::ConnectionState state, proto::NetError error)
{
    proto::ServerConnectionState report;
    report.set_id(connection_id_);
    report.set_state(state);
    report.set_error(error);
    delegate_->onConnectionState(report);
}

} // namespace base
