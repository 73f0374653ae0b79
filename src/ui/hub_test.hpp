#pragma once
// The hub test: one GET of the hub's status endpoint, judged for the picker's message line.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http_client.hpp"
#include "util/result.hpp"

namespace riruza::ui {

// The message for the answer to the status request (or the client's error text).
std::string hub_test_message(const Result<HttpResponse, std::string>& answer);

boost::asio::awaitable<std::string> hub_test(std::string url);

}  // namespace riruza::ui
