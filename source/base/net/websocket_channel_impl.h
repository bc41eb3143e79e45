#ifndef BASE_NET_WEBSOCKET_CHANNEL_IMPL_H
#define BASE_NET_WEBSOCKET_CHANNEL_IMPL_H

// The member definitions of WebSocketChannel<T>. Only websocket_channel_plain.cc and
// websocket_channel_secure.cc include this, each instantiating one transport: an instantiation
// generates most of Beast, and the two compile best apart.

#include "base/net/websocket_channel.h"

#include "base/coroutine_error.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/net/direct_connection.h"
#include "base/net/http_proxy_connection.h"
#include "base/net/socks_error.h"
#include "base/net/socks_proxy_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace websocket_internal {

// The relay expects registrations here unless the offer names another path.
inline constexpr char kDefaultUrlPath[] = "/rm";

inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// The relay's answer to the registration is a short Response; a relay that sends more is not
// followed further.
inline constexpr size_t kMaxResponseSize = 8 * 1024;

// Our frames are masked (the client role) through a buffer of this size, and each fill of it is
// one write to the TLS layer: with Beast's default of 4 KiB a 64 KiB message became sixteen 4 KiB
// records and as many system calls; with this it goes out in full 16 KiB records.
inline constexpr size_t kWriteBufferBytes = size_t{64} * 1024;

inline bool isOperationAborted(const error_code& error)
{
    return error == asio::error::operation_aborted;
}

} // namespace websocket_internal

template <class T>
WebSocketChannel<T>::WebSocketChannel(asio::io_context& io_context, Connector connector,
                                      const proto::ConnectionOffer& offer)
    : NetworkChannel(offer),
      connector_(std::move(connector)),
      write_timer_(io_context),
      connect_timer_(io_context),
      keep_alive_timer_(io_context)
{
    write_timer_.expires_at(asio::steady_timer::time_point::max());
}

