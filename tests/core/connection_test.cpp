/*
 * Checks how a hub connection is made, from the inside out: URL and token become a request,
 * resolved addresses are ordered and raced, failures are spaced by a growing delay, and the whole
 * loop runs against a local hub. The early tests call plain functions; the racing tests run one
 * coroutine and block on its future; the loop tests start a background task and follow it through
 * captured log lines. Those lines go to one shared capture, so tests that count or index them
 * clear it first. Local hubs are declared before the tasks that use them, so that each task stops
 * first.
 */
#include "core/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>

#include "connection_harness.hpp"
#include "util/text.hpp"

namespace riruza {
namespace {

using namespace std::chrono_literals;
using test::TestHub;
namespace asio = boost::asio;

// ---- request, host and port ----

struct RequestCase {
  // An empty host_port_error means that host and port must be extracted and match; otherwise the
  // text is the expected error and host and port go unchecked.
  std::string url;
  std::optional<std::string> token;
  std::string protocols;
  std::string host_header;
  std::string target;
  std::string host_port_error;
  std::string host;
  std::uint16_t port = 0;
};

TEST(BuildRequest, TableOfUrlsAndTokens) {
  // Without a port in the URL, wss gives 443 and ws gives 80, while the Host header stays bare. An
  // IPv6 host keeps its brackets in the header but loses them for connecting: "[::1]:9" becomes
  // "::1" and 9. The scheme matches in any case and the host keeps its spelling. A tab in a token
  // is accepted. A URL without a host still builds a request, and the error comes one step later,
  // from host_port_from_request.
  const std::vector<RequestCase> cases = {
      {"ws://hub.example:3162/api/v1/ws/norl", std::nullopt, "qx-v1", "hub.example:3162", "/api/v1/ws/norl", "",
       "hub.example", 3162},
      {"wss://hub.example:3162/api/v1/ws/norl", "tok-123", "qx-v1, qx-norl-auth.tok-123", "hub.example:3162",
       "/api/v1/ws/norl", "", "hub.example", 3162},
      {"wss://hub.example/api/v1/ws/norl", std::nullopt, "qx-v1", "hub.example", "/api/v1/ws/norl", "", "hub.example",
       443},
      {"ws://hub.example/api/v1/ws/norl", std::nullopt, "qx-v1", "hub.example", "/api/v1/ws/norl", "", "hub.example",
       80},
      {"ws://[::1]:9/x?y=1", std::nullopt, "qx-v1", "[::1]:9", "/x?y=1", "", "::1", 9},
      {"WS://Hub.Example:1/", "a\tb", "qx-v1, qx-norl-auth.a\tb", "Hub.Example:1", "/", "", "Hub.Example", 1},
      {"ws:///api/v1/ws/norl", std::nullopt, "qx-v1", "", "/api/v1/ws/norl", "ws_url is missing a host", "", 0},
      {"ws:/api/v1/ws/norl", std::nullopt, "qx-v1", "", "/api/v1/ws/norl", "ws_url is missing a host", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = build_request(c.url, c.token);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->protocols, c.protocols);
    EXPECT_EQ(request->host_header, c.host_header);
    EXPECT_EQ(request->target, c.target);
    auto host_port = host_port_from_request(*request);
    if (!c.host_port_error.empty()) {
      ASSERT_FALSE(host_port.ok());
      EXPECT_EQ(host_port.error(), c.host_port_error);
      // No value exists to compare after an expected error, and reading one from a failed result
      // would be wrong.
      continue;
    }
    ASSERT_TRUE(host_port.ok()) << host_port.error();
    EXPECT_EQ(host_port->first, c.host);
    EXPECT_EQ(host_port->second, c.port);
  }
}

// These inputs fail in build_request itself, before any host lookup. A port must be all digits and
// fit 16 bits, so both 99999 and 12ab are refused. "hub:1" is read as scheme "hub", not as host
// and port. A line break in the token could add a header of its own, so it is refused, and the
// error text leaves the token out.
TEST(BuildRequest, RefusesWhatCannotBeARequest) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ws://bad host:1/x", std::nullopt, "invalid character in host name: \" \""},
      {"ws://hub\x01:1/x", std::nullopt, "invalid character in host name: \"\\u{1}\""},
      {"ws://hub:99999/x", std::nullopt, "invalid port number"},
      {"ws://hub:12ab/x", std::nullopt, "invalid port number"},
      {"ws://user@hub:1/x", std::nullopt, "a hub URL cannot carry user information"},
      {"http://hub:1/x", std::nullopt, "URL scheme not supported: http"},
      {"hub:1", std::nullopt, "URL scheme not supported: hub"},
      {"ws://hub:1/a b", std::nullopt, "invalid character in URL path: \" \""},
      {"ws://hub:1/x", "secret\r\nX-Evil: 1", "the connection token holds a control character and cannot be sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = build_request(c.url, c.token);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.error);
  }
}

// ---- address order ----

TEST(InterleaveAddresses, AlternatesFamiliesStartingWithIpv6) {
  // make_address parses both families, so this builds the IPv6 endpoints as well.
  auto v4 = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 1); };
  const auto a1 = v4("192.0.2.1"), a2 = v4("192.0.2.2"), b1 = v4("2001:db8::1"), b2 = v4("2001:db8::2"),
             b3 = v4("2001:db8::3");
  struct Case {
    std::vector<tcp::endpoint> in, out;
  };
  // Each family keeps its own order and leftovers go at the end: two IPv4 and three IPv6 addresses
  // give b1, a1, b2, a2, b3. The repeated a1 in the second case shows that duplicates stay, and a
  // list of one family comes back unchanged.
  const std::vector<Case> cases = {
      {{a1, a2, b1, b2, b3}, {b1, a1, b2, a2, b3}},
      {{b1, a1, a2, a1}, {b1, a1, a2, a1}},
      {{a2, a1}, {a2, a1}},
      {{b2, b1}, {b2, b1}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_addresses(c.in), c.out);
  // The brackets keep the port apart from the colons of an IPv6 address.
  EXPECT_EQ(endpoint_text(b1), "[2001:db8::1]:1");
  EXPECT_EQ(endpoint_text(a1), "192.0.2.1:1");
}

