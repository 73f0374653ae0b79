/*
 * Opens the hub connection over TLS: the expected host name is set, then the TLS and WebSocket
 * handshakes follow, and the first failure becomes the error text.
 */
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/hub_socket_beast.hpp"

namespace riruza::hub_socket_detail {

using TlsSocket = BeastHubSocket<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<Result<std::unique_ptr<HubSocket>, std::string>> open_tls_hub_socket(beast::tcp_stream stream,
                                                                                     const WsRequest& request) {
  auto context = std::make_shared<ssl::context>(make_client_tls_context());
  // The socket shares ownership of the context, which must live as long as the returned
  // connection, well past this coroutine.
  auto hub = std::make_unique<TlsSocket>(context, std::move(stream), *context);
  // Borrowed from the socket, so valid only while `hub` lives.
  SSL* native = hub->ws().next_layer().native_handle();
  if (auto prepared = prepare_client_tls(native, request.host); !prepared) co_return fail(std::move(prepared).error());
  auto [ec] = co_await hub->ws().next_layer().async_handshake(ssl::stream_base::client, kTuple);
  co_await end_if_aborted(ec);
  if (ec) co_return fail(tls_error_text(ec, native));
  if (auto error = co_await websocket_handshake(*hub, request)) co_return fail(std::move(*error));
  co_return std::unique_ptr<HubSocket>(std::move(hub));
}

}  // namespace riruza::hub_socket_detail
