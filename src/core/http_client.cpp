/*
 * Carries out one HTTP request per call. http_request moves the request to a fresh strand, where
 * request_on_strand checks the URL and method, builds the message, connects, and hands the stream
 * to the plain or the TLS exchange. What comes back is an Exchanged holding a response or an error
 * text, which http_request turns into a Result.
 */
#include "core/http_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connection.hpp"
#include "core/http_exchange.hpp"
#include "core/url.hpp"

namespace riruza {

namespace {

using namespace http_exchange;

// Beast's timed stream must not be touched from two threads at once: the request runs on a strand.
asio::awaitable<Exchanged> request_on_strand(HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url) co_return failed("invalid URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https") co_return failed("URL scheme not supported: " + url->scheme);
  if (!url->has_authority) co_return failed("invalid URL: missing host");
  http::verb verb = http::string_to_verb(request.method);
  // Verbs are matched by exact case, so "get" ends here as unsupported.
  if (verb == http::verb::unknown) co_return failed("unsupported method " + request.method);

  http::request<http::string_body> message(verb, url->target, 11);
  message.set(http::field::host, url->authority);
  if (request.body) {
    message.set(http::field::content_type, request.content_type);
    message.body() = *request.body;
  }
  // Derives Content-Length from the body, so it must come after the body is set.
  message.prepare_payload();

  ConnectTuning tuning;
  tuning.log_attempts = false;
  auto socket = co_await happy_eyeballs_connect(url->host, effective_port(*url), tuning);
  if (!socket) co_return failed(std::move(socket).error());
  beast::tcp_stream stream(std::move(*socket));
  // One deadline for the TLS handshake, the write and the read together; it starts after the
  // connect, whose time does not count towards it.
  stream.expires_after(request.limit);
  if (url->scheme == "http") co_return co_await exchange(stream, message, request.read_body);
  co_return co_await exchange_over_tls(std::move(stream), url->host, message, request.read_body);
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
  // Beast gives this placeholder for a code it does not know; callers get an empty text instead.
  if (reason == "<unknown-status>") return {};
  return std::string(reason);
}

}  // namespace riruza
