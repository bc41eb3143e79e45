#include "base/net/network_channel.h"

#include "base/log_event.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/network_channel_proxy.h"
#include "base/steady_time.h"
#include "base/task_runner.h"

#include <atomic>
#include <cstdio>

namespace base {

namespace {

// The whole connection sequence (connect, proxy, TLS, WebSocket, registration, first answer).
constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};

// A watching viewer, and a host whose screen does not change, write nothing for as long as the
// session lasts; proxies and relays drop a connection that has been quiet in one direction for a
// while (nginx after 60 s without a byte from the relay, the test relay after 300 s without a
// byte from the end). A ping after 25 s in which an end has sent nothing, or heard nothing, keeps
// both directions alive: the relay answers it, which is the byte the proxy waits for.
constexpr std::chrono::milliseconds kDefaultPingInterval{25000};
// A relay answers pings at once, so two pings without an answer and some more time mean the
// relay, or the path to it, is gone (a frozen relay keeps its TCP connections open).
constexpr std::chrono::milliseconds kDefaultReceiveTimeout{60000};

// The channel's codes are reported to the desktop application as the protocol's network errors,
// number for number.
#define BASE_NET_ERROR_AGREES(name) \
    static_assert(NetworkChannel::name == static_cast<int32_t>(proto::NET_ERROR_##name))
BASE_NET_ERROR_AGREES(UNKNOWN);
BASE_NET_ERROR_AGREES(SUCCESS);
BASE_NET_ERROR_AGREES(INVALID_PROTOCOL);
BASE_NET_ERROR_AGREES(ACCESS_DENIED);
BASE_NET_ERROR_AGREES(NETWORK_ERROR);
BASE_NET_ERROR_AGREES(CONNECTION_REFUSED);
BASE_NET_ERROR_AGREES(REMOTE_HOST_CLOSED);
BASE_NET_ERROR_AGREES(SPECIFIED_HOST_NOT_FOUND);
BASE_NET_ERROR_AGREES(SOCKET_TIMEOUT);
BASE_NET_ERROR_AGREES(ADDRESS_IN_USE);
BASE_NET_ERROR_AGREES(ADDRESS_NOT_AVAILABLE);
#undef BASE_NET_ERROR_AGREES
static_assert(int{NetworkChannel::ADDRESS_NOT_AVAILABLE} == int{proto::NetError_MAX});

// The connection states are reported as the protocol's connection states of the same number.
static_assert(int{NetworkChannel::STATE_DISCONNECTED} == int{proto::CONNECTION_STATE_DISCONNECTED});
static_assert(int{NetworkChannel::STATE_CONNECTING} == int{proto::CONNECTION_STATE_CONNECTING});
static_assert(int{NetworkChannel::STATE_CONNECTED} == int{proto::CONNECTION_STATE_CONNECTED});

std::atomic<int64_t> g_connect_timeout_ms{kDefaultConnectTimeout.count()};
std::atomic<int64_t> g_ping_interval_ms{kDefaultPingInterval.count()};
std::atomic<int64_t> g_receive_timeout_ms{kDefaultReceiveTimeout.count()};

const char* errorName(NetworkChannel::ErrorCode error_code)
{
    switch (error_code)
    {
        case NetworkChannel::SUCCESS:
            return "SUCCESS";
        case NetworkChannel::INVALID_PROTOCOL:
            return "INVALID_PROTOCOL";
        case NetworkChannel::ACCESS_DENIED:
            return "ACCESS_DENIED";
        case NetworkChannel::NETWORK_ERROR:
            return "NETWORK_ERROR";
        case NetworkChannel::CONNECTION_REFUSED:
            return "CONNECTION_REFUSED";
        case NetworkChannel::REMOTE_HOST_CLOSED:
            return "REMOTE_HOST_CLOSED";
        case NetworkChannel::SPECIFIED_HOST_NOT_FOUND:
            return "SPECIFIED_HOST_NOT_FOUND";
        case NetworkChannel::SOCKET_TIMEOUT:
            return "SOCKET_TIMEOUT";
        case NetworkChannel::ADDRESS_IN_USE:
            return "ADDRESS_IN_USE";
        case NetworkChannel::ADDRESS_NOT_AVAILABLE:
            return "ADDRESS_NOT_AVAILABLE";
        default:
            return "UNKNOWN";
    }
}

} // namespace

NetworkChannel::NetworkChannel(const proto::ConnectionOffer& offer) : offer_(offer)
{
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop);
    proxy_ = std::make_shared<NetworkChannelProxy>(loop->taskRunner(), this, kMaxQueuedBytes);
    LOG(INFO) << "Ctor";
}

NetworkChannel::~NetworkChannel()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    proxy_->willDestroyCurrentChannel();
    proxy_.reset();
}

