/*
 * Picks the transport for a connection offer and puts a channel's failures into codes and words.
 * create() chooses a connector by proxy type and a plain or TLS channel around it. The channel
 * records its Step as it advances; when it fails, mapError() gives the code and describeFailure()
 * the sentence for the same error, while describeTimeout() speaks for the time limit of the
 * connection sequence. describeCertificateFailure() runs earlier, during the TLS handshake, and
 * its text comes back to describeFailure() as |tls_failure|.
 */
#include "base/net/websocket_channel.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/net/direct_connection.h"
#include "base/net/http_proxy_connection.h"
#include "base/net/socks_error.h"
#include "base/net/socks_proxy_connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace websocket_internal {

// Errors of the Linux network stack and of the libraries, turned into the channel's codes.
NetworkChannel::ErrorCode mapError(const error_code& error)
{
    // Error codes are equal only when value and category both match, so each errno number is
    // paired with the system category; the same number from the TLS library does not match.
    const auto& system = boost::system::system_category();

    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again)
        return NetworkChannel::SPECIFIED_HOST_NOT_FOUND;
    if (error == error_code(ECONNREFUSED, system))
        return NetworkChannel::CONNECTION_REFUSED;
    if (error == error_code(EADDRINUSE, system))
        return NetworkChannel::ADDRESS_IN_USE;
    // ETIMEDOUT comes from the kernel; Beast's timeout is also what doKeepAlive() raises itself
    // when nothing was received for receiveTimeout().
    if (error == error_code(ETIMEDOUT, system) || error == beast::error::timeout)
        return NetworkChannel::SOCKET_TIMEOUT;
    if (error == error_code(EHOSTUNREACH, system))
        return NetworkChannel::ADDRESS_NOT_AVAILABLE;
    // The TCP connection ended without TLS's own closing message; it counts as an ordinary end, as
    // eof does on a plain socket.
    if (error == asio::ssl::error::stream_truncated)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == error_code(ECONNRESET, system) || error == error_code(EPIPE, system))
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == asio::error::eof)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    // Reached only when the relay closed the WebSocket; a close of our own is never reported.
    if (error == websocket::error::closed)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == error_code(ENETDOWN, system))
        return NetworkChannel::NETWORK_ERROR;
    if (error == HTTPProxyConnection::accessDeniedError() || error == socks::access_denied)
        return NetworkChannel::ACCESS_DENIED;
    // A refused certificate or a declined WebSocket upgrade ends here too; only the text of
    // describeFailure() tells them apart.
    return NetworkChannel::UNKNOWN;
}

namespace {

// Must agree with the choice in create(), or a failure would be described for a route that was not
// taken.
bool isProxied(const proto::ConnectionOffer& offer)
{
    return offer.has_proxy_info() && offer.proxy_info().type() != proto::ProxyInfo::DIRECT;
}

std::string proxyText(const proto::ConnectionOffer& offer)
{
    return offer.proxy_info().proxy_address() + ":" +
           std::to_string(offer.proxy_info().proxy_port());
}

std::string relayText(const proto::ConnectionOffer& offer)
{
    return offer.server_address() + ":" + std::to_string(offer.server_port());
}

} // namespace

// Decides more than wording: on true, WebSocketChannel::onErrorOccurred() logs at info level and
// calls finish() directly, while other errors go on to NetworkChannel::onErrorOccurred() after a
// warning.
bool isClosedByPeer(const error_code& error)
{
    const auto& system = boost::system::system_category();
    // ENOTCONN: the peer's end reached the socket before this side's read or write did.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
           error == websocket::error::closed || error == error_code(ECONNRESET, system) ||
           error == error_code(EPIPE, system) || error == error_code(ENOTCONN, system);
}

// The step gives the error its meaning: an eof at TLS reads "protocol mismatch", at ANSWER "closed
// the connection before answering", and at SESSION "closed the connection".
std::string describeFailure(Step step, const error_code& error, const proto::ConnectionOffer& offer,
                            const std::string& tls_failure)
{
    const std::string relay = relayText(offer);
    std::string detail = error.message();
    switch (step)
    {
        case Step::CONNECT:
        {
            const bool proxied = isProxied(offer);
            // Through a proxy only the proxy's name is resolved here.
            if (error == asio::error::host_not_found ||
                error == asio::error::host_not_found_try_again)
            {
                return "name not resolved: " +
                       (proxied ? offer.proxy_info().proxy_address() + " (the proxy)"
                                : offer.server_address());
            }
            // Only a direct connection can blame the relay for a refusal; with a proxy between,
            // the text names both ends.
            if (!proxied)
            {
                if (error == error_code(ECONNREFUSED, boost::system::system_category()))
                    return "connection refused by " + relay;
                return "cannot reach " + relay + ": " + detail;
            }
            return "cannot reach " + relay + " through the proxy " + proxyText(offer) + ": " +
                   detail;
        }
        case Step::TLS:
            // Filled by the verify callback before the handshake fails. Empty means that no
            // certificate was refused, so the peer is taken not to speak TLS.
            if (!tls_failure.empty())
                return "TLS verification failed: " + tls_failure;
            return "protocol mismatch: " + relay + " does not answer as a TLS server (" + detail +
                   ")";
        case Step::WEBSOCKET:
            return "protocol mismatch: " + relay + " does not answer as a WebSocket relay (" +
                   detail + ")";
        case Step::REGISTRATION:
        case Step::ANSWER:
            if (isClosedByPeer(error))
                return "relay lost: " + relay + " closed the connection before answering";
            return "relay lost: " + relay + ": " + detail;
        case Step::SESSION:
            // A close handshake is a decision of the other side (or of the relay on its
            // behalf), not a loss.
            if (error == websocket::error::closed)
                return NetworkChannel::kClosedByPeer;
            // isClosedByPeer() also holds for a close handshake, so that case has to return first;
            // what is left ended without one.
            if (isClosedByPeer(error))
                return "relay lost: " + relay + " closed the connection";
            if (error == beast::error::timeout)
            {
                // The count is in milliseconds: 30000 reads "30 s", while 1500 stays "1500 ms" so
                // that no fraction is lost.
                const auto limit = NetworkChannel::receiveTimeout();
                const std::string amount = limit.count() % 1000 == 0
                                               ? std::to_string(limit.count() / 1000) + " s"
                                               : std::to_string(limit.count()) + " ms";
                return "relay lost: nothing from " + relay + " for " + amount;
            }
            return "relay lost: " + relay + ": " + detail;
    }
    // Each Step returns from its case. Without a default label, compilers can warn when a new Step
    // is not handled.
    return detail;
}

