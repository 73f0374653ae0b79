/*
 * Sends from any thread are posted to the stream's executor, where an outbox lets one write run at
 * a time and each completion starts the next. Because `outbox_` and `writing_` are touched only
 * there, they need no lock. The read loop runs beside the writes and passes text to the base
 * class's inbox, where tests wait for it.
 */
#pragma once
// The members of the test hub's WebSocket connections but the handshake (test_hub_accept.hpp).
// Included only by the files that instantiate them for one stream type.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "test_hub_serve.hpp"

namespace riruza::test::hub_detail {

template <class Stream>
Connection<Stream>::Connection(Stream stream, CapturedRequest request)
    : ws_(std::move(stream)), request_(std::move(request)) {}

template <class Stream>
void Connection<Stream>::send_text(std::string text) {
  enqueue({Frame::Text, std::move(text)});
}

template <class Stream>
void Connection<Stream>::send_binary(std::string data) {
  enqueue({Frame::Binary, std::move(data)});
}

template <class Stream>
void Connection<Stream>::send_ping() {
  enqueue({Frame::Ping, {}});
}

template <class Stream>
void Connection<Stream>::close() {
  enqueue({Frame::Close, {}});
}

template <class Stream>
void Connection<Stream>::drop() {
  // The handler owns a share of the connection, so it survives until the handler has run even if
  // the test lets go of it. This needs the object to be held by a shared_ptr.
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->shut(); });
}

template <class Stream>
void Connection<Stream>::shut() {
  // The peer may already be gone, and a failed shutdown must not keep the socket from being
  // closed.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::read_loop() {
  while (true) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kTuple);
    (void)size;
    // A close frame from the agent ends the read with an error as well, so a clean close and a
    // lost connection both leave here.
    if (ec) break;
    // Binary messages are read and dropped; tests see text only.
    if (ws_.got_text()) push_text(beast::buffers_to_string(buffer.data()));
  }
  mark_closed();
}

template <class Stream>
void Connection<Stream>::enqueue(Frame frame) {
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
    self->outbox_.push_back(std::move(frame));
    // When a write is in flight, its completion finds the new frame in the queue; starting a
    // second write here would overlap the first, which Beast forbids.
    if (!self->writing_) self->write_next();
  });
}

template <class Stream>
void Connection<Stream>::write_next() {
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The frame stays at the front until its write completes, since the write reads its data;
  // pushing to the back of a deque leaves this reference valid.
  Frame& frame = outbox_.front();
  auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
    self->outbox_.pop_front();
    // After a failed write the frames still waiting are discarded too.
    if (ec) {
      self->outbox_.clear();
      self->writing_ = false;
      return;
    }
    self->write_next();
  };
  switch (frame.kind) {
    case Frame::Text:
    case Frame::Binary:
      ws_.text(frame.kind == Frame::Text);
      ws_.async_write(asio::buffer(frame.data), done);
      break;
    case Frame::Ping:
      ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
      break;
    case Frame::Close:
      // Close takes its turn in the queue, so text sent before it still goes out first.
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
      break;
  }
}

}  // namespace riruza::test::hub_detail
