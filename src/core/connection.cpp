/*
 * Turns a hub URL into an open TCP socket and keeps an agent session running over it. ConnectLoop
 * repeats passes: each builds the request, resolves and races the addresses, hands the winning
 * socket to open_hub_socket and stays in run_session until the session ends. Expected failures
 * travel as Result texts that the pass logs, while exceptions carry aborts and surprises up to the
 * loop. Between passes the loop sleeps for a delay from ReconnectState, whose attempt counter
 * returns to zero once a handshake succeeds.
 */
#include "core/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include "core/net_client.hpp"
#include "core/url.hpp"
#include "util/detached_job.hpp"
#include "util/log.hpp"

namespace riruza {

using asio::use_awaitable;
using std::chrono::milliseconds;

namespace {

namespace target = log::target;
// Makes an operation return its error code instead of throwing. connect_with_limit depends on
// that: the || operator waits for the first operation that does not throw, so a refused connect
// that threw would leave it waiting for the timer.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Bytes are compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be -61 and
// count as below 0x20. CR and LF are refused because they would end the header line early.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<WsRequest, std::string> build_request(std::string_view ws_url, const std::optional<std::string>& token) {
  auto url = parse_url(ws_url);
  if (!url) return fail(std::move(url).error());
  if (url->scheme != "ws" && url->scheme != "wss") return fail("URL scheme not supported: " + url->scheme);
  WsRequest request;
  request.url = std::string(ws_url);
  request.tls = url->scheme == "wss";
  request.has_host = url->has_authority;
  request.host = url->host;
  request.port = url->port;
  request.host_header = url->authority;
  request.target = url->target;
  // offered and protocols hold the same list in two forms and must stay in step. With the token
  // "abc" the list is qx-v1 and qx-norl-auth.abc, and the header value is "qx-v1,
  // qx-norl-auth.abc"; without a token both hold just qx-v1.
  request.offered.emplace_back(kBaseProtocol);
  request.protocols = std::string(kBaseProtocol);
  if (token) {
    if (!valid_header_value(*token)) {
      return fail(std::string("the connection token holds a control character and cannot be sent"));
    }
    request.offered.push_back(std::string(kTokenProtocolPrefix) + *token);
    request.protocols += ", " + request.offered.back();
  }
  return request;
}

Result<std::pair<std::string, std::uint16_t>, std::string> host_port_from_request(const WsRequest& request) {
  if (!request.has_host) return fail(std::string("ws_url is missing a host"));
  std::uint16_t port = request.port ? *request.port : (request.tls ? 443 : 80);
  return std::pair<std::string, std::uint16_t>(request.host, port);
}

std::vector<tcp::endpoint> interleave_addresses(std::vector<tcp::endpoint> addresses) {
  std::vector<tcp::endpoint> v6;
  std::vector<tcp::endpoint> v4;
  for (auto& a : addresses) (a.address().is_v6() ? v6 : v4).push_back(a);
  std::vector<tcp::endpoint> out;
  out.reserve(addresses.size());
  // Runs to the longer family's length, so the surplus follows once the shorter one is used up:
  // IPv6 a, b, c with IPv4 x comes out as a, x, b, c.
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

namespace {

// Holds a socket, a timeout or an error text. error stays empty after a timeout, so timed_out has
// to be tested before error is used.
struct AttemptOutcome {
  std::optional<tcp::socket> socket;
  std::string error;
  bool timed_out = false;
};

// Opens the socket close-on-exec from the start, so no child process can inherit it.
tcp::socket open_socket(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::socket socket(executor);
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
  socket.assign(endpoint.protocol(), fd);
  return socket;
}

// Reports an ordinary failure in the outcome, even one from creating the socket, such as IPv6 on a
// machine without it. race_addresses rethrows an exception it meets before a winner, so throwing
// here would give up on the other addresses.
asio::awaitable<AttemptOutcome> connect_with_limit(tcp::endpoint endpoint, milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  AttemptOutcome outcome;
  tcp::socket socket(executor);
  try {
    socket = open_socket(executor, endpoint);
  } catch (const boost::system::system_error& e) {
    outcome.error = e.code().message();
    co_return outcome;
  }
  asio::steady_timer timer(executor, limit);
  auto ended = co_await (socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple));
  // Index 1 means the timer finished first and the || has already cancelled the connect. An abort
  // can also end the timer, so its error code goes through end_if_aborted before the attempt is
  // called timed out.
  if (ended.index() == 1) {
    co_await end_if_aborted(std::get<0>(std::get<1>(ended)));
    outcome.timed_out = true;
    co_return outcome;
  }
  auto [ec] = std::get<0>(ended);
  co_await end_if_aborted(ec);
  if (ec) {
    outcome.error = ec.message();
    co_return outcome;
  }
  outcome.socket.emplace(std::move(socket));
  co_return outcome;
}

asio::awaitable<AttemptOutcome> staggered_attempt(tcp::endpoint endpoint, milliseconds delay, milliseconds limit) {
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Waiting without kTuple makes a cancelled delay throw, so an attempt whose turn has not come
    // when another wins never opens a socket.
    co_await timer.async_wait(use_awaitable);
  }
  co_return co_await connect_with_limit(endpoint, limit);
}

// Called as each attempt ends. One that brought a socket cancels the others; a failure returns
// none, so later addresses still get their turn.
struct FirstConnection {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const AttemptOutcome& outcome) const {
    return !e && outcome.socket ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

// The attempts share this coroutine's executor, a strand: Asio's cancellation between them is not
// safe across threads.
asio::awaitable<Result<tcp::socket, std::string>> race_addresses(std::vector<tcp::endpoint> ordered,
                                                                 ConnectTuning tuning) {
  auto executor = co_await asio::this_coro::executor;
  const auto limit_text = std::to_string(tuning.attempt_limit.count());
  if (ordered.empty()) co_return fail(std::string("All Happy Eyeballs connection attempts failed: no addresses"));
  if (ordered.size() == 1) {
    AttemptOutcome outcome = co_await connect_with_limit(ordered[0], tuning.attempt_limit);
    if (outcome.socket) co_return std::move(*outcome.socket);
    const auto address = endpoint_text(ordered[0]);
    if (outcome.timed_out) {
      co_return fail("Connection attempt to " + address + " timed out after " + limit_text + "ms");
    }
    co_return fail("Connection attempt to " + address + " failed: " + outcome.error);
  }

  using Attempt = decltype(asio::co_spawn(executor, staggered_attempt({}, {}, {}), asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // A deferred attempt does not start until the group is awaited, so the delays share one
    // starting point. At the default stagger three addresses start at 0, 250 and 500 ms, and an
    // early failure does not bring the next start forward. Each limit counts from its own start,
    // so the third times out at 10500 ms.
    attempts.push_back(asio::co_spawn(
        executor, staggered_attempt(ordered[i], tuning.stagger * static_cast<long>(i), tuning.attempt_limit),
        asio::deferred));
  }
  // The group resumes once every attempt has ended, cancelled ones included. order lists indexes
  // as the attempts finished, while errors and outcomes are indexed by launch position.
  auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(attempts))
                                       .async_wait(FirstConnection{}, use_awaitable);

  std::string failures;
  // Going in finishing order reaches the winner before the attempts cancelled on its account,
  // whose errors would otherwise be rethrown. Failures met on the way are collected and used only
  // if no socket turns up.
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);  // only an abort of the whole race
    const auto address = endpoint_text(ordered[index]);
    AttemptOutcome& outcome = outcomes[index];
    if (outcome.socket) {
      if (tuning.log_attempts) {
        log::info(target::kConnection, "Happy Eyeballs: connection attempt succeeded", {log::display("addr", address)});
      }
      co_return std::move(*outcome.socket);
    }
    if (!failures.empty()) failures += "; ";
    if (outcome.timed_out) {
      if (tuning.log_attempts) {
        log::debug_event(target::kConnection, "Happy Eyeballs: connection attempt timed out",
                         {log::display("addr", address)});
      }
      failures += address + ": timed out after " + limit_text + "ms";
    } else {
      if (tuning.log_attempts) {
        log::debug_event(target::kConnection, "Happy Eyeballs: connection attempt failed",
                         {log::display("addr", address), log::display("error", outcome.error)});
      }
      failures += address + ": " + outcome.error;
    }
  }
  co_return fail("All Happy Eyeballs connection attempts failed: " + failures);
}

