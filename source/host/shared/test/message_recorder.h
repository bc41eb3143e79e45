#ifndef HOST_TEST_MESSAGE_RECORDER_H
#define HOST_TEST_MESSAGE_RECORDER_H

#include "base/memory/byte_array.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace host::test {

// What one end of a pipe or relay connection, played by a test, received from the other end:
// every message as it came, parsed when the test asks, and whether the other end has gone. The
// subclass records from its listener callbacks.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class MessageRecorder
{
public:
    static constexpr std::chrono::milliseconds kTimeout{10000};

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
    // Runs the loop until the other end has closed the connection.
    bool waitForDisconnect(std::chrono::milliseconds timeout = kTimeout);
    bool isDisconnected() const { return disconnected_; }

protected:
    MessageRecorder() = default;
    ~MessageRecorder() = default;

    void record(const base::ByteArray& bytes) { messages_.push_back(bytes); }
    void recordDisconnect() { disconnected_ = true; }

private:
    std::vector<base::ByteArray> messages_;
    bool disconnected_ = false;
};

} // namespace host::test

#endif // HOST_TEST_MESSAGE_RECORDER_H
