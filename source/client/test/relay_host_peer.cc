/*
 * Takes the host's end of a viewer's relay connection. connectAsHost() gives the offer to a
 * PeerManager and runs the message loop until a callback has set either channel_ or refused_, or
 * time runs out. From then on the channel carries the bytes, and disconnected_ records its end.
 */
#include "client/test/relay_host_peer.h"

#include "base/test/test_loop.h"

namespace client::test {

namespace {

// How long the relay may take to pair the host's end with the viewer's.
constexpr std::chrono::seconds kAcceptTimeout{60};

} // namespace

RelayHostPeer::RelayHostPeer(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner))
{}

RelayHostPeer::~RelayHostPeer()
{
    // The listener is removed first, so that disconnecting cannot call back into an object being
    // destroyed.
    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_->disconnect();
    }
}

bool RelayHostPeer::connectAsHost(proto::ConnectionOffer offer)
{
    offer.mutable_request()->set_peer_role(proto::Request::HOST);

    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);
    peer_manager_->addPeer(offer);
    base::test::runLoopUntil([this]() { return channel_ != nullptr || refused_; }, kAcceptTimeout);
    return channel_ != nullptr;
}

void RelayHostPeer::sendToViewer(base::ByteArray bytes)
{
    // Without a channel the bytes are dropped silently.
    if (channel_)
        channel_->send(std::move(bytes));
}

void RelayHostPeer::closeChannel()
{
    if (!channel_)
        return;
    channel_->setListener(nullptr);
    channel_->disconnect();
    channel_.reset();
    // Set by hand, since onDisconnected() no longer comes once the listener is removed.
    disconnected_ = true;
}

void RelayHostPeer::onConnectionState(const proto::ServerConnectionState& state)
{
    if (state.state() == proto::CONNECTION_STATE_RESPONSE_ERR ||
        state.state() == proto::CONNECTION_STATE_DISCONNECTED)
    {
        refused_ = true;
    }
}

void RelayHostPeer::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                     const proto::ConnectionOffer& /* offer */,
                                     const proto::Response& response)
{
    if (response.status() != proto::Response::OK)
    {
        refused_ = true;
        channel->disconnect();
        return;
    }
    channel_ = std::move(channel);
    // The listener is in place before resume(), so no incoming message finds the channel without
    // one.
    channel_->setListener(this);
    channel_->resume();
}

void RelayHostPeer::onDisconnected(base::NetworkChannel::ErrorCode /* error_code */)
{
    disconnected_ = true;
}

} // namespace client::test
