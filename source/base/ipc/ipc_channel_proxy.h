#ifndef BASE_IPC_IPC_CHANNEL_PROXY_H
#define BASE_IPC_IPC_CHANNEL_PROXY_H

#include <memory>
#include <mutex>
#include <queue>

#include "base/memory/byte_array.h"

namespace base {

class IpcChannel;
class TaskRunner;

// Lets any thread send through an IpcChannel. Messages are collected under a lock and handed to
// the channel's writer by one task posted to the channel's thread per burst of sends. Always held
// by shared ownership; it outlives its channel safely: after the channel is gone, sends are kept
// (never reported as failed) until the last share is released. Beyond IpcChannel::kMaxQueuedBytes
// waiting, sends are dropped and the channel ends, as for its own queue.
class IpcChannelProxy : public std::enable_shared_from_this<IpcChannelProxy>
{
public:
    // Any thread, also the channel's own.
    void send(ByteArray&& buffer);

    ~IpcChannelProxy();

private:
    friend class IpcChannel;
    using WriteQueue = std::queue<ByteArray>;

    IpcChannelProxy(std::shared_ptr<TaskRunner> task_runner, IpcChannel* channel);

    // On the channel's thread.
    void scheduleWrite();

    // On the channel's thread. Moves the pending messages into |work_queue| when it is empty;
    // answers whether anything was moved, and how many bytes in |moved_bytes|.
    bool reloadWriteQueue(WriteQueue* work_queue, size_t* moved_bytes);

    // Called by the channel's destructor.
    void willDestroyCurrentChannel() { channel_ = nullptr; }

    std::shared_ptr<TaskRunner> task_runner_;
    IpcChannel* channel_;

    WriteQueue incoming_queue_;
    size_t incoming_bytes_ = 0;
    // Set once a send found the queue full; the channel then ends.
    bool incoming_queue_full_ = false;
    std::mutex incoming_queue_lock_;

    IpcChannelProxy(const IpcChannelProxy&) = delete;
    IpcChannelProxy& operator=(const IpcChannelProxy&) = delete;
};

} // namespace base

#endif // BASE_IPC_IPC_CHANNEL_PROXY_H