namespace {

// The resolver's failure in the system's own words.
std::string resolution_error_text(int code, int saved_errno) {
  if (code == EAI_SYSTEM) return std::system_category().message(saved_errno);
  return ::gai_strerror(code);
}

// Both families, stream sockets over TCP, and no flags: an address-configured filter would leave a
// machine with only loopback unable to find "localhost".
Result<std::vector<tcp::endpoint>, std::string> look_up(const NameLookup& lookup, const std::string& host,
                                                        const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // getaddrinfo takes a null name, with no AI_PASSIVE flag set, as the loopback address.
  const char* name = host.empty() ? nullptr : host.c_str();
  int code = lookup ? lookup(name, service.c_str(), &hints, &found) : ::getaddrinfo(name, service.c_str(), &hints, &found);
  int saved_errno = errno;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, [](addrinfo* list) {
    if (list != nullptr) ::freeaddrinfo(list);
  });
  if (code != 0) return fail(resolution_error_text(code, saved_errno));
  std::vector<tcp::endpoint> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The length test keeps the copy below from reading past a short address. Skipping entries can
    // leave the result empty without an error.
    bool usable = (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) ||
                  (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6));
    if (!usable) continue;
    tcp::endpoint endpoint;
    std::size_t size = entry->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Copying the whole sockaddr brings along the port, which the resolver filled in from service,
    // and an IPv6 scope id, which a link-local address needs.
    std::memcpy(endpoint.data(), entry->ai_addr, size);
    endpoint.resize(size);
    addresses.push_back(endpoint);
  }
  return addresses;
}

}  // namespace

