#ifndef BASE_NET_NETWORK_CHANNEL_H
#define BASE_NET_NETWORK_CHANNEL_H

#include "base/location.h"
#include "base/memory/byte_array.h"
#include "base/net/network_write_task.h"
#include "base/threading/channel_proxy_delegate.h"
#include "base/threading/thread_checker.h"
#include "proto/relay.pb.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {

class NetworkChannelProxy;

// One connection to the relay server: made from a connection offer, it connects and registers,
// then carries whole protocol messages in both directions and reports to one listener. The two
// transports (plain and TLS WebSocket) derive from it; create() picks one for an offer.
//
// A channel belongs to the thread whose TYPE_ASIO message loop created it and is used and
// destroyed there; other threads send through channelProxy(). It is held by shared pointers, and
// every running I/O coroutine holds a share, so it outlives its coroutines.
class NetworkChannel : public ChannelProxyDelegate
{
public:
    enum ErrorCode : int32_t
    {
        UNKNOWN = 0,
        SUCCESS = 1,
        INVALID_PROTOCOL = 2,
        ACCESS_DENIED = 3,
        NETWORK_ERROR = 4,
        CONNECTION_REFUSED = 5,
        REMOTE_HOST_CLOSED = 6,
        SPECIFIED_HOST_NOT_FOUND = 7,
        SOCKET_TIMEOUT = 8,
        ADDRESS_IN_USE = 9,
        ADDRESS_NOT_AVAILABLE = 10
    };

    enum State : int32_t
    {
        STATE_DISCONNECTED = 0,
        STATE_CONNECTING = 1,
        STATE_CONNECTED = 2
    };

    // The transport's reading loop: not begun, then running for the rest of the channel's life.
    enum class ReadState : int32_t
    {
        NOT_STARTED = 0,
        READING = 2
    };

    // The transport's writing loop; it keeps its last value after the loop has ended.
    enum class WriteState : int32_t
    {
        NOT_STARTED = 0,
        WRITING = 1, // a message is being written
        WAITING = 2  // the queue is empty; wakeWriter() resumes it
    };

    // The end reason of a connection that the other side (or the relay on its behalf) closed
    // with a WebSocket close after the session began: an orderly end, not a loss.
    static constexpr char kClosedByPeer[] = "closed by the peer";

    // No send time to write into a message.
    static constexpr size_t kNoSendTime = NetworkWriteTask::kNoSendTime;

    // One entry of the write queue; the system writes every entry as one binary message.
    using WriteTask = NetworkWriteTask;
    using WriteQueue = NetworkWriteQueue;

    // Called on the channel's thread. The listener must detach itself (setListener(nullptr) or
    // disconnect()) before it is destroyed. onDisconnected runs after the listener has been
    // detached, so it reaches one attachment at most once; it is safe to drop the last share of
    // the channel from inside it.
    class Listener
    {
    public:
        // Connected, handshakes done, registration written; the relay's answer is still to come.
        virtual void onConnected() = 0;
        virtual void onConnecting() = 0;
        virtual void onDisconnected(ErrorCode error_code) = 0;
        // The array belongs to the channel and is overwritten by the next message.
        virtual void onMessageReceived(const ByteArray& buffer) = 0;

        virtual ~Listener() = default;
    };

    // A channel in state 0 for |offer|, on the calling thread's TYPE_ASIO loop: a proxy type of
    // HTTP tunnels through HTTP CONNECT, SOCKS through SOCKS5, and an absent proxy or one of type
    // DIRECT connects straight; TLS unless use_tls is present and false.
    static std::shared_ptr<NetworkChannel> create(const proto::ConnectionOffer& offer);

    virtual ~NetworkChannel();

    // Does nothing unless the state is 0. Otherwise attaches |listener|, enters state 1, tells it
    // onConnecting and starts the connection sequence (connect, handshakes, registration, first
    // answer), which must finish within connectTimeout().
    void connect(Listener* listener);

    // Replaces the listener; null detaches it. Calls nothing.
    void setListener(Listener* listener);

    // Starts reading and writing once connected; does nothing otherwise or when already started.
    void resume();

    // Ends the channel: starts the close, detaches the listener and tells it SUCCESS. Does
    // nothing in state 0.
    void disconnect();

    // Queues |buffer| to be written as one message. Never blocks; messages sent before resume()
    // wait until the writer starts, messages sent after the end are never written. A peer that
    // leaves more than kMaxQueuedBytes unwritten is dropped: the message is not queued and the
    // channel ends with SOCKET_TIMEOUT (reported from the loop, not from inside this call).
    void send(ByteArray&& buffer);
    // As send(), and as the message's write begins the eight bytes at |send_time_at| become the
    // time then (base::steadyMicroseconds(), little-endian: a protobuf fixed64 value), so that a
    // message may tell how long it waited in the queue. Nothing is written into a message too
    // short for them.
    void send(ByteArray&& buffer, size_t send_time_at);

    // Bytes that may wait to be written, in the channel's queue and as many in its proxy's: two
    // of the largest messages, far above what any session keeps queued on purpose (a desktop
    // session holds its frames back at 1 MiB, plus the one frame it was encoding). Only a peer
    // that has stopped reading gets here, and the memory it holds stays bounded.
    static constexpr size_t kMaxQueuedBytes = size_t{32} * 1024 * 1024;

