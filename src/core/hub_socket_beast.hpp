#pragma once
// The WebSocket layer over one stream type, shared by hub_socket.cpp (plain TCP) and
// hub_socket_tls.cpp (TLS): Beast's templates, the costliest code of the agent to compile, are
// compiled for each stream type in a file of its own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection.hpp"
#include "core/hub_socket.hpp"
#include "core/net_client.hpp"

namespace riruza::hub_socket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Without permessage-deflate, which is neither offered nor accepted: its code stays out of the build.
template <class NextLayer>
using WebSocket = websocket::stream<NextLayer, false>;

template <class NextLayer>
class BeastHubSocket final : public HubSocket {
 public:
  template <class... Args>
  explicit BeastHubSocket(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  WebSocket<NextLayer>& ws() { return ws_; }

  asio::awaitable<InboundFrame> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kTuple);
    (void)size;
    co_await end_if_aborted(ec);
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      co_return InboundFrame{InboundFrame::Kind::Closed, {}};
    }
    if (ec) co_return InboundFrame{InboundFrame::Kind::Error, ec.message()};
    if (!ws_.got_text()) co_return InboundFrame{InboundFrame::Kind::Other, {}};
    co_return InboundFrame{InboundFrame::Kind::Text, beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<std::optional<std::string>> write_texts(std::vector<std::string> texts) override {
    const bool held = texts.size() > 1 && hold_segments(true);
    std::optional<std::string> failed;
    for (auto& text : texts) {
      failed = co_await write_text(std::move(text));
      if (failed) break;
    }
    if (held) hold_segments(false);  // sends what is held at once
    co_return failed;
  }

  bool input_waiting() override {
    boost::system::error_code ec;
    return beast::get_lowest_layer(ws_).socket().available(ec) > 0 && !ec;
  }

 private:
  asio::awaitable<std::optional<std::string>> write_text(std::string text) {
    ws_.text(true);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), kTuple);
    (void)size;
    co_await end_if_aborted(ec);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  // TCP_CORK on the connection; false when it could not be set (the burst then leaves as it is written).
  bool hold_segments(bool hold) {
    const int on = hold ? 1 : 0;
    return ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on,
                        sizeof on) == 0;
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  WebSocket<NextLayer> ws_;
};

using PlainSocket = BeastHubSocket<beast::tcp_stream>;

template <class Socket>
asio::awaitable<std::optional<std::string>> websocket_handshake(Socket& socket, const WsRequest& request) {
  auto& ws = socket.ws();
  ws.set_option(websocket::stream_base::decorator([protocols = request.protocols](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, protocols);
  }));
  ws.read_message_max(0);
  // Client frames are masked through this buffer: at the default 4 KiB a large reply leaves in
  // dozens of system calls. At 1 MiB a reply to any file read on the session's thread leaves in one
  // or two, and the hub is woken once for it rather than once for each piece.
  ws.write_buffer_bytes(1024 * 1024);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, request.host_header, request.target, kTuple);
  co_await end_if_aborted(ec);
  if (ec) co_return ec.message();
  // The WebSocket layer does not check the hub's choice of subprotocol.
  auto chosen = response.find(http::field::sec_websocket_protocol);
  if (chosen == response.end())
    co_return std::string("the hub chose no subprotocol (no Sec-WebSocket-Protocol header)");
  std::string_view value(chosen->value().data(), chosen->value().size());
  for (const auto& offered : request.offered) {
    if (value == offered) {
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout no_timeouts{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false};
      ws.set_option(no_timeouts);
      co_return std::nullopt;
    }
  }
  co_return std::string("the hub chose a subprotocol that was not offered");
}

// TLS over `stream`, then the WebSocket handshake (hub_socket_tls.cpp).
asio::awaitable<Result<std::unique_ptr<HubSocket>, std::string>> open_tls_hub_socket(beast::tcp_stream stream,
                                                                                     const WsRequest& request);

}  // namespace riruza::hub_socket_detail
