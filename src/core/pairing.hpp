#pragma once
// The pairing exchange: a pairing code typed by the user traded at the hub for a connection token.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/credentials.hpp"
#include "util/result.hpp"

namespace riruza {

// "http[s]://hostname:port" of the hub's HTTP endpoints.
std::string hub_http_origin(const HubConfig& config);

// POSTs {"code": code} (the code as typed) to the hub's pairing exchange; the hub's reply, or the
// text to show when the hub cannot be reached, its answer cannot be read or it refuses the code.
boost::asio::awaitable<Result<PairingExchangeResponse, std::string>> pair_with_hub(HubConfig config, std::string code);

}  // namespace riruza
