#ifndef HOST_TEST_RELAY_END_H
#define HOST_TEST_RELAY_END_H

#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"
#include "host/shared/test/message_recorder.h"

#include <chrono>
#include <functional>
#include <memory>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {
class TaskRunner;
} // namespace base

namespace host::test {

// One end of a relay connection made through the project's own peer manager, for tests: the
// host's end, whose channel a client session takes over, or a remote viewer played by the test,
// which records what the host sends (MessageRecorder) and sends what a viewer would.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class RelayEnd final : public base::PeerManager::Delegate,
                       public base::NetworkChannel::Listener,
                       public MessageRecorder
{
public:
    explicit RelayEnd(std::shared_ptr<base::TaskRunner> task_runner);
    ~RelayEnd() final;

    // Registers with |offer| and waits for the relay's answer: true for OK.
    bool connect(const proto::ConnectionOffer& offer, std::chrono::milliseconds timeout = kTimeout);

    // The connected channel, for a session to take over; once.
    std::shared_ptr<base::NetworkChannel> takeChannel();

    // Reads and records what comes from the other end from now on.
    void listen();
    void send(const google::protobuf::MessageLite& message);
    // Closes the connection, as a viewer that leaves does.
    void disconnect();

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState&) final {}
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // base::NetworkChannel::Listener.
    void onConnected() final {}
    void onConnecting() final {}
    void onDisconnected(base::NetworkChannel::ErrorCode) final { recordDisconnect(); }
    void onMessageReceived(const base::ByteArray& buffer) final;

    // Set: messages go here instead of being kept.
    std::function<void(const base::ByteArray&)> on_message;

private:
    std::unique_ptr<base::PeerManager> peer_manager_;
    std::shared_ptr<base::NetworkChannel> channel_;
    bool answered_ = false;
};

} // namespace host::test

#endif // HOST_TEST_RELAY_END_H