template <class T>
void WebSocketChannel<T>::doConnect()
{
    std::weak_ptr<T> weak_self = derived().weak_from_this();

    connect_timer_.expires_after(connectTimeout());
    connect_timer_.async_wait([weak_self](const error_code& error) {
        if (error)
            return;
        std::shared_ptr<T> self = weak_self.lock();
        if (!self)
            return;
        self->connect_timed_out_ = true;
        self->connect_cancel_.emit(asio::cancellation_type::terminal);
        // A read that keeps completing (a relay that streams) does not notice the signal; without
        // its socket no step can go on.
        error_code ignored;
        beast::get_lowest_layer(self->stream()).socket().close(ignored);
    });

    asio::co_spawn(derived().stream().get_executor(), handleConnect(),
                   asio::bind_cancellation_slot(
                       connect_cancel_.slot(),
                       [self = derived().shared_from_this()](std::exception_ptr exception) {
                           self->onConnectFinished(exception);
                       }));
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::handleConnect()
{
    auto& stream = derived().stream();

    step_ = websocket_internal::Step::CONNECT;
    co_await connector_(beast::get_lowest_layer(stream), offer());
    co_await doHandshake(offer());

    stream.binary(true);
    stream.auto_fragment(false);

    const proto::Request& request = offer().request();
    ByteArray registration(request.ByteSizeLong());
    if (!registration.empty())
        request.SerializeToArray(registration.data(), static_cast<int>(registration.size()));

    error_code error;
    step_ = websocket_internal::Step::REGISTRATION;
    co_await stream.async_write(asio::buffer(registration),
                                asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(ERROR) << "Failed to write registration message. " << error.what();
        throw boost::system::system_error(error);
    }
    addBytesSent(registration.size());

    // A disconnect while the registration was written ends the sequence quietly.
    if (state() != STATE_CONNECTING)
        co_return;
    setConnected();

    step_ = websocket_internal::Step::ANSWER;
    stream.read_message_max(websocket_internal::kMaxResponseSize);
    co_await stream.async_read(read_buffer_, asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(ERROR) << "Failed to read registration response. " << error.what();
        throw boost::system::system_error(error);
    }
    stream.read_message_max(kMaxMessageSize);

    step_ = websocket_internal::Step::SESSION;
    deliverMessage();
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::doHandshake(const proto::ConnectionOffer& offer)
{
    auto& stream = derived().stream();
    error_code error;

    if constexpr (T::kSecure)
    {
        auto& tls_stream = stream.next_layer();
        const std::string& host = offer.server_address();

        // Names go out for SNI; an address literal is not a valid SNI name.
        if (!websocket_internal::isIpLiteral(host))
        {
            if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
            {
                const unsigned long ssl_error = ERR_get_error();
                LOG(ERROR) << "Set SNI hostname failed: " << ssl_error;
                throw boost::system::system_error(
                    error_code(static_cast<int>(ssl_error), asio::error::get_ssl_category()));
            }
        }
        // The name check of the library, and a note of what it or the chain check refused: the
        // handshake itself only says "certificate verify failed".
        tls_stream.set_verify_callback(
            [this, host, check = asio::ssl::host_name_verification(host)](
                bool preverified, asio::ssl::verify_context& context) mutable {
                const bool verified = check(preverified, context);
                if (!verified && tls_failure_.empty())
                {
                    tls_failure_ = websocket_internal::describeCertificateFailure(
                        context.native_handle(), preverified, host);
                }
                return verified;
            });

        step_ = websocket_internal::Step::TLS;
        co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, error));
        if (error)
        {
            LOG(ERROR) << "SSL Handshake failed: " << error.what();
            throw boost::system::system_error(error);
        }
    }

    beast::get_lowest_layer(stream).expires_never();

    // The library's own keep-alive pings only after a time without received data, which never
    // comes to a viewer that watches; doKeepAlive() pings after a time without sent data instead.
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = websocket_internal::kHandshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    stream.set_option(timeout);
    stream.read_message_max(kMaxMessageSize);
    // Only while the stream is not open yet.
    stream.write_buffer_bytes(websocket_internal::kWriteBufferBytes);

    const std::string target =
        offer.has_url_path() ? offer.url_path() : websocket_internal::kDefaultUrlPath;

    step_ = websocket_internal::Step::WEBSOCKET;
    co_await stream.async_handshake(offer.server_address(), target,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(ERROR) << "Handshake failed. " << error.what();
        throw boost::system::system_error(error);
    }

    websocket_open_ = true;
}

template <class T>
void WebSocketChannel<T>::onConnectFinished(std::exception_ptr exception)
{
    connect_timer_.cancel();

    std::optional<CoroutineError> error = coroutineError(exception);
    if (!error)
        return;

    // The channel's owner reports the failure with its reason; here it is the log's detail.
    LOG(WARNING) << "Failed to establish a connection";

    switch (error->kind)
    {
        case CoroutineError::SYSTEM_ERROR:
            // Operation aborted: the time limit struck (or a step gave up the same way). After
            // the limit the socket is gone, so the step may also fail with other errors.
            if (websocket_internal::isOperationAborted(error->code) || connect_timed_out_)
                finish(SOCKET_TIMEOUT, websocket_internal::describeTimeout(step_, offer()));
            else
                onErrorOccurred(FROM_HERE, error->code);
            break;
        case CoroutineError::STANDARD_EXCEPTION:
            LOG(ERROR) << error->text;
            finish(UNKNOWN, error->text);
            break;
        case CoroutineError::UNKNOWN_EXCEPTION:
            LOG(ERROR) << "Unknow error";
            finish(UNKNOWN, error->text);
            break;
    }
}

