/*
 * Runs the client side of TLS over a stream that is already connected, then the same exchange as
 * for plain HTTP, under the deadline the caller set on the stream.
 */
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/http_exchange.hpp"

namespace riruza::http_exchange {

namespace ssl = asio::ssl;

asio::awaitable<Exchanged> exchange_over_tls(beast::tcp_stream stream, const std::string& host,
                                             const http::request<http::string_body>& message, bool read_body) {
  ssl::context context = make_client_tls_context();
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), context);
  // Must precede the handshake: its first message carries the server name, and the certificate is
  // checked during it.
  if (auto prepared = prepare_client_tls(tls.native_handle(), host); !prepared) {
    co_return failed(std::move(prepared).error());
  }
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  co_await end_if_aborted(ec);
  if (ec) co_return failed("TLS handshake failed: " + tls_error_text(ec, tls.native_handle()));
  co_return co_await exchange(tls, message, read_body);
}

}  // namespace riruza::http_exchange
