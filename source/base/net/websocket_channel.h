#ifndef BASE_NET_WEBSOCKET_CHANNEL_H
#define BASE_NET_WEBSOCKET_CHANNEL_H

// The WebSocket transports of NetworkChannel. This header pulls in Asio, Beast and OpenSSL; code
// that only uses a channel includes "base/net/network_channel.h" instead.

#include "base/net/base_connection.h"
#include "base/net/network_channel.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace base {

namespace websocket_internal {

// Where a channel is in its life, for the words of its end reason.
enum class Step
{
    CONNECT,      // resolving and connecting, through the proxy if any
    TLS,          // the TLS handshake
    WEBSOCKET,    // the WebSocket handshake
    REGISTRATION, // writing the registration
    ANSWER,       // waiting for the relay's answer
    SESSION       // carrying the session's messages
};

// Errors of the Linux network stack and of the libraries, turned into the channel's codes.
NetworkChannel::ErrorCode mapError(const boost::system::error_code& error);

// The peer ended the connection, with or without a close of its own.
bool isClosedByPeer(const boost::system::error_code& error);

// Why the relay's issuer may be unknown here when ORVINTA_CA_FILE did not add it: the variable
// is not set, or its file was not loaded (and why). Empty when the file was loaded. Set when the
// first TLS channel is made.
std::string trustStoreNote();

// The end reason of a channel that failed with |error| at |step| (NetworkChannel::endReason).
// |tls_failure| is what the certificate check found, when it refused the relay's certificate.
std::string describeFailure(Step step, const boost::system::error_code& error,
                            const proto::ConnectionOffer& offer, const std::string& tls_failure);
// The end reason when the connection sequence ran out of time at |step|.
std::string describeTimeout(Step step, const proto::ConnectionOffer& offer);

// Why the certificate check refused the relay: the certificate's subject and the check's words
// ("certificate CN=relay: unable to get local issuer certificate"). |preverified| is OpenSSL's
// verdict on the chain; when it held, the name check failed.
std::string describeCertificateFailure(X509_STORE_CTX* context, bool preverified,
                                       const std::string& host);

bool isIpLiteral(const std::string& host);

} // namespace websocket_internal

// What both transports share: the connection sequence with its time limit, the reading and
// writing loops, the close and the error reports. T is the final class; it owns the stream.
template <class T>
class WebSocketChannel : public NetworkChannel
{
public:
    // Makes the stream lead to the relay (directly or through a proxy's tunnel); throws a system
    // error otherwise.
    using Connector = std::function<boost::asio::awaitable<void>(
        TcpStream& stream, const proto::ConnectionOffer& offer)>;

    ~WebSocketChannel() override = default;

protected:
    WebSocketChannel(boost::asio::io_context& io_context, Connector connector,
                     const proto::ConnectionOffer& offer);

    void doConnect() override;
    void doDisconnect() override;
    void doStart() override;
    void wakeWriter() override;

    // Turns a transport error into an error report (or into nothing, for cancellations and for
    // the end of a close this side began).
    void onErrorOccurred(const Location& location, const boost::system::error_code& error_code);

    // The completion handler of the reading loop, the writing loop and the close. Holds a share
    // of the channel so that the channel outlives the coroutine.
    std::function<void(std::exception_ptr)> spawnHandler(const char* name);

private:
    T& derived() { return static_cast<T&>(*this); }

    boost::asio::awaitable<void> handleConnect();
    boost::asio::awaitable<void> doHandshake(const proto::ConnectionOffer& offer);
    boost::asio::awaitable<void> doRead();
    boost::asio::awaitable<void> doWrite();
    boost::asio::awaitable<void> doClose();
    // Pings after pingInterval() without a write or without a byte received, and ends the channel
    // after receiveTimeout() without a byte received. Runs from doStart() until the channel ends.
    boost::asio::awaitable<void> doKeepAlive();
    void startPing();
    void onConnectFinished(std::exception_ptr exception);
    void deliverMessage();

    Connector connector_;
    boost::asio::cancellation_signal writer_cancel_;
    boost::asio::steady_timer write_timer_;
    boost::beast::flat_buffer read_buffer_;
    ByteArray received_message_;

    // The time limit of the connection sequence, and the signal that ends the sequence when the
    // limit strikes or the channel is disconnected meanwhile.
    boost::asio::steady_timer connect_timer_;
    boost::asio::cancellation_signal connect_cancel_;
    // The limit struck; whatever the sequence ends with is reported as SOCKET_TIMEOUT.
    bool connect_timed_out_ = false;
    // The WebSocket handshake has completed, so a close handshake can be started.
    bool websocket_open_ = false;
    // This side began the close; the "closed" end of the reading loop is then expected.
    bool closing_ = false;
    // How far the channel got, for the words of a failure.
    websocket_internal::Step step_ = websocket_internal::Step::CONNECT;
    // What the certificate check refused, when it refused the relay.
    std::string tls_failure_;

    // The keep-alive's clock: when a write (a message or a ping) last began or went on, when
    // anything last came in, and when the last ping went out. Set when the session's reading and
    // writing start.
    boost::asio::steady_timer keep_alive_timer_;
    std::chrono::steady_clock::time_point last_sent_;
    std::chrono::steady_clock::time_point last_received_;
    std::chrono::steady_clock::time_point last_ping_;
    // A ping is on its way out; no second one starts before it is written.
    bool ping_pending_ = false;
};

// WebSocket over plain TCP.
class PlainWebSocketChannel final : public WebSocketChannel<PlainWebSocketChannel>,
                                    public std::enable_shared_from_this<PlainWebSocketChannel>
{
public:
    using Stream = boost::beast::websocket::stream<TcpStream>;
    static constexpr bool kSecure = false;

    PlainWebSocketChannel(boost::asio::io_context& io_context, Connector connector,
                          const proto::ConnectionOffer& offer);
    ~PlainWebSocketChannel() final;

    Stream& stream() { return stream_; }

private:
    Stream stream_;
};

// WebSocket over TLS; the relay's certificate is verified against the system trust store plus
// $ORVINTA_CA_FILE, with a host-name check.
class SecureWebSocketChannel final : public WebSocketChannel<SecureWebSocketChannel>,
                                     public std::enable_shared_from_this<SecureWebSocketChannel>
{
public:
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<TcpStream>>;
    static constexpr bool kSecure = true;

    SecureWebSocketChannel(boost::asio::io_context& io_context, Connector connector,
                           const proto::ConnectionOffer& offer);
    ~SecureWebSocketChannel() final;

    Stream& stream() { return stream_; }

    // The process-wide TLS client context, made on first use (thread-safe) and kept until exit.
    // Throws the TLS library's error when it cannot be made.
    static boost::asio::ssl::context& tlsContext();

private:
    Stream stream_;
};

} // namespace base

#endif // BASE_NET_WEBSOCKET_CHANNEL_H
