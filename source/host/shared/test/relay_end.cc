/*
 * Plays one end of a relay connection. connect() hands an offer to the peer manager and runs the
 * loop until onServerResponse() brings the answer. The channel is then either taken by the test or
 * read here after listen(), with messages going to on_message if it is set and to the recorder
 * otherwise.
 */
#include "host/shared/test/relay_end.h"

#include "base/test/test_loop.h"
#include "host/shared/message_serialization.h"

namespace host::test {

RelayEnd::RelayEnd(std::shared_ptr<base::TaskRunner> task_runner)
    : peer_manager_(std::make_unique<base::PeerManager>(std::move(task_runner), this))
{}

RelayEnd::~RelayEnd()
{
    // The peer manager goes first because it reports to this object; the listener is then removed
    // before the channel is closed.
    peer_manager_.reset();
    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_->disconnect();
    }
}

bool RelayEnd::connect(const proto::ConnectionOffer& offer, std::chrono::milliseconds timeout)
{
    answered_ = false;
    peer_manager_->addPeer(offer);
    // A refusal ends the wait too, so the channel is tested as well.
    return base::test::runLoopUntil([this]() { return answered_; }, timeout) && channel_;
}

std::shared_ptr<base::NetworkChannel> RelayEnd::takeChannel()
{
    return std::move(channel_);
}

void RelayEnd::listen()
{
    channel_->setListener(this);
    channel_->resume();
}

void RelayEnd::send(const google::protobuf::MessageLite& message)
{
    channel_->send(serializeMessage(message));
}

void RelayEnd::disconnect()
{
    if (channel_)
        channel_->disconnect();
}

void RelayEnd::onMessageReceived(const base::ByteArray& buffer)
{
    if (on_message)
        on_message(buffer);
    else
        record(buffer);
}

void RelayEnd::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                const proto::ConnectionOffer&,
                                const proto::Response& response)
{
    answered_ = true;
    if (response.status() == proto::Response::OK)
        channel_ = std::move(channel);
    else if (channel)
        channel->disconnect();
}

} // namespace host::test
