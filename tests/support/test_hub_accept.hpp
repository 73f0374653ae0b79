#pragma once
// The WebSocket handshake of the test hub's connections, apart from their other members: over TLS,
// the two together were the costliest file of the build.
#include "test_hub_serve.hpp"

namespace riruza::test::hub_detail {

template <class Stream>
asio::awaitable<bool> Connection<Stream>::accept(const http::request<http::string_body>& req,
                                                 std::optional<std::string> protocol) {
  ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    if (protocol) res.set(http::field::sec_websocket_protocol, *protocol);
  }));
  ws_.read_message_max(0);
  auto [ec] = co_await ws_.async_accept(req, kTuple);
  co_return !ec;
}

}  // namespace riruza::test::hub_detail