void NetworkChannel::connect(Listener* listener)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ != STATE_DISCONNECTED)
        return;

    listener_ = listener;
    state_ = STATE_CONNECTING;
    if (listener_)
        listener_->onConnecting();
    doConnect();
}

void NetworkChannel::setListener(Listener* listener)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    listener_ = listener;
}

void NetworkChannel::resume()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ != STATE_CONNECTED || read_state_ == ReadState::READING)
        return;
    doStart();
}

void NetworkChannel::disconnect()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ == STATE_DISCONNECTED)
        return;

    LOG(INFO) << "Disconnect called";
    // The close starts first: its coroutine holds a share of the channel, so the listener may
    // drop the last share of its own from inside onDisconnected.
    doDisconnect();
    finish(SUCCESS, "closed by this side");
}

void NetworkChannel::send(ByteArray&& buffer)
{
    send(std::move(buffer), kNoSendTime);
}

void NetworkChannel::send(ByteArray&& buffer, size_t send_time_at)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (write_queue_full_)
        return;
    if (buffer.size() > kMaxQueuedBytes - write_queue_bytes_)
    {
        onWriteQueueFull();
        return;
    }

    write_queue_bytes_ += buffer.size();
    write_queue_.push(WriteTask{1, std::move(buffer), send_time_at});
    if (write_state_ == WriteState::WAITING)
        wakeWriter();
}

size_t NetworkChannel::queuedBytes() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return write_queue_bytes_ + proxy_->pendingBytes();
}

void NetworkChannel::notifyWhenQueuedBelow(size_t low_mark, std::function<void()> callback)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    drain_low_mark_ = low_mark;
    drain_callback_ = std::move(callback);
    if (drain_callback_ && !drain_check_posted_ && queuedBytes() <= drain_low_mark_)
    {
        // Never from inside the caller's own call, which may belong to the code called back.
        drain_check_posted_ = true;
        postToSelf([this]() { checkQueuedBelow(); });
    }
}

void NetworkChannel::checkQueuedBelow()
{
    drain_check_posted_ = false;
    if (!drain_callback_ || queuedBytes() > drain_low_mark_)
        return;
    std::function<void()> callback = std::move(drain_callback_);
    drain_callback_ = nullptr;
    callback();
}

bool NetworkChannel::reloadWriteQueue()
{
    size_t moved_bytes = 0;
    if (!proxy_->reloadWriteQueue(&write_queue_, &moved_bytes))
        return false;
    // Only an empty queue takes the proxy's messages.
    write_queue_bytes_ = moved_bytes;
    return true;
}

void NetworkChannel::popWrittenMessage()
{
    write_queue_bytes_ -= write_queue_.front().data.size();
    write_queue_.pop();

    if (drain_callback_ && !drain_check_posted_ && queuedBytes() <= drain_low_mark_)
    {
        // The writer must not run its owner's code from inside its coroutine.
        drain_check_posted_ = true;
        postToSelf([this]() { checkQueuedBelow(); });
    }
}

// static
void NetworkChannel::stampSendTime(WriteTask* task)
{
    constexpr size_t kTimeBytes = sizeof(int64_t);
    if (task->send_time_at == kNoSendTime || task->data.size() < kTimeBytes ||
        task->send_time_at > task->data.size() - kTimeBytes)
        return;
    const auto time = static_cast<uint64_t>(steadyMicroseconds());
    for (size_t i = 0; i < kTimeBytes; ++i)
        task->data[task->send_time_at + i] = static_cast<uint8_t>(time >> (8 * i));
}

