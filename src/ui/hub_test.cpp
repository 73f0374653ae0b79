/*
 * Requests a hub's status URL once and turns the answer into a single line of text. The checks run
 * from the outside in: no answer, a status outside 200 to 299, an unreadable body, then what the
 * body says.
 */
#include "ui/hub_test.hpp"

#include "core/config.hpp"

namespace riruza::ui {

std::string hub_test_message(const Result<HttpResponse, std::string>& answer) {
  if (!answer) return "Could not reach hub: " + answer.error();
  unsigned status = answer->status;
  if (status < 200 || status > 299) {
    std::string reason = status_reason(status);
    return "Hub returned HTTP " + std::to_string(status) + " " + (reason.empty() ? "<unknown status code>" : reason);
  }
  // Comes after the status check, so a 404 with an unreadable body is still reported as HTTP 404.
  if (answer->body_error) return "Hub responded, but its status could not be read";
  return status_response_is_ok(answer->body) ? "Connected \u2014 hub available"
                                             : "Hub responded, but did not report status OK";
}

boost::asio::awaitable<std::string> hub_test(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  co_return hub_test_message(co_await http_request(std::move(request)));
}

}  // namespace riruza::ui
