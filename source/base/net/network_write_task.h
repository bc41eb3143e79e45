#ifndef BASE_NET_NETWORK_WRITE_TASK_H
#define BASE_NET_NETWORK_WRITE_TASK_H

#include "base/memory/byte_array.h"
#include "base/threading/incoming_queue.h"

#include <cstddef>
#include <cstdint>

namespace base {

// One entry of a network channel's write queue (NetworkChannel::WriteTask); the channel and its
// proxy hand whole queues of them to each other. The system writes every entry as one binary
// message.
struct NetworkWriteTask
{
    // No send time to write into the message.
    static constexpr size_t kNoSendTime = static_cast<size_t>(-1);

    int32_t type = 1;
    ByteArray data;
    // Where in |data| the writer puts the time its write begins, or kNoSendTime.
    size_t send_time_at = kNoSendTime;
};

using NetworkWriteQueue = IncomingQueue<NetworkWriteTask>::Queue;

} // namespace base

#endif // BASE_NET_NETWORK_WRITE_TASK_H