// ---- back-off ----

TEST(ReconnectState, DoublesFromBaseToCapWithJitterBelowAFifth) {
  ReconnectState state;
  // Before jitter, the delay is 500 times two to the power of the attempt, up to 30000. Attempt 5
  // gives 16000; attempt 6 would give 32000 and is capped.
  const std::uint64_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  // Jitter is random, so many rounds are needed for a value outside the range to show up. Each
  // round starts from a fresh state, because next_delay advances the attempt.
  for (int round = 0; round < 200; ++round) {
    state = ReconnectState{};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      auto d = static_cast<std::uint64_t>(state.next_delay().count());
      ASSERT_GE(d, expected[i]);
      // The upper bound is exclusive: the first delay lies in 500 to 599, and a capped one in
      // 30000 to 35999, so jitter may exceed the cap.
      ASSERT_LT(d, expected[i] + expected[i] / 5);
      ASSERT_EQ(state.attempt, i + 1);
    }
  }
}

TEST(ReconnectState, SaturatesInsteadOfOverflowing) {
  ReconnectState state;
  // At its largest value the counter must stay put; wrapping to zero would bring back the shortest
  // delays after a very long outage.
  state.attempt = std::numeric_limits<std::uint32_t>::max();
  auto d = static_cast<std::uint64_t>(state.next_delay().count());
  EXPECT_GE(d, 30000u);
  EXPECT_LT(d, 36000u);
  EXPECT_EQ(state.attempt, std::numeric_limits<std::uint32_t>::max());

  ReconnectState huge;
  // Doubling 2^60 twenty times would need 2^80, beyond 64 bits. The cap is no help here either,
  // since it is larger than a signed millisecond count can hold, so the result has to stop at the
  // largest duration.
  huge.base_ms = std::uint64_t{1} << 60;
  huge.max_ms = std::numeric_limits<std::uint64_t>::max();
  huge.attempt = 20;
  EXPECT_EQ(huge.next_delay(), std::chrono::milliseconds::max());
}

// ---- address racing ----