template <class T>
void WebSocketChannel<T>::doDisconnect()
{
    closing_ = true;
    writer_cancel_.emit(asio::cancellation_type::terminal);
    keep_alive_timer_.cancel();

    if (!websocket_open_)
    {
        // Still connecting: there is no WebSocket to close yet, so end the sequence instead.
        connect_cancel_.emit(asio::cancellation_type::terminal);
        return;
    }

    if (writeState() == WriteState::WRITING || ping_pending_)
    {
        // A message is partly written: no close frame can follow it, and a peer that reads
        // nothing would keep the write, and so the close, waiting for ever (the cancellation
        // does not reach a plain socket's write). The socket goes at once; the pending read and
        // write end with it, and the peer sees the connection end.
        error_code ignored;
        beast::get_lowest_layer(derived().stream()).socket().close(ignored);
        return;
    }

    asio::co_spawn(derived().stream().get_executor(), doClose(), spawnHandler("doDisconnect"));
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::doClose()
{
    auto& stream = derived().stream();
    error_code error;
    co_await stream.async_close(websocket::close_code::normal,
                                asio::redirect_error(asio::use_awaitable, error));
    // A finished close handshake has closed the socket already. A refused one has not: on a
    // stream that an earlier error left failed (a write ended by a cancellation, say) the close
    // ends at once with operation_aborted and sends nothing. Without the socket's close the peer
    // would never hear of the end, and the read still waiting on the socket would keep the
    // channel alive with it.
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    if (error && !websocket_internal::isOperationAborted(error))
        throw boost::system::system_error(error);
}

template <class T>
void WebSocketChannel<T>::doStart()
{
    auto& stream = derived().stream();
    last_sent_ = last_received_ = last_ping_ = std::chrono::steady_clock::now();
    // Pings, pongs and closes of the peer count as received; the library answers pings itself
    // while a read waits.
    stream.control_callback([this](websocket::frame_type, beast::string_view) {
        last_received_ = std::chrono::steady_clock::now();
    });

    auto executor = stream.get_executor();
    asio::co_spawn(executor, doRead(), spawnHandler("doRead"));
    asio::co_spawn(executor, doWrite(),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), spawnHandler("doWrite")));
    asio::co_spawn(executor, doKeepAlive(), spawnHandler("doKeepAlive"));
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::doRead()
{
    setReadState(ReadState::READING);

    auto& stream = derived().stream();
    for (;;)
    {
        // A message is read in parts, so that a large one on a slow link counts as received
        // while it comes.
        do
        {
            co_await stream.async_read_some(read_buffer_, 0, asio::use_awaitable);
            last_received_ = std::chrono::steady_clock::now();
        } while (!stream.is_message_done());
        deliverMessage();
    }
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::doKeepAlive()
{
    using Clock = std::chrono::steady_clock;
    for (;;)
    {
        // A channel that ended before this loop first ran had no wait of it to cancel: without
        // this look the loop would wait out a whole interval, and keep the channel alive for it.
        if (state() != STATE_CONNECTED)
            co_return;
        // A ping goes out when this end has written nothing for the interval (a watching
        // viewer), and when it has heard nothing for as long (a host whose viewer only watches:
        // the relay's answer is then all it hears); one ping per interval at most.
        const Clock::time_point next_ping =
            std::min(last_sent_, std::max(last_received_, last_ping_)) + pingInterval();
        const Clock::time_point deadline = last_received_ + receiveTimeout();
        keep_alive_timer_.expires_at(std::min(next_ping, deadline));
        co_await keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Cancelled by the channel's end; any other wake only looks at the clock again.
        if (state() != STATE_CONNECTED)
            co_return;

        const Clock::time_point now = Clock::now();
        if (now >= last_received_ + receiveTimeout())
        {
            // Nothing came, not even the answers to our pings: the relay is frozen, or the path
            // to it holds the connection open without carrying it.
            onErrorOccurred(FROM_HERE, beast::error::timeout);
            // The reading loop waits on the socket; it ends with the socket, quietly.
            error_code ignored;
            beast::get_lowest_layer(derived().stream()).socket().close(ignored);
            co_return;
        }
        const bool quiet = now >= last_sent_ + pingInterval();
        const bool unheard = now >= std::max(last_received_, last_ping_) + pingInterval();
        if (!quiet && !unheard)
            continue;
        if (ping_pending_ || (!unheard && writeState() == WriteState::WRITING))
        {
            // A ping still on its way, or a message being written: either is as good.
            last_sent_ = last_ping_ = now;
            continue;
        }
        startPing();
    }
}

template <class T>
void WebSocketChannel<T>::startPing()
{
    ping_pending_ = true;
    last_sent_ = last_ping_ = std::chrono::steady_clock::now();
    derived().stream().async_ping({}, [self = derived().shared_from_this()](const error_code&) {
        // A failed ping fails the stream; the reading loop reports it.
        self->ping_pending_ = false;
    });
}

template <class T>
asio::awaitable<void> WebSocketChannel<T>::doWrite()
{
    auto& stream = derived().stream();
    WriteQueue& queue = writeQueue();

    for (;;)
    {
        // The end's cancellation reaches only a loop already under way; one that ended before
        // this loop first ran shows in the state.
        asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none || state() != STATE_CONNECTED)
            co_return;

        if (queue.empty() && !reloadWriteQueue())
        {
            setWriteState(WriteState::WAITING);
            co_await write_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }

        setWriteState(WriteState::WRITING);
        stampSendTime(&queue.front());
        last_sent_ = std::chrono::steady_clock::now();
        co_await stream.async_write(asio::buffer(queue.front().data), asio::use_awaitable);
        last_sent_ = std::chrono::steady_clock::now();
        addBytesSent(queue.front().data.size());
        popWrittenMessage();
    }
}