asio::awaitable<Result<tcp::socket, std::string>> happy_eyeballs_connect(std::string host, std::uint16_t port,
                                                                         ConnectTuning tuning) {
  const auto where = host + ":" + std::to_string(port);
  std::vector<tcp::endpoint> addresses;
  boost::system::error_code literal_error;
  // An address literal skips the resolver and its thread. IPv6 must come without brackets, as
  // WsRequest holds it.
  auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    addresses.emplace_back(literal, port);
  } else {
    // Named first: g++ 12 destroys a temporary owning resources in a co_await expression twice.
    auto resolve = [lookup = tuning.lookup, host, service = std::to_string(port)] {
      // The captures are copies because this job can outlive the coroutine that started it.
      return look_up(lookup, host, service);
    };
    auto found = co_await await_on_own_thread(std::move(resolve));
    if (!found) co_return fail("DNS resolution failed for " + where + ": " + found.error());
    if (!*found) co_return fail("DNS resolution failed for " + where + ": " + found->error());
    addresses = std::move(*found).value();
    if (addresses.empty()) co_return fail("DNS resolution for " + where + " returned no addresses");
  }
  co_return co_await race_addresses(interleave_addresses(std::move(addresses)), tuning);
}

// With the defaults, attempt 0 gives 500 ms plus a jitter of 0 to 99. Attempt 6 would give 32000,
// is cut to 30000 and gets 0 to 5999 on top, so a delay can exceed max_ms by almost a fifth.
std::chrono::milliseconds ReconnectState::next_delay() {
  // Capping the shift keeps the factor at or below 1048576; a shift of 64 or more would be
  // undefined.
  std::uint32_t shift = std::min<std::uint32_t>(attempt, 20);
  std::uint64_t factor = std::uint64_t{1} << shift;
  // Dividing the limit tests for overflow without causing it; a product too large becomes the
  // maximum and is then cut to max_ms.
  std::uint64_t d = base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                        ? std::numeric_limits<std::uint64_t>::max()
                        : base_ms * factor;
  d = std::min(d, max_ms);
  auto j = static_cast<std::uint64_t>(std::trunc(static_cast<double>(d) * 0.2));
  std::uint64_t r = 0;
  // Below 5 ms the jitter range is empty, and j - 1 would wrap to the largest value.
  if (j > 0) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    r = std::uniform_int_distribution<std::uint64_t>(0, j - 1)(generator);
  }
  if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  // Only a custom cap near the limits could overflow here; the sum then saturates.
  constexpr auto kLongest = static_cast<std::uint64_t>(milliseconds::max().count());
  std::uint64_t total =
      d > std::numeric_limits<std::uint64_t>::max() - r ? std::numeric_limits<std::uint64_t>::max() : d + r;
  return milliseconds(static_cast<milliseconds::rep>(std::min(total, kLongest)));
}