// A loopback port with nothing listening: connects are refused.
std::uint16_t refused_port() {
  // The zeroed address leaves the port at 0, so the kernel picks a free one on bind and
  // getsockname reads it back. The socket is never put into listening state and is closed before
  // the port is used.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Plain values taken from the result, so the test thread can inspect the outcome after the socket
// itself is gone.
struct Raced {
  bool ok = false;
  std::string error;
  std::string peer;
  bool cloexec = false;
};

// Takes the result by value, so a connected socket closes when this returns. The peer and the
// descriptor flags must be read before that.
Raced to_raced(Result<tcp::socket, std::string> r) {
  if (!r) return {false, r.error(), {}, false};
  // Close-on-exec keeps the connection from leaking into child processes that the program starts.
  int flags = ::fcntl(r->native_handle(), F_GETFD);
  return {true, {}, endpoint_text(r->remote_endpoint()), (flags & FD_CLOEXEC) != 0};
}

// race hands over a ready address list and tests the racing alone, while connect starts from a
// host name and includes resolution. Both spawn a coroutine on a new strand and block the test
// thread on its future, which also rethrows anything the coroutine throws.
class Racing : public ::testing::Test {
 protected:
  Raced race(std::vector<tcp::endpoint> endpoints, ConnectTuning tuning = {}) {
    return asio::co_spawn(
               asio::make_strand(runtime_.io()),
               [endpoints, tuning]() -> asio::awaitable<Raced> {
                 // co_spawn keeps the lambda alive until the coroutine ends, so the captured
                 // endpoints and tuning stay valid across the suspension.
                 co_return to_raced(co_await race_addresses(endpoints, tuning));
               },
               asio::use_future)
        .get();
  }
  Raced connect(std::string host, std::uint16_t port, ConnectTuning tuning = {}) {
    return asio::co_spawn(
               asio::make_strand(runtime_.io()),
               [host, port, tuning]() -> asio::awaitable<Raced> {
                 co_return to_raced(co_await happy_eyeballs_connect(host, port, tuning));
               },
               asio::use_future)
        .get();
  }

  Runtime runtime_{3};
};

// With a single address the error names that attempt directly, without the "All Happy Eyeballs
// connection attempts failed" list that several addresses produce.
TEST_F(Racing, OneRefusedAddressNamesItAndTheRefusal) {
  auto port = refused_port();
  auto r = connect("127.0.0.1", port);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Connection attempt to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
}

TEST_F(Racing, OneUnansweringAddressTimesOut) {
  test::UnansweringAddress silent;
  ConnectTuning tuning;
  // A short limit keeps the test quick, and the same figure must appear in the error text.
  tuning.attempt_limit = 150ms;
  auto r = connect("127.0.0.1", silent.port(), tuning);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Connection attempt to 127.0.0.1:" + std::to_string(silent.port()) + " timed out after 150ms");
}

TEST_F(Racing, LaterAddressWinsOverOneThatNeverAnswers) {
  test::clear_logs();
  const auto& logs = test::logs();
  test::UnansweringAddress silent;
  TestHub hub;
  // The silent address comes first, so success shows that the second attempt starts while the
  // first is still pending.
  auto r = race({loopback(silent.port()), loopback(hub.port())});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_TRUE(r.cloexec);
  auto won = logs.events("Happy Eyeballs: connection attempt succeeded");
  // One winner is logged, even though two attempts were started. The assertion also guards the
  // indexing below.
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(test::log_field(won[0], "addr"), "127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_NE(won[0].find(" INFO DE_Riruza::connection: "), std::string::npos) << won[0];
}

// The window's HTTP requests race addresses too, but log nothing.
TEST_F(Racing, RaceWithoutLoggingStaysSilent) {
  test::clear_logs();
  const auto& logs = test::logs();
  // The refused address goes first, so both a failed and a successful attempt take place, and
  // neither may leave a line.
  auto refused = refused_port();
  TestHub hub;
  ConnectTuning tuning;
  tuning.log_attempts = false;
  auto r = race({loopback(refused), loopback(hub.port())}, tuning);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_TRUE(logs.with({"Happy Eyeballs"}).empty());
}

TEST_F(Racing, FailuresAreListedInTheOrderTheAttemptsEnded) {
  test::UnansweringAddress silent;
  auto refused = refused_port();
  ConnectTuning tuning;
  tuning.attempt_limit = 600ms;  // the first attempt outlives the second's refusal at 250 ms
  auto r = race({loopback(silent.port()), loopback(refused)}, tuning);
  EXPECT_FALSE(r.ok);
  // The refused address is second in the input but first in the text, because its attempt ends
  // first. A limit shorter than the wait before the second attempt would reverse the two.
  EXPECT_EQ(r.error, "All Happy Eyeballs connection attempts failed: 127.0.0.1:" + std::to_string(refused) +
                         ": Connection refused; 127.0.0.1:" + std::to_string(silent.port()) +
                         ": timed out after 600ms");
}

TEST_F(Racing, ResolvesNamesAndConnects) {
  TestHub hub;
  // The name may also resolve to the IPv6 loopback address; the connection must still end up at
  // the hub's IPv4 address.
  auto r = connect("localhost", hub.port());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(hub.port()));

  // The .invalid top-level domain is reserved, so this name is not expected to exist in any DNS.
  auto unresolvable = connect("no-such-host.invalid", 1);
  EXPECT_FALSE(unresolvable.ok);
  // The system resolver itself says why.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The reason for a failed lookup can differ between machines, for instance with and without a
  // network. Asking the same resolver here gives the expected text for this one.
  int failure = ::getaddrinfo("no-such-host.invalid", "1", &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  ASSERT_NE(failure, 0);
  EXPECT_EQ(unresolvable.error,
            std::string("DNS resolution failed for no-such-host.invalid:1: ") + ::gai_strerror(failure));
}

// ---- the connect loop against a hub ----

class ConnectLoopTest : public ::testing::Test {
 protected:
  // Log lines from an earlier test would satisfy waits at once and shift the indexes into
  // delays().
  void SetUp() override { test::clear_logs(); }

  // Returns the logged back-off delays in order, in milliseconds. A line without the field counts
  // as 0, which fails the lower bounds the tests check.
  static std::vector<std::uint64_t> delays() {
    std::vector<std::uint64_t> out;
    for (const auto& line : test::logs().events("Reconnecting after backoff delay")) {
      out.push_back(std::stoull(test::log_field(line, "delay_ms").value_or("0")));
    }
    return out;
  }

  // Tasks are locals of the test body, so they are destroyed, and waited for, before this runtime
  // goes.
  Runtime runtime_{3};
  SharedState shared_ = test::make_test_state();
};

TEST_F(ConnectLoopTest, HandshakeCarriesOnlyTheStandardHeadersAndTheSubprotocols) {
  struct Case {
    std::optional<std::string> token;
    std::string protocols;
  };
  for (const auto& c : {Case{std::nullopt, "qx-v1"}, Case{"t0k.en-1", "qx-v1, qx-norl-auth.t0k.en-1"}}) {
    TestHub hub;
    test::ConnectTask task(runtime_, hub.ws_url(), c.token, shared_);
    auto connection = hub.accept();
    ASSERT_TRUE(connection);
    const auto& request = connection->request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/ws/norl");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // Header order and letter case are not part of the check, so the names are sorted and compared
    // without regard to case. The expected list is already in that order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
    std::vector<std::string> expected = {
        "Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol", "Sec-WebSocket-Version", "Upgrade"};
    // Equal sizes rule out extra headers, and also make the indexing in the next loop valid.
    ASSERT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(text::iequals_ascii(names[i], expected[i])) << names[i];
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(hub.port()));
    EXPECT_TRUE(text::iequals_ascii(request.header("Upgrade").value_or(""), "websocket"));
    EXPECT_TRUE(text::iequals_ascii(request.header("Connection").value_or(""), "upgrade"));
    EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
    // The key is 16 random bytes in base64, which takes 24 characters with padding.
    EXPECT_EQ(request.header("Sec-WebSocket-Key").value_or("").size(), 24u);
    EXPECT_EQ(request.header("Sec-WebSocket-Protocol"), c.protocols);
    // Version and token share one comma-separated header instead of being sent as two.
    EXPECT_EQ(request.count("Sec-WebSocket-Protocol"), 1u);
    ASSERT_TRUE(test::logs().wait_for("Connected to hub"));
  }
}

TEST_F(ConnectLoopTest, AnswerWithoutAnOfferedSubprotocolFailsTheHandshake) {
  using Protocol = test::HubBehaviour::Protocol;
  struct Case {
    Protocol protocol;
    std::string fixed;
  };
  // The client offers qx-v1 and its own token entry. It must refuse no answer, an unknown
  // protocol, an entry for another token, and a list, even one made of offered names: the hub has
  // to pick exactly one.
  for (const auto& c : {Case{Protocol::None, ""}, Case{Protocol::Fixed, "qx-v2"},
                        Case{Protocol::Fixed, "qx-norl-auth.someone-else"}, Case{Protocol::Fixed, "qx-v1, qx-v1"}}) {
    SCOPED_TRACE(c.fixed);
    test::clear_logs();
    test::HubOptions options;
    options.behaviour.protocol = c.protocol;
    options.behaviour.fixed_protocol = c.fixed;
    TestHub hub(options);
    // Subscribed before the task starts, so that the first status is not missed.
    test::StatusLog statuses(shared_);
    test::ConnectTask task(runtime_, hub.ws_url(), "tok", shared_);
    ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay"));
    auto failed = test::logs().events("WebSocket/TLS handshake failed after TCP connect");
    // The default back-off leaves at least 500 ms before the next attempt, so the log holds one
    // failure at this point.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(test::log_field(failed[0], "url"), hub.ws_url());
    EXPECT_TRUE(test::logs().events("Connected to hub").empty());
    // The status must not show a connection that the subprotocol check then rejects.
    for (auto s : statuses.seen()) EXPECT_EQ(s, ConnectionStatus::Connecting);
  }
}

TEST_F(ConnectLoopTest, BackOffGrowsOverFailuresAndRestartsAfterASession) {
  TestHub hub;
  // Starting and then stopping the hub yields a port that refuses connections now and can be
  // served again by restart().
  hub.stop();
  ConnectOptions options;
  options.tuning.backoff_base_ms = 20;
  options.tuning.backoff_max_ms = 80;
  test::ConnectTask task(runtime_, hub.ws_url(), std::nullopt, shared_, options);
  ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay", 5));
  hub.restart();
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(test::logs().wait_for("Connected to hub"));
  // Taken after the connection is up, so it counts the delays of the failed phase, however many
  // there were. It is therefore also the index of the first delay after the session.
  auto before_session = delays().size();
  connection->close();
  ASSERT_TRUE(test::logs().wait_for("Connection closed; will attempt to reconnect"));
  ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay", before_session + 1));

  auto d = delays();
  // Doubling from 20 gives 40 and 80, then the cap holds. With jitter below a fifth, the second
  // delay lies in 40 to 47.
  const std::uint64_t expected[] = {20, 40, 80, 80, 80};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_GE(d[i], expected[i]);
    EXPECT_LT(d[i], expected[i] + expected[i] / 5);
  }
  EXPECT_GE(d[before_session], 20u);  // reset by the successful handshake
  EXPECT_LT(d[before_session], 24u);

  std::vector<std::string> attempts;
  for (const auto& line : test::logs().events("Connecting to hub")) {
    attempts.push_back(test::log_field(line, "attempt").value_or(""));
  }
  ASSERT_GE(attempts.size(), 3u);
  // The logged attempt number counts failures since the last reset, so the very first try shows 0.
  EXPECT_EQ(attempts[0], "0");
  EXPECT_EQ(attempts[1], "1");
  EXPECT_EQ(attempts[2], "2");
  auto failed = test::logs().events("Happy Eyeballs connection failed (all addresses)");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(test::log_field(failed[0], "error"),
            "Connection attempt to 127.0.0.1:" + std::to_string(hub.port()) + " failed: Connection refused");
}

