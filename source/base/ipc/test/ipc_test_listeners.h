#ifndef BASE_IPC_TEST_IPC_TEST_LISTENERS_H
#define BASE_IPC_TEST_IPC_TEST_LISTENERS_H

#include <functional>
#include <memory>
#include <vector>

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"

namespace base::test {

// Keeps every message and counts disconnects.
class RecordingIpcListener : public IpcChannel::Listener
{
public:
    void onIpcDisconnected() override { ++disconnects; }

    void onIpcMessageReceived(const ByteArray& buffer) override
    {
        if (on_message)
            on_message(buffer);
        else
            messages.push_back(buffer);
        // Counted after the callback returns: during the first message, on_message still sees 0.
        ++received;
    }

    std::vector<ByteArray> messages;
    // When set, it takes messages instead of the vector, which then stops growing while received
    // still counts.
    std::function<void(const ByteArray&)> on_message;
    size_t received = 0;
    int disconnects = 0;
};

// Keeps the channels a server hands over.
class CollectingDelegate : public IpcServer::Delegate
{
public:
    void onNewConnection(std::unique_ptr<IpcChannel> channel) override
    {
        channels.push_back(std::move(channel));
    }
    void onErrorOccurred() override { ++errors; }

    // Owns the channels, which live until removed or the delegate dies.
    std::vector<std::unique_ptr<IpcChannel>> channels;
    int errors = 0;
};

} // namespace base::test

#endif // BASE_IPC_TEST_IPC_TEST_LISTENERS_H
