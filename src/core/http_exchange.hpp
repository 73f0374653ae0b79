#pragma once
// One HTTP exchange on an open stream, shared by http_client.cpp (plain) and http_client_tls.cpp
// (TLS): Beast's templates for each stream type are compiled in a file of their own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/net_client.hpp"

namespace riruza::http_exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

// What crosses back from the strand: a response or the error text.
struct Exchanged {
  std::optional<HttpResponse> response;
  std::string error;
};

inline Exchanged failed(std::string error) { return {std::nullopt, std::move(error)}; }

template <class Stream>
asio::awaitable<Exchanged> exchange(Stream& stream, const http::request<http::string_body>& message, bool read_body) {
  auto [write_error, written] = co_await http::async_write(stream, message, kTuple);
  (void)written;
  co_await end_if_aborted(write_error);
  if (write_error) co_return failed("error sending request: " + write_error.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code read_error;
  if (read_body) {
    auto [ec, size] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)size;
    read_error = ec;
  } else {
    auto [ec, size] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)size;
    read_error = ec;
  }
  co_await end_if_aborted(read_error);
  if (read_error && !parser.is_header_done()) co_return failed("error reading response: " + read_error.message());
  HttpResponse response;
  response.status = parser.get().result_int();
  if (read_error) {
    response.body_error = read_error.message();
  } else if (read_body) {
    response.body = std::move(parser.get().body());
  }
  co_return Exchanged{std::move(response), {}};
}

// TLS with the host check (http_client_tls.cpp), then the exchange.
asio::awaitable<Exchanged> exchange_over_tls(beast::tcp_stream stream, const std::string& host,
                                             const http::request<http::string_body>& message, bool read_body);

}  // namespace riruza::http_exchange
