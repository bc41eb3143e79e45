#ifndef BASE_NET_NETWORK_CHANNEL_PROXY_H
#define BASE_NET_NETWORK_CHANNEL_PROXY_H

#include "base/memory/byte_array.h"
#include "base/net/network_write_task.h"
#include "base/threading/channel_proxy_delegate.h"
#include "base/threading/incoming_queue.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace base {

class TaskRunner;

// Lets any thread send over a network channel: sends are queued under a lock and handed to the
// channel's thread by one posted task per burst. Always held by shared pointers; it may outlive
// its channel, after which sends are queued and freed with the proxy.
class NetworkChannelProxy : public std::enable_shared_from_this<NetworkChannelProxy>
{
public:
    // |max_queued_bytes| bounds the bytes waiting in the proxy's queue.
    NetworkChannelProxy(std::shared_ptr<TaskRunner> task_runner, ChannelProxyDelegate* channel,
                        size_t max_queued_bytes);
    ~NetworkChannelProxy();

    // Any thread. Messages from one thread keep their order; they are not ordered against
    // messages given to the channel's own send(). A message that would take the proxy's queue
    // past NetworkChannel::kMaxQueuedBytes is dropped and ends the channel, as the channel's own
    // send() does.
    void send(ByteArray&& buffer);

private:
    friend class NetworkChannel;

    // On the channel's thread.
    void scheduleWrite();
    // On the channel's thread: when |work_queue| is empty and sends are pending, swaps the two
    // queues and answers true, with the bytes that came in |moved_bytes|.
    bool reloadWriteQueue(NetworkWriteQueue* work_queue, size_t* moved_bytes);
    // Any thread: bytes sent through the proxy and not yet handed to the channel.
    size_t pendingBytes() { return incoming_queue_.weight(); }
    // Called by the channel's destructor.
    void willDestroyCurrentChannel() { channel_ = nullptr; }

    std::shared_ptr<TaskRunner> task_runner_;
    ChannelProxyDelegate* channel_;
    const size_t max_queued_bytes_;
    IncomingQueue<NetworkWriteTask> incoming_queue_;
    std::atomic<bool> incoming_queue_full_{false};

    NetworkChannelProxy(const NetworkChannelProxy&) = delete;
    NetworkChannelProxy& operator=(const NetworkChannelProxy&) = delete;
};

} // namespace base

#endif // BASE_NET_NETWORK_CHANNEL_PROXY_H
