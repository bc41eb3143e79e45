/*
 * Runs the loop until the recorded state meets the condition; the count is of messages held now,
 * so clearReceived() starts it from zero.
 */
#include "host/shared/test/message_recorder.h"

#include "base/test/test_loop.h"

namespace host::test {

bool MessageRecorder::waitForMessages(size_t count, std::chrono::milliseconds timeout)
{
    return base::test::runLoopUntil([this, count]() { return messages_.size() >= count; }, timeout);
}

bool MessageRecorder::waitForDisconnect(std::chrono::milliseconds timeout)
{
    return base::test::runLoopUntil([this]() { return disconnected_; }, timeout);
}

} // namespace host::test
