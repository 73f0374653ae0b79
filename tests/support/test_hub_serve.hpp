#pragma once
// The test hub's HTTP serving and WebSocket upgrade over one stream type. Included only by the file
// that instantiates it for that stream type.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "test_hub_server.hpp"

namespace riruza::test::hub_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Without permessage-deflate, which the hub never accepts: its code stays out of the build.
template <class Stream>
using WebSocket = websocket::stream<Stream, false>;

inline CapturedRequest capture(const http::request<http::string_body>& req) {
  CapturedRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = req.body();
  return out;
}

// One accepted WebSocket connection. Its members are defined in test_hub_connection.hpp and compiled
// in test_hub_<stream>_connection.cpp: the files that serve HTTP see only this declaration.
template <class Stream>
class Connection final : public HubConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, CapturedRequest request);

  // Answers the upgrade, naming `protocol` if any; false when the handshake failed.
  asio::awaitable<bool> accept(const http::request<http::string_body>& req, std::optional<std::string> protocol);
  const CapturedRequest& request() const override { return request_; }

  void send_text(std::string text) override;
  void send_binary(std::string data) override;
  void send_ping() override;
  void close() override;
  void drop() override;

  // Closes the TCP connection; runs on the hub's thread.
  void shut();

  asio::awaitable<void> read_loop();

 private:
  struct Frame {
    enum Kind { Text, Binary, Ping, Close } kind;
    std::string data;
  };

  void enqueue(Frame frame);
  void write_next();

  WebSocket<Stream> ws_;
  CapturedRequest request_;
  std::deque<Frame> outbox_;
  bool writing_ = false;
};

}  // namespace riruza::test::hub_detail

namespace riruza::test {

template <class Stream>
boost::asio::awaitable<void> TestHub::Impl::serve_http(Stream stream) {
  using namespace hub_detail;
  auto tracked = std::make_unique<Tracked>(*this, [&stream] { beast::get_lowest_layer(stream).close(); });
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [ec, size] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)size;
  if (ec) co_return;
  http::request<http::string_body> req = parser.release();
  CapturedRequest captured = capture(req);
  HubBehaviour now;
  {
    std::lock_guard lock(mutex);
    requests_seen.push_back(captured);
    now = options.behaviour;
  }
  changed.notify_all();

  if (!websocket::is_upgrade(req)) {
    http::response<http::string_body> res(static_cast<http::status>(now.http_status), req.version());
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    co_return;
  }
  if (now.stall_after_connect) {
    asio::steady_timer forever(io, std::chrono::hours(24));
    Tracked tracked_timer(*this, [&forever] { forever.cancel(); });
    co_await forever.async_wait(kTuple);
    co_return;
  }

  tracked.reset();  // the stream moves into the connection
  auto connection = std::make_shared<Connection<Stream>>(std::move(stream), captured);
  Tracked tracked_connection(*this, [weak = std::weak_ptr(connection)] {
    if (auto c = weak.lock()) c->shut();
  });
  auto offered = offered_protocols(captured);
  std::optional<std::string> answer;
  if (now.protocol == HubBehaviour::Protocol::FirstOffered && !offered.empty()) answer = offered.front();
  if (now.protocol == HubBehaviour::Protocol::Fixed) answer = now.fixed_protocol;
  if (!co_await connection->accept(req, answer)) co_return;
  {
    std::lock_guard lock(mutex);
    accepted.push_back(connection);
  }
  changed.notify_all();
  co_await connection->read_loop();
}

}  // namespace riruza::test
