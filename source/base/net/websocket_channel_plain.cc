/*
 * Instantiates the shared WebSocket channel template for the unencrypted variant, whose stream is
 * built on the io_context alone, without a TLS context.
 */
#include "base/net/websocket_channel_impl.h"

namespace base {

template class WebSocketChannel<PlainWebSocketChannel>;

PlainWebSocketChannel::PlainWebSocketChannel(asio::io_context& io_context, Connector connector,
                                             const proto::ConnectionOffer& offer)
    : WebSocketChannel(io_context, std::move(connector), offer), stream_(io_context)
{}

PlainWebSocketChannel::~PlainWebSocketChannel() = default;

} // namespace base