TEST_F(ConnectLoopTest, FirstDelayWithTheDefaultBaseIsHalfASecondPlusJitter) {
  ConnectOptions options;
  test::ConnectTask task(runtime_, "ws://127.0.0.1:" + std::to_string(refused_port()) + "/api/v1/ws/norl", std::nullopt,
                         shared_, options);
  ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay"));
  auto d = delays();
  // The default base is 500 and jitter adds less than 100.
  EXPECT_GE(d[0], 500u);
  EXPECT_LT(d[0], 600u);
}

TEST_F(ConnectLoopTest, UnusableUrlIsReportedAndRetried) {
  // This URL passes build_request and fails when the host is extracted. The loop treats that like
  // a failed connection and backs off instead of ending.
  test::ConnectTask missing_host(runtime_, "ws:///api/v1/ws/norl", std::nullopt, shared_);
  ASSERT_TRUE(test::logs().wait_for("Failed to parse host/port from ws_url; cannot connect"));
  ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay"));
  auto line = test::logs().events("Failed to parse host/port from ws_url; cannot connect")[0];
  EXPECT_EQ(test::log_field(line, "error"), "ws_url is missing a host");

  // The line break makes build_request refuse the token, so no connection is tried. The first task
  // is still retrying in the background and logs to the same capture.
  test::ConnectTask bad_token(runtime_, "ws://127.0.0.1:1/api/v1/ws/norl", "secret\nline", shared_);
  ASSERT_TRUE(test::logs().wait_for("Invalid hub WebSocket request; cannot connect"));
  // Checks every captured line, not just the error, since the token must not reach the log in any
  // message.
  for (const auto& l : test::logs().lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ConnectLoopTest, HubThatStallsAfterTcpConnectFailsTheHandshakeAndIsRetried) {
  // The hub accepts the TCP connection and then says nothing. Over ws the client waits for the
  // upgrade answer, over wss already for the TLS handshake, and one limit has to cover both.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::clear_logs();
    test::trust_test_ca();
    test::HubOptions options;
    options.tls = tls;
    options.behaviour.stall_after_connect = true;
    TestHub hub(options);
    ConnectOptions connect;
    connect.tuning.handshake_limit = 200ms;
    connect.tuning.backoff_base_ms = 10;
    test::ConnectTask task(runtime_, hub.ws_url(), std::nullopt, shared_, connect);
    ASSERT_TRUE(test::logs().wait_for("WebSocket/TLS handshake failed after TCP connect"));
    auto line = test::logs().events("WebSocket/TLS handshake failed after TCP connect")[0];
    EXPECT_NE(line.find("timeout"), std::string::npos) << line;
    // Counts TCP connections because a stalled hub never gets as far as a WebSocket that accept()
    // could return.
    EXPECT_TRUE(hub.wait_tcp_connections(2));  // backed off and tried again
  }
}