    // Bytes of the messages queued and not yet written completely, those still in the proxy's
    // queue included.
    size_t queuedBytes() const;

    // Calls |callback| once, on the channel's thread from a task of its own, after queuedBytes()
    // has fallen to |low_mark| or below; at once (from a task) when it already has. Replaces the
    // earlier request; a null callback cancels it. The callback is never called after the
    // channel is gone, nor once the request was replaced or cancelled: the owner of the callback
    // cancels before it goes.
    void notifyWhenQueuedBelow(size_t low_mark, std::function<void()> callback);

    // Any thread.
    std::shared_ptr<NetworkChannelProxy> channelProxy() const { return proxy_; }

    State state() const;
    // Any thread: the offer never changes.
    const proto::ConnectionOffer& offer() const { return offer_; }

    // Bytes of the messages written and read on the connection so far, the registration and the
    // relay's answer included.
    uint64_t bytesSent() const
    {
        DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
        return bytes_sent_;
    }
    uint64_t bytesReceived() const
    {
        DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
        return bytes_received_;
    }

    // "NAME (number)"; any thread.
    static std::string errorToString(ErrorCode error_code);

    // The relay as the offer names it, "address:port"; any thread.
    std::string relayText() const;

    // Why the channel ended, in words a person can act on: "connection refused by host:port",
    // "name not resolved: host", "TLS verification failed: ...", "protocol mismatch: ...",
    // "relay lost: ...", "closed by this side". Set before the listener hears onDisconnected, so
    // the listener may read it there; empty while the channel has not ended.
    const std::string& endReason() const
    {
        DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
        return end_reason_;
    }

    // The limit for the connection sequence; 30 seconds unless a test changed it. Any thread.
    static std::chrono::milliseconds connectTimeout();
    static void setConnectTimeoutForTesting(std::chrono::milliseconds timeout);

    // The keep-alive of a connection that carries a session (from resume() on). A channel that has
    // written nothing, or received nothing, for pingInterval() sends a ping, and one that has
    // received nothing (no message, no part of one, no pong) for receiveTimeout() ends with
    // SOCKET_TIMEOUT. 25 and 60 seconds unless a test changed them. Any thread.
    static std::chrono::milliseconds pingInterval();
    static std::chrono::milliseconds receiveTimeout();
    static void setKeepAliveForTesting(std::chrono::milliseconds ping_interval,
                                       std::chrono::milliseconds receive_timeout);

protected:
    explicit NetworkChannel(const proto::ConnectionOffer& offer);

    virtual void doConnect() = 0;
    virtual void doDisconnect() = 0;
    virtual void doStart() = 0;
    virtual void wakeWriter() = 0;

    // Ends the channel with |error_code| unless it has ended already.
    void onErrorOccurred(const Location& location, ErrorCode error_code, std::string reason = {});

    // Sets state 0 and, when a listener is attached, detaches it and tells it |error_code|.
    // Answers false when the channel had ended already. |reason| becomes endReason(); when empty
    // it is made from the code.
    bool finish(ErrorCode error_code, std::string reason = {});

    void setConnected();
    Listener* listener() const { return listener_; }
    WriteQueue& writeQueue() { return write_queue_; }

    // The writer's side of the queue: moves the proxy's messages in when the queue is empty
    // (answers whether anything came), and removes the front message once it is written.
    bool reloadWriteQueue();
    void popWrittenMessage();
    // Writes the send time into |task| when it asks for one; the writer calls it right before
    // the write of the message begins.
    static void stampSendTime(WriteTask* task);

    void setReadState(ReadState state) { read_state_ = state; }
    void setWriteState(WriteState state) { write_state_ = state; }
    WriteState writeState() const { return write_state_; }

    void addBytesSent(size_t count) { bytes_sent_ += count; }
    void addBytesReceived(size_t count) { bytes_received_ += count; }

private:
    // ChannelProxyDelegate.
    void onSendsPending() final;
    // The peer leaves too much unread: ends the channel from the loop.
    void onWriteQueueFull() final;

    // Runs |task| from a task of its own on the channel's thread, unless the channel is gone by
    // then.
    void postToSelf(std::function<void()> task);
    void checkQueuedBelow();

    [[no_unique_address]] ThreadChecker thread_checker_;

    const proto::ConnectionOffer offer_;
    WriteQueue write_queue_;
    size_t write_queue_bytes_ = 0;
    bool write_queue_full_ = false;
    size_t drain_low_mark_ = 0;
    std::function<void()> drain_callback_;
    bool drain_check_posted_ = false;
    std::shared_ptr<NetworkChannelProxy> proxy_;
    Listener* listener_ = nullptr;
    State state_ = STATE_DISCONNECTED;
    ReadState read_state_ = ReadState::NOT_STARTED;
    WriteState write_state_ = WriteState::NOT_STARTED;
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_received_ = 0;
    std::string end_reason_;

    NetworkChannel(const NetworkChannel&) = delete;
    NetworkChannel& operator=(const NetworkChannel&) = delete;
};

// Writes the one line, at the default level too, that tells of the end of the accepted relay
// connection |connection_id| (its text form) on |channel|, which has ended: the relay and
// channel.endReason(). On the channel's thread.
void logRelayConnectionEnd(const NetworkChannel& channel, const std::string& connection_id);

} // namespace base

#endif // BASE_NET_NETWORK_CHANNEL_H