namespace {

// pass returns Failed when it reached no session; Connecting is already published then, so run
// publishes nothing more. Closed and Superseded both follow a session, and Superseded is the one
// that stops the loop.
enum class PassEnd : unsigned char { Failed, Closed, Superseded };

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

class ConnectLoop {
 public:
  ConnectLoop(std::string url, std::optional<std::string> token, SharedState shared, ConnectOptions options)
      : url_(std::move(url)), token_(std::move(token)), shared_(std::move(shared)), options_(std::move(options)) {
    backoff_.base_ms = options_.tuning.backoff_base_ms;
    backoff_.max_ms = options_.tuning.backoff_max_ms;
    if (!options_.publish_status) {
      options_.publish_status = [shared = shared_](ConnectionStatus s) { shared.publish_status(s); };
    }
  }

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      // Keeps this value if pass throws, so neither branch below applies and the loop goes on to
      // the delay.
      PassEnd end = PassEnd::Failed;
      std::exception_ptr failure;
      try {
        end = co_await pass();
      } catch (...) {
        // co_await is not allowed inside a catch handler, and reading the cancellation state needs
        // one, so the exception is kept and dealt with below.
        failure = std::current_exception();
      }
      if (failure) {
        // An abort ends the task; anything else must not stop the agent from reconnecting.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
        log::error(target::kMain, "Hub connection failed unexpectedly; will attempt to reconnect",
                   {log::display("error", failure_text(failure)), log::display("url", url_)});
        // A session that broke this way has ended all the same: the back-off is not Online.
        if (online_) options_.publish_status(ConnectionStatus::Connecting);
      }
      if (end == PassEnd::Superseded) {
        log::warn(target::kMain,
                  "Connection superseded by a newer agent instance; not reconnecting under this identity");
        options_.publish_status(ConnectionStatus::Offline);
        co_return;
      }
      if (end == PassEnd::Closed) {
        log::warn(target::kMain, "Connection closed; will attempt to reconnect");
        options_.publish_status(ConnectionStatus::Connecting);
      }
      auto delay = backoff_.next_delay();
      log::info(target::kMain, "Reconnecting after backoff delay",
                {log::display("delay_ms", static_cast<std::uint64_t>(delay.count()))});
      asio::steady_timer timer(executor, delay);
      // An abort makes this wait throw, outside the try above, and so ends run.
      co_await timer.async_wait(use_awaitable);
    }
  }

 private:
  asio::awaitable<PassEnd> pass() {
    // Cleared first, so a pass that throws before it is online does not make run publish
    // Connecting a second time.
    online_ = false;
    options_.publish_status(ConnectionStatus::Connecting);
    log::info(target::kMain, "Connecting to hub",
              {log::display("attempt", backoff_.attempt), log::display("url", url_)});
    auto request = build_request(url_, token_);
    if (!request) {
      log::error(target::kMain, "Invalid hub WebSocket request; cannot connect",
                 {log::display("error", request.error()), log::display("url", url_)});
      co_return PassEnd::Failed;
    }
    auto host_port = host_port_from_request(*request);
    if (!host_port) {
      log::error(target::kMain, "Failed to parse host/port from ws_url; cannot connect",
                 {log::display("error", host_port.error()), log::display("url", url_)});
      co_return PassEnd::Failed;
    }
    auto socket = co_await happy_eyeballs_connect(host_port->first, host_port->second, options_.tuning);
    if (!socket) {
      log::error(target::kMain, "Happy Eyeballs connection failed (all addresses)",
                 {log::display("error", socket.error()), log::display("url", url_)});
      co_return PassEnd::Failed;
    }
    auto hub = co_await open_hub_socket(std::move(*socket), *request, options_.tuning.handshake_limit);
    if (!hub) {
      log::error(target::kMain, "WebSocket/TLS handshake failed after TCP connect",
                 {log::display("error", hub.error()), log::display("url", url_)});
      co_return PassEnd::Failed;
    }
    log::info(target::kMain, "Connected to hub", {log::display("url", url_)});
    // Reset only after the full handshake, so a hub that accepts TCP but refuses the WebSocket
    // still meets growing delays. A session that closes later is retried after 500 to 599 ms at
    // the defaults.
    backoff_.attempt = 0;
    options_.publish_status(ConnectionStatus::Online);
    online_ = true;
    // The session borrows the socket; hub owns it and stays in this coroutine's frame until the
    // session returns.
    bool superseded = co_await run_session(**hub, shared_, options_.session);
    co_return superseded ? PassEnd::Superseded : PassEnd::Closed;
  }

  std::string url_;
  std::optional<std::string> token_;
  SharedState shared_;
  ConnectOptions options_;
  ReconnectState backoff_;
  bool online_ = false;  // this pass published Online
};

}  // namespace

asio::awaitable<void> run_connect_loop(std::string ws_url, std::optional<std::string> token, SharedState shared,
                                       ConnectOptions options) {
  ConnectLoop loop(std::move(ws_url), std::move(token), std::move(shared), std::move(options));
  co_await loop.run();
}

}  // namespace riruza
