#ifndef HOST_TEST_AGENT_PEER_H
#define HOST_TEST_AGENT_PEER_H

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/shared_memory.h"
#include "host/shared/test/message_recorder.h"

#include <cstddef>
#include <map>
#include <memory>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace host::test {

// The agent's end of an agent pipe, played by the test itself over a real pipe, for tests that
// need to send what a real agent never would. The test builds the session under test on the
// service's end (serviceChannel) and speaks through this object; blocks it makes are real
// shared memory that the service maps. What the service sends is recorded (MessageRecorder).
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class AgentPeer final : public base::IpcServer::Delegate,
                        public base::IpcChannel::Listener,
                        public MessageRecorder
{
public:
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

private:
    // base::IpcServer::Delegate implementation.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final {}

    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final { recordDisconnect(); }
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    std::unique_ptr<base::IpcServer> server_;
    std::unique_ptr<base::IpcChannel> service_channel_;
    std::unique_ptr<base::IpcChannel> agent_channel_;
    std::map<int, std::unique_ptr<base::SharedMemory>> blocks_;
};

} // namespace host::test

#endif // HOST_TEST_AGENT_PEER_H
