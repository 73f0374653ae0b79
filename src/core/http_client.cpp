#include "core/http_client.hpp"

// g++ 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/connection.hpp"
#include "core/net_client.hpp"
#include "core/url.hpp"

namespace riruza {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

// What crosses back from the strand: a response or the error text.
struct Exchanged {
  std::optional<HttpResponse> response;
  std::string error;
};

Exchanged failed(std::string error) { return {std::nullopt, std::move(error)}; }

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

// Beast's timed stream must not be touched from two threads at once: the request runs on a strand.
asio::awaitable<Exchanged> request_on_strand(HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url) co_return failed("invalid URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https") co_return failed("URL scheme not supported: " + url->scheme);
  if (!url->has_authority) co_return failed("invalid URL: missing host");
  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return failed("unsupported method " + request.method);

  http::request<http::string_body> message(verb, url->target, 11);
  message.set(http::field::host, url->authority);
  if (request.body) {
    message.set(http::field::content_type, request.content_type);
    message.body() = *request.body;
  }
  message.prepare_payload();

  ConnectTuning tuning;
  tuning.log_attempts = false;
  auto socket = co_await happy_eyeballs_connect(url->host, effective_port(*url), tuning);
  if (!socket) co_return failed(std::move(socket).error());
  beast::tcp_stream stream(std::move(*socket));
  stream.expires_after(request.limit);
  if (url->scheme == "http") co_return co_await exchange(stream, message, request.read_body);

  ssl::context context = make_client_tls_context();
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), context);
  if (auto prepared = prepare_client_tls(tls.native_handle(), url->host); !prepared) {
    co_return failed(std::move(prepared).error());
  }
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  co_await end_if_aborted(ec);
  if (ec) co_return failed("TLS handshake failed: " + tls_error_text(ec, tls.native_handle()));
  co_return co_await exchange(tls, message, request.read_body);
}

}  // namespace

asio::awaitable<Result<HttpResponse, std::string>> http_request(HttpRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // No cancellation crosses to the strand (Asio cannot hand it over safely there); the request's own
  // time limit bounds the wait instead.
  Exchanged exchanged =
      co_await asio::co_spawn(strand, request_on_strand(std::move(request)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!exchanged.response) co_return fail(std::move(exchanged.error));
  co_return std::move(*exchanged.response);
}

std::string status_reason(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return {};
  return std::string(reason);
}

}  // namespace riruza
