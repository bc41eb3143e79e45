/*
 * Turns channel callbacks into data a test can inspect later: text in events in call order,
 * received buffers in messages, and the count and last code of disconnects. The two optional hooks
 * run last in their callbacks, so a hook already finds the call it is told about recorded.
 */
#ifndef BASE_NET_TEST_RECORDING_LISTENER_H
#define BASE_NET_TEST_RECORDING_LISTENER_H

#include "base/net/network_channel.h"

#include <functional>
#include <string>
#include <vector>

namespace base::test {

// A channel listener that writes down every call, for tests.
class RecordingListener : public NetworkChannel::Listener
{
public:
    void onConnected() override { events.push_back("connected"); }
    void onConnecting() override { events.push_back("connecting"); }
    void onDisconnected(NetworkChannel::ErrorCode error_code) override
    {
        events.push_back("disconnected " + NetworkChannel::errorToString(error_code));
        ++disconnect_count;
        last_error = error_code;
        if (on_disconnected)
            on_disconnected(error_code);
    }
    void onMessageReceived(const ByteArray& buffer) override
    {
        messages.push_back(buffer);
        if (on_message)
            on_message(buffer);
    }

    std::vector<std::string> events;
    std::vector<ByteArray> messages;
    int disconnect_count = 0;
    // Stays UNKNOWN until the first disconnect, so read it together with disconnect_count.
    NetworkChannel::ErrorCode last_error = NetworkChannel::UNKNOWN;
    std::function<void(const ByteArray&)> on_message;
    std::function<void(NetworkChannel::ErrorCode)> on_disconnected;
};

} // namespace base::test

#endif // BASE_NET_TEST_RECORDING_LISTENER_H
