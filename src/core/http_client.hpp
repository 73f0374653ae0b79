#pragma once
// A small HTTP/1.1 client for the agent's few requests to its hub (revocation, status test,
// pairing): one request per connection, TLS for "https" with the system's roots and a host check.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace riruza {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;  // sent with `content_type`
  std::string content_type = "application/json";
  bool read_body = true;  // false: the exchange ends after the status line and headers
  std::chrono::milliseconds limit{30000};
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read; `body` is then
  // empty. Callers that need the body report it; the status alone may still say enough.
  std::optional<std::string> body_error;
};

// Transport failures up to the end of the headers (address, connection, TLS, a malformed answer,
// the time limit) are the error.
// Runs on a strand of its own; an abort of the caller takes effect when the request ends.
boost::asio::awaitable<Result<HttpResponse, std::string>> http_request(HttpRequest request);

// The standard reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string status_reason(unsigned status);

}  // namespace riruza
