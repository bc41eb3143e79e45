#ifndef BASE_IPC_IPC_CHANNEL_PROXY_H
#define BASE_IPC_IPC_CHANNEL_PROXY_H

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/memory/byte_array.h"
#include "base/threading/channel_proxy_delegate.h"
#include "base/threading/incoming_queue.h"

namespace base {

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
    using WriteQueue = IncomingQueue<ByteArray>::Queue;

    // |max_queued_bytes| bounds the bytes waiting in the proxy's queue.
    IpcChannelProxy(std::shared_ptr<TaskRunner> task_runner, ChannelProxyDelegate* channel,
                    size_t max_queued_bytes);

    // On the channel's thread.
    void scheduleWrite();

    // On the channel's thread. Moves the pending messages into |work_queue| when it is empty;
    // answers whether anything was moved, and how many bytes in |moved_bytes|.
    bool reloadWriteQueue(WriteQueue* work_queue, size_t* moved_bytes);

    // Called by the channel's destructor.
    void willDestroyCurrentChannel() { channel_ = nullptr; }

    std::shared_ptr<TaskRunner> task_runner_;
    ChannelProxyDelegate* channel_;

    const size_t max_queued_bytes_;
    IncomingQueue<ByteArray> incoming_queue_;
    // Set once a send found the queue full; the channel then ends.
    std::atomic<bool> incoming_queue_full_{false};

    IpcChannelProxy(const IpcChannelProxy&) = delete;
    IpcChannelProxy& operator=(const IpcChannelProxy&) = delete;
};

} // namespace base

#endif // BASE_IPC_IPC_CHANNEL_PROXY_H
