#pragma once
// The hub connection task: race the hub's addresses, open TLS and the WebSocket, run a session,
// and after every failure or closed session wait a growing, jittered delay and start again.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/hub_socket.hpp"
#include "core/session.hpp"
#include "util/result.hpp"

struct addrinfo;

namespace riruza {

using tcp = boost::asio::ip::tcp;

// The opening-handshake request for one hub URL. The WebSocket layer writes it as GET with Host,
// Upgrade, Connection, Sec-WebSocket-Key (fresh each time) and Sec-WebSocket-Version; the only
// header added to those is Sec-WebSocket-Protocol.
struct WsRequest {
  std::string url;
  bool tls = false;  // "wss"
  bool has_host = false;
  std::string host;                   // an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;  // as written in the URL
  std::string host_header;            // the URL's authority
  std::string target;                 // path and query
  std::string protocols;              // the Sec-WebSocket-Protocol value
  std::vector<std::string> offered;   // the protocols it lists
};

inline constexpr std::string_view kBaseProtocol = "qx-v1";
inline constexpr std::string_view kTokenProtocolPrefix = "qx-norl-auth.";

// Fails for a URL that cannot be a WebSocket request (another scheme, characters a URL cannot
// carry) and for a token that cannot be a header value; the token never appears in the text.
Result<WsRequest, std::string> build_request(std::string_view ws_url, const std::optional<std::string>& token);

// Host and port; without an explicit port 443 for "wss", 80 for "ws".
Result<std::pair<std::string, std::uint16_t>, std::string> host_port_from_request(const WsRequest& request);

// IPv6 and IPv4 alternating, IPv6 first, each family in its own order.
std::vector<tcp::endpoint> interleave_addresses(std::vector<tcp::endpoint> addresses);

// 192.0.2.7:3162, [2001:db8::7]:3162
std::string endpoint_text(const tcp::endpoint& endpoint);

// The system resolver's contract (getaddrinfo's); tests stand in for it.
using NameLookup = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** found)>;

struct ConnectTuning {
  std::chrono::milliseconds stagger{250};            // between the starts of racing attempts
  std::chrono::milliseconds attempt_limit{10000};    // per TCP connect
  std::chrono::milliseconds handshake_limit{30000};  // TLS and WebSocket handshakes together
  std::uint64_t backoff_base_ms = 500;
  std::uint64_t backoff_max_ms = 30000;
  bool log_attempts = true;  // false for the plain HTTP requests, which log nothing of their own
  NameLookup lookup;         // empty: the system resolver
};

// Resolves the host and races its addresses. The socket is close-on-exec. Run it on a strand.
// Each name lookup runs on a thread of its own: the system resolver cannot be cancelled, and a
// lookup that an abort abandoned must never hold up the next one.
boost::asio::awaitable<Result<tcp::socket, std::string>> happy_eyeballs_connect(std::string host, std::uint16_t port,
                                                                                ConnectTuning tuning = {});

// Races already ordered addresses: attempt i starts i × stagger after the start; the first
// connection wins and the others are dropped. Run it on a strand.
boost::asio::awaitable<Result<tcp::socket, std::string>> race_addresses(std::vector<tcp::endpoint> ordered,
                                                                        ConnectTuning tuning = {});

// TLS when the request asks for it, then the WebSocket handshake; the hub must choose one of the
// offered subprotocols. Both handshakes together are bounded by `limit`.
boost::asio::awaitable<Result<std::unique_ptr<HubSocket>, std::string>> open_hub_socket(
    tcp::socket socket, const WsRequest& request, std::chrono::milliseconds limit);

struct ReconnectState {
  std::uint64_t base_ms = 500;
  std::uint64_t max_ms = 30000;
  std::uint32_t attempt = 0;

  // base × 2^min(attempt, 20), capped at max, plus jitter below a fifth of that; advances attempt.
  std::chrono::milliseconds next_delay();
};

struct ConnectOptions {
  ConnectTuning tuning;
  SessionOptions session;
  // Where the task's status goes; empty: straight to the shared state's publisher.
  std::function<void(ConnectionStatus)> publish_status;
};

// Connects, runs sessions and reconnects until the hub supersedes the agent. Run it on a strand.
boost::asio::awaitable<void> run_connect_loop(std::string ws_url, std::optional<std::string> token, SharedState shared,
                                              ConnectOptions options = {});

}  // namespace riruza