// Takes no error: when the limit strikes, the socket is closed under the running step, and the
// error that follows says nothing about the cause.
std::string describeTimeout(Step step, const proto::ConnectionOffer& offer)
{
    const std::string limit =
        std::to_string(NetworkChannel::connectTimeout().count() / 1000) + " s";
    const std::string relay = relayText(offer);
    switch (step)
    {
        case Step::CONNECT:
            return "no connection to " + relay + " within " + limit;
        case Step::TLS:
        case Step::WEBSOCKET:
            return relay + " accepted the connection but did not complete the handshake within " +
                   limit;
        // In the connection sequence this is REGISTRATION or ANSWER: the handshakes were
        // completed, then no answer came.
        default:
            return relay + " did not answer the registration within " + limit;
    }
}

// Valid only inside the verify callback, while |context| still points at the certificate being
// checked.
std::string describeCertificateFailure(X509_STORE_CTX* context, bool preverified,
                                       const std::string& host)
{
    std::string subject = "(none)";
    // The context keeps ownership of this certificate, so it is not freed here. Without one, the
    // subject stays "(none)".
    if (X509* certificate = X509_STORE_CTX_get_current_cert(context))
    {
        if (BIO* text = BIO_new(BIO_s_mem()))
        {
            X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
            char* data = nullptr;
            // |data| points into the BIO's own memory and has no terminating null, so it is copied
            // by length before BIO_free().
            const long size = BIO_get_mem_data(text, &data);
            if (size > 0)
                subject.assign(data, static_cast<size_t>(size));
            BIO_free(text);
        }
    }
    if (!preverified)
    {
        const int error = X509_STORE_CTX_get_error(context);
        std::string text = "certificate " + subject + ": " + X509_verify_cert_error_string(error);
        // An issuer nobody here trusts: say whether the CA file that should have added it did.
        const bool unknown_issuer = error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                                    error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                                    error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                                    error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        // Other failures, such as an expired certificate, get no note, since a further CA file
        // would not cure them.
        if (const std::string note = trustStoreNote(); unknown_issuer && !note.empty())
            text += " (" + note + ")";
        return text;
    }
    // The chain was accepted, so the context holds no error that would explain the refusal.
    return "certificate " + subject + ": not issued for " + host;
}

// Parses without resolving anything; the overload with an error code makes a host name, or an
// empty string, return false instead of throwing. doHandshake() sends SNI only for names.
bool isIpLiteral(const std::string& host)
{
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

} // namespace websocket_internal

// static
std::shared_ptr<NetworkChannel> NetworkChannel::create(const proto::ConnectionOffer& offer)
{
    // Must be called on a thread whose current loop is an Asio one; the channel's timers and
    // coroutines then run on that loop.
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop);
    CHECK_EQ(loop->type(), MessageLoop::TYPE_ASIO);
    asio::io_context& io_context = loop->pumpAsio()->ioContext();

    // Only chosen here; handleConnect() calls it later. Any type besides DIRECT and HTTP gets
    // SOCKS, including one added to the enum later.
    PlainWebSocketChannel::Connector connector;
    if (!offer.has_proxy_info() || offer.proxy_info().type() == proto::ProxyInfo::DIRECT)
        connector = &DirectConnection::connect;
    else if (offer.proxy_info().type() == proto::ProxyInfo::HTTP)
        connector = &HTTPProxyConnection::connect;
    else
        connector = &SOCKSProxyConnection::connect;

    // TLS is the default: an offer that leaves use_tls unset gets the secure channel, and only an
    // explicit false gives plain TCP. Both are made as shared_ptr because doConnect() calls
    // shared_from_this().
    if (offer.has_use_tls() && !offer.use_tls())
        return std::make_shared<PlainWebSocketChannel>(io_context, std::move(connector), offer);
    return std::make_shared<SecureWebSocketChannel>(io_context, std::move(connector), offer);
}

} // namespace base
