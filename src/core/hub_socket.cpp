#include "core/hub_socket.hpp"

#include "core/hub_socket_beast.hpp"

namespace riruza {

using namespace hub_socket_detail;

asio::awaitable<Result<std::unique_ptr<HubSocket>, std::string>> open_hub_socket(tcp::socket socket,
                                                                                 const WsRequest& request,
                                                                                 std::chrono::milliseconds limit) {
  // Each frame is written whole; holding its last segment back for an ACK (Nagle against delayed
  // ACKs) would add tens of milliseconds to every large reply.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // One deadline over TLS and WebSocket handshakes: a hub that stalls after the TCP connect fails here.
  stream.expires_after(limit);
  if (!request.tls) {
    auto hub = std::make_unique<PlainSocket>(nullptr, std::move(stream));
    if (auto error = co_await websocket_handshake(*hub, request)) co_return fail(std::move(*error));
    co_return std::unique_ptr<HubSocket>(std::move(hub));
  }
  co_return co_await open_tls_hub_socket(std::move(stream), request);
}

}  // namespace riruza