TEST_F(ConnectLoopTest, TlsVerifiesTheHubAgainstTrustedRootsAndItsName) {
  test::trust_test_ca();
  // The certificate has to match both a DNS name and an IP address, which are checked against
  // different kinds of entries in it.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    test::clear_logs();
    test::HubOptions options;
    options.tls = true;
    TestHub hub(options);
    test::ConnectTask task(runtime_, hub.ws_url(host), "tok", shared_);
    auto connection = hub.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->request().header("Host"), host + ":" + std::to_string(hub.port()));
    ASSERT_TRUE(test::logs().wait_for("Connected to hub"));
    auto first = test::parse_frame(connection->next_text());
    // The first frame after the handshake is the device policy, which shows that a session really
    // started over TLS.
    EXPECT_EQ(first["method"], "device.policy");
  }

  struct Refusal {
    bool other_certificate;
    bool trusted;
    std::string reason;
  };
  // Each case breaks one condition: first a trusted issuer with a certificate for another name,
  // then the right certificate with no trusted issuer.
  for (const auto& c :
       {Refusal{true, true, "hostname mismatch"}, Refusal{false, false, "unable to get local issuer certificate"}}) {
    SCOPED_TRACE(c.reason);
    test::clear_logs();
    // OpenSSL reads its default roots from the file named by SSL_CERT_FILE, so a path that does
    // not exist leaves the test CA unknown.
    if (c.trusted) {
      test::trust_test_ca();
    } else {
      ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    }
    test::HubOptions options;
    options.tls = true;
    options.other_certificate = c.other_certificate;
    TestHub hub(options);
    test::ConnectTask task(runtime_, hub.ws_url("localhost"), std::nullopt, shared_);
    ASSERT_TRUE(test::logs().wait_for("WebSocket/TLS handshake failed after TCP connect"));
    auto line = test::logs().events("WebSocket/TLS handshake failed after TCP connect")[0];
    EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    // The client must give up during TLS, before sending its upgrade request and the token header
    // it can carry, so the hub has no connection to hand out.
    EXPECT_FALSE(hub.accept(100ms));
  }
  // The environment belongs to the whole process, so trust is put back for the tests that follow.
  test::trust_test_ca();
}

}  // namespace
}  // namespace riruza
