/*
 * Trades a pairing code for a connection token with one POST to the hub, turning transport and
 * read failures into texts to show.
 */
#include "core/pairing.hpp"

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "util/json_wire.hpp"

namespace riruza {

std::string hub_http_origin(const HubConfig& config) {
  return std::string(config.use_tls ? "https" : "http") + "://" + config.hostname + ":" + std::to_string(config.port);
}

boost::asio::awaitable<Result<PairingExchangeResponse, std::string>> pair_with_hub(HubConfig config, std::string code) {
  HttpRequest request;
  request.method = "POST";
  request.url = hub_http_origin(config) + "/api/v1/norl/pairing/exchange";
  request.body = json::dump(nlohmann::json{{"code", code}});
  request.content_type = "application/json";
  // Copied because the request is moved away before the error text needs the URL.
  std::string url = request.url;
  auto answer = co_await http_request(std::move(request));
  if (!answer) co_return fail("Failed to reach hub at " + url + ": " + answer.error());
  // Checked before parsing, as the body is empty in this case and would be judged as the hub's
  // answer.
  if (answer->body_error) co_return fail("Failed to read pairing response body: " + *answer->body_error);
  co_return parse_pairing_response(static_cast<std::uint16_t>(answer->status), answer->body);
}

}  // namespace riruza
