/*
 * Carries one registration attempt from connecting to the relay's first answer. Channel callbacks
 * become state reports under one connection id, built by notifyState(). A parsed answer is
 * translated by reportForResponse(), reported, and then passed on with the channel; unreadable
 * bytes or a disconnect end in a DISCONNECTED report instead. Each ending sets finished_ before it
 * reports, because the manager looks for finished peers inside that very report. The callbacks
 * must arrive on the peer's own thread.
 */
#include "base/peer/peer.h"

#include "base/log_event.h"
#include "base/logging.h"
#include "base/net/connection_id.h"

namespace base {

namespace {

struct ResponseReport
{
    proto::ConnectionState state;
    proto::NetError error;
};

// Why the relay refused the registration of |id|, in its own words when it gave some.
std::string refusalReason(const proto::Response& response, const std::string& id)
{
    std::string reason = "relay refused the id " + id;
    // A refusal without an error ends after the id. With one, an empty message falls back to the
    // code's name, as in "relay refused the id X: TIMEOUT".
    if (!response.has_error())
        return reason;
    reason += ": ";
    reason += response.error().message().empty()
                  ? proto::Response::Error::Code_Name(response.error().code())
                  : response.error().message();
    return reason;
}

// Maps an answer to the state and error reported for it. An ERR without an error keeps
// NET_ERROR_SUCCESS, so a reader has to go by the state; ERR with TIMEOUT becomes RESPONSE_ERR
// with NET_ERROR_CONNECTION_REFUSED, and a code not listed here becomes NET_ERROR_UNKNOWN.
ResponseReport reportForResponse(const proto::Response& response)
{
    if (isAcceptedResponse(response))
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

bool isAcceptedResponse(const proto::Response& response)
{
    return response.status() != proto::Response::ERR;
}

void closeUnusedChannel(std::shared_ptr<NetworkChannel> channel)
{
    if (!channel)
        return;
    // Detached first, so that the close that follows is not reported to a former listener.
    channel->setListener(nullptr);
    channel->disconnect();
    // The caller's share ends here; the close runs on with a share of its own.
    channel.reset();
}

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
        // The channel is shared, so dropping this share need not destroy it; a later callback
        // would reach a freed peer.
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

void Peer::cancel()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // PeerManager::cancelPeer() relies on this flag to have the peer removed. With channel_ moved
    // out below, a second cancel() or a late connect() has no channel to act on.
    finished_ = true;
    closeUnusedChannel(std::move(channel_));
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
    // The channel that reports is the peer's: it is held until the hand-over.
    const std::string reason = channel_ ? channel_->endReason() : std::string();
    LOG_EVENT() << "Relay connection " << connection_id_ << " to "
                << (channel_ ? channel_->relayText() : std::string()) << " failed: " << reason;
    // The channel's codes are the protocol's network errors, number for number.
    notifyState(proto::CONNECTION_STATE_DISCONNECTED, static_cast<proto::NetError>(error_code),
                reason);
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
        // Without a listener, the disconnect below cannot add a second DISCONNECTED report. The
        // channel stays held because relayText() is still needed for the reason and the log.
        channel_->setListener(nullptr);
        channel_->disconnect();
        const std::string reason =
            "protocol mismatch: " + channel_->relayText() + " answered no registration response";
        LOG_EVENT() << "Relay connection " << connection_id_ << " to " << channel_->relayText()
                    << " failed: " << reason;
        notifyState(proto::CONNECTION_STATE_DISCONNECTED, proto::NET_ERROR_INVALID_PROTOCOL,
                    reason);
        return;
    }

    finished_ = true;
    // From here the channel has no listener until its next holder sets one.
    channel_->setListener(nullptr);

    const ResponseReport report = reportForResponse(response);
    if (report.state == proto::CONNECTION_STATE_RESPONSE_OK)
    {
        LOG_EVENT() << "Relay connection " << connection_id_ << " to " << channel_->relayText()
                    << " made";
        // The delegate must survive this report, since the hand-over below calls it again.
        notifyState(report.state, report.error);
    }
    else
    {
        const std::string reason = refusalReason(response, connection_id_);
        LOG_EVENT() << "Relay connection " << connection_id_ << " to " << channel_->relayText()
                    << " failed: " << reason;
        notifyState(report.state, report.error, reason);
    }

    // Emptying channel_ keeps ~Peer() from calling setListener(nullptr) on a channel whose new
    // holder has set a listener of its own.
    std::shared_ptr<NetworkChannel> channel = std::move(channel_);
    // A copy: the delegate may drop the channel, and the channel's offer with it, during the call.
    const proto::ConnectionOffer offer = channel->offer();
    delegate_->onServerResponse(std::move(channel), offer, response);
}

void Peer::notifyState(proto::ConnectionState state, proto::NetError error,
                       const std::string& reason)
{
    proto::ServerConnectionState report;
    report.set_id(connection_id_);
    report.set_state(state);
    report.set_error(error);
    report.set_reason(reason);
    delegate_->onConnectionState(report);
}

} // namespace base
