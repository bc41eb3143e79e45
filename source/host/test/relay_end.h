#ifndef HOST_TEST_RELAY_END_H
#define HOST_TEST_RELAY_END_H

#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {
class TaskRunner;
} // namespace base

namespace host::test {

// One end of a relay connection made through the project's own peer manager, for tests: the
// host's end, whose channel a client session takes over, or a remote viewer played by the test,
// which records what the host sends and sends what a viewer would.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class RelayEnd final : public base::PeerManager::Delegate, public base::NetworkChannel::Listener
{
public:
    static constexpr std::chrono::milliseconds kTimeout{10000};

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

    // Messages received so far, each parsed into a new T.
    template <class T>
    std::vector<T> received() const
    {
        std::vector<T> result;
        for (const base::ByteArray& bytes : messages_)
        {
            T message;
            message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
            result.push_back(std::move(message));
        }
        return result;
    }
    // The message at |index| (below receivedCount()), parsed into a new T: for waits that look
    // at each message once however many have come.
    template <class T>
    T receivedAt(size_t index) const
    {
        T message;
        const base::ByteArray& bytes = messages_.at(index);
        message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        return message;
    }
    size_t receivedCount() const { return messages_.size(); }
    void clearReceived() { messages_.clear(); }

    // Runs the loop until |count| messages have come in all.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = kTimeout);
    bool waitForDisconnect(std::chrono::milliseconds timeout = kTimeout);
    bool isDisconnected() const { return disconnected_; }

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState&) final {}
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // base::NetworkChannel::Listener.
    void onConnected() final {}
    void onConnecting() final {}
    void onDisconnected(base::NetworkChannel::ErrorCode) final { disconnected_ = true; }
    void onMessageReceived(const base::ByteArray& buffer) final;

    // Set: messages go here instead of being kept.
    std::function<void(const base::ByteArray&)> on_message;

private:
    std::unique_ptr<base::PeerManager> peer_manager_;
    std::shared_ptr<base::NetworkChannel> channel_;
    bool answered_ = false;
    bool disconnected_ = false;
    std::vector<base::ByteArray> messages_;
};

} // namespace host::test

#endif // HOST_TEST_RELAY_END_H