template <class T>
void WebSocketChannel<T>::wakeWriter()
{
    write_timer_.cancel_one();
}

template <class T>
void WebSocketChannel<T>::deliverMessage()
{
    const auto data = read_buffer_.data();
    addBytesReceived(data.size());
    received_message_.resize(data.size());
    if (data.size())
        std::memcpy(received_message_.data(), data.data(), data.size());
    read_buffer_.consume(read_buffer_.size());

    if (Listener* current = listener())
        current->onMessageReceived(received_message_);
}

template <class T>
void WebSocketChannel<T>::onErrorOccurred(const Location& location, const error_code& error)
{
    if (websocket_internal::isOperationAborted(error))
        return;
    // This side closed the connection (a disconnect, which has finished the channel already):
    // whatever the reads and writes still under way end with (the socket gone under them, say)
    // is that end, not a failure.
    if (closing_)
        return;

    writer_cancel_.emit(asio::cancellation_type::terminal);
    keep_alive_timer_.cancel();

    const ErrorCode error_code = websocket_internal::mapError(error);
    std::string reason = websocket_internal::describeFailure(step_, error, offer(), tls_failure_);
    if (websocket_internal::isClosedByPeer(error))
    {
        // The other side, or the relay on its behalf, ended the connection: how connections end.
        LOG(INFO) << "Connection ended: " << reason << " (" << error.message() << ")";
        finish(error_code, std::move(reason));
        return;
    }
    LOG(WARNING) << "Asio error: " << error.message() << " (" << error.category().name() << ":"
                 << error.value() << ")";
    NetworkChannel::onErrorOccurred(location, error_code, std::move(reason));
}

template <class T>
std::function<void(std::exception_ptr)> WebSocketChannel<T>::spawnHandler(const char* name)
{
    return [self = derived().shared_from_this(), name](std::exception_ptr exception) {
        std::optional<CoroutineError> error = coroutineError(exception);
        if (!error)
            return;

        if (error->kind == CoroutineError::UNKNOWN_EXCEPTION)
        {
            LOG(ERROR) << "Caught unknown error in: " << name;
        }
        else if (error->kind == CoroutineError::SYSTEM_ERROR &&
                 (self->closing_ || websocket_internal::isOperationAborted(error->code) ||
                  websocket_internal::isClosedByPeer(error->code)))
        {
            // How a connection ends, by either side (this side's close takes the socket from
            // under a read, which then ends with "Bad file descriptor"): nothing here failed.
            LOG(INFO) << "Ended in " << name << ": " << error->text;
        }
        else
        {
            LOG(ERROR) << "Caught std::exception: " << error->text << " in: " << name;
        }

        if (error->kind == CoroutineError::SYSTEM_ERROR)
            self->onErrorOccurred(FROM_HERE, error->code);
        else
            self->finish(UNKNOWN, "relay lost: " + error->text);
    };
}

} // namespace base

#endif // BASE_NET_WEBSOCKET_CHANNEL_IMPL_H
