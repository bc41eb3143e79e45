#include "base/net/websocket_channel_impl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

namespace {

// A CA file trusted beside the system store (the test relay's own authority, a company's).
constexpr char kCaFileVariable[] = "ORVINTA_CA_FILE";

// What became of kCaFileVariable when the context was made (websocket_internal::trustStoreNote).
std::string& caFileNote()
{
    static std::string* note = new std::string();
    return *note;
}

} // namespace

namespace websocket_internal {

std::string trustStoreNote()
{
    SecureWebSocketChannel::tlsContext();
    return caFileNote();
}

} // namespace websocket_internal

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
            // The library's words for a missing file name no file; the system's do.
            std::string problem;
            if (::access(ca_file, R_OK) != 0)
                problem = std::strerror(errno);
            else if (result.load_verify_file(ca_file, error); error)
                problem = error.message();
            if (!problem.empty())
            {
                caFileNote() = std::string(kCaFileVariable) + " \"" + ca_file +
                               "\" was not loaded: " + problem;
                LOG(ERROR) << caFileNote();
            }
            else
            {
                // Loaded, and still the issuer is unknown: the file is another authority's.
                caFileNote() = std::string(kCaFileVariable) + " \"" + ca_file +
                               "\" does not hold the issuer: it must name the certificate of the "
                               "authority that issued the relay's";
            }
        }
        else
        {
            caFileNote() = std::string(kCaFileVariable) +
                           " is not set, and the system's trust store does not hold the issuer";
        }

        result.set_verify_mode(asio::ssl::verify_peer);
        return result;
    }();
    return context;
}

} // namespace base