void NetworkChannel::onWriteQueueFull()
{
    if (write_queue_full_)
        return;
    write_queue_full_ = true;

    LOG(WARNING) << "The peer of connection "
                 << connectionIdToString(offer_.request().connection_id())
                 << " does not read: " << queuedBytes() << " bytes are queued for it (limit "
                 << kMaxQueuedBytes << "); disconnecting";

    // Ended from the loop, not from inside the sender's call, which may belong to the listener.
    postToSelf([this]() {
        if (state_ == STATE_DISCONNECTED)
            return;
        // The close goes first, as in disconnect(): its coroutine holds a share of the channel.
        // A writer stuck on the full connection has its socket closed under it.
        doDisconnect();
        finish(SOCKET_TIMEOUT);
    });
}

void NetworkChannel::onSendsPending()
{
    if (reloadWriteQueue() && write_state_ == WriteState::WAITING)
        wakeWriter();
}

void NetworkChannel::postToSelf(std::function<void()> task)
{
    // The proxy outlives the channel, and the destructor clears the proxy's back pointer on this
    // thread: a task that finds it set finds the channel alive.
    proxy_->task_runner_->postTask([proxy = proxy_, task = std::move(task)]() {
        if (proxy->channel_)
            task();
    });
}

NetworkChannel::State NetworkChannel::state() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return state_;
}

// static
std::string NetworkChannel::errorToString(ErrorCode error_code)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%s (%d)", errorName(error_code),
                  static_cast<int>(error_code));
    return text;
}

// static
std::chrono::milliseconds NetworkChannel::connectTimeout()
{
    return std::chrono::milliseconds(g_connect_timeout_ms.load(std::memory_order_relaxed));
}

// static
void NetworkChannel::setConnectTimeoutForTesting(std::chrono::milliseconds timeout)
{
    g_connect_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

// static
std::chrono::milliseconds NetworkChannel::pingInterval()
{
    return std::chrono::milliseconds(g_ping_interval_ms.load(std::memory_order_relaxed));
}

// static
std::chrono::milliseconds NetworkChannel::receiveTimeout()
{
    return std::chrono::milliseconds(g_receive_timeout_ms.load(std::memory_order_relaxed));
}

// static
void NetworkChannel::setKeepAliveForTesting(std::chrono::milliseconds ping_interval,
                                            std::chrono::milliseconds receive_timeout)
{
    g_ping_interval_ms.store(ping_interval.count(), std::memory_order_relaxed);
    g_receive_timeout_ms.store(receive_timeout.count(), std::memory_order_relaxed);
}

std::string NetworkChannel::relayText() const
{
    return offer_.server_address() + ":" + std::to_string(offer_.server_port());
}

void NetworkChannel::onErrorOccurred(const Location& location, ErrorCode error_code,
                                     std::string reason)
{
    LOG(WARNING) << "Connection finished with error " << errorToString(error_code)
                 << " from: " << location.toString();
    finish(error_code, std::move(reason));
}

bool NetworkChannel::finish(ErrorCode error_code, std::string reason)
{
    if (state_ == STATE_DISCONNECTED)
        return false;

    end_reason_ = reason.empty() ? errorToString(error_code) : std::move(reason);
    state_ = STATE_DISCONNECTED;
    if (Listener* listener = listener_)
    {
        listener_ = nullptr;
        listener->onDisconnected(error_code);
    }
    return true;
}

void logRelayConnectionEnd(const NetworkChannel& channel, const std::string& connection_id)
{
    LOG_EVENT() << "Relay connection " << connection_id << " to " << channel.relayText()
                << " ended: " << channel.endReason();
}

void NetworkChannel::setConnected()
{
    state_ = STATE_CONNECTED;
    if (listener_)
        listener_->onConnected();
}

} // namespace base
