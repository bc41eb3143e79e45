#include "base/net/websocket_channel_impl.h"

#include <cstdlib>

namespace base {

namespace {

// A CA file trusted beside the system store (the test relay's own authority, a company's).
constexpr char kCaFileVariable[] = "ORVINTA_CA_FILE";

} // namespace

template class WebSocketChannel<SecureWebSocketChannel>;

SecureWebSocketChannel::SecureWebSocketChannel(asio::io_context& io_context, Connector connector,
                                               const proto::ConnectionOffer& offer)
    : WebSocketChannel(io_context, std::move(connector), offer), stream_(io_context, tlsContext())
{}

SecureWebSocketChannel::~SecureWebSocketChannel() = default;

// static
asio::ssl::context& SecureWebSocketChannel::tlsContext()
{
    static asio::ssl::context context = []() {
        asio::ssl::context result(asio::ssl::context::tls_client);
        result.set_options(asio::ssl::context::no_compression | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);

        error_code error;
        result.set_default_verify_paths(error);
        if (error)
            LOG(WARNING) << "No system trust store: " << error.message();

        const char* ca_file = std::getenv(kCaFileVariable);
        if (ca_file && *ca_file)
        {
            result.load_verify_file(ca_file, error);
            if (error)
                LOG(ERROR) << "Cannot load " << kCaFileVariable << " (" << ca_file
                           << "): " << error.message();
        }

        result.set_verify_mode(asio::ssl::verify_peer);
        return result;
    }();
    return context;
}

} // namespace base
