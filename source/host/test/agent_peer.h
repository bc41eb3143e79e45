#ifndef HOST_TEST_AGENT_PEER_H
#define HOST_TEST_AGENT_PEER_H

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/shared_memory.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace host::test {

// The agent's end of an agent pipe, played by the test itself over a real pipe, for tests that
// need to send what a real agent never would. The test builds the session under test on the
// service's end (serviceChannel) and speaks through this object; blocks it makes are real
// shared memory that the service maps.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class AgentPeer final : public base::IpcServer::Delegate, public base::IpcChannel::Listener
{
public:
    static constexpr std::chrono::milliseconds kTimeout{10000};

    AgentPeer();
    ~AgentPeer() final;

    // Serves a fresh pipe and connects to it as the agent. False when that failed.
    bool connect();

    // The service's end, connected and not yet reading; once.
    std::unique_ptr<base::IpcChannel> takeServiceChannel();

    void send(const google::protobuf::MessageLite& message);
    void sendBytes(base::ByteArray bytes);

    // Closes the agent's end, as an agent that ends does.
    void disconnect();

    // Makes a block of |size| bytes as the agent's frame factory would, without announcing it.
    // Answers its id, or -1.
    int createBlock(size_t size);
    // The writable view of block |id|.
    base::SharedMemory* block(int id);
    void destroyBlock(int id);

    // Messages the service sent so far, each parsed into a new T.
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
    size_t receivedCount() const { return messages_.size(); }
    void clearReceived() { messages_.clear(); }

    // Runs the loop until the service has sent |count| messages in all.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = kTimeout);
    // Runs the loop until the service's end has closed the pipe.
    bool waitForDisconnect(std::chrono::milliseconds timeout = kTimeout);
    bool isDisconnected() const { return disconnected_; }

private:
    // base::IpcServer::Delegate implementation.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final {}

    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final { disconnected_ = true; }
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    std::unique_ptr<base::IpcServer> server_;
    std::unique_ptr<base::IpcChannel> service_channel_;
    std::unique_ptr<base::IpcChannel> agent_channel_;
    std::map<int, std::unique_ptr<base::SharedMemory>> blocks_;
    std::vector<base::ByteArray> messages_;
    bool disconnected_ = false;
};

} // namespace host::test

#endif // HOST_TEST_AGENT_PEER_H
