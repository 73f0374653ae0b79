/*
 * Runs the pairing exchange against a hub inside the test process and looks at both ends: the
 * request the hub recorded and the error text the caller gets. pair() lets the tests call the
 * coroutine like a plain function, by running a private io_context on the calling thread until the
 * exchange is over.
 */
#include "core/pairing.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/test_hub.hpp"

namespace riruza {
namespace {

namespace asio = boost::asio;

Result<PairingExchangeResponse, std::string> pair(HubConfig config, std::string code) {
  // A future needs a default value, which a Result has not.
  using Outcome = std::optional<Result<PairingExchangeResponse, std::string>>;
  // Takes its arguments by value so that they live in the coroutine frame until the exchange ends.
  auto exchange = [](HubConfig config, std::string code) -> asio::awaitable<Outcome> {
    co_return co_await pair_with_hub(std::move(config), std::move(code));
  };
  asio::io_context io;
  auto done = asio::co_spawn(io, exchange(std::move(config), std::move(code)), asio::use_future);
  // Returns once no work is left, so the future is ready when it is read below.
  io.run();
  return *done.get();
}

HubConfig local_hub(std::uint16_t port, bool tls) {
  return HubConfig{ConnectionMode::Remote, "localhost", port, tls, "Custom"};
}

TEST(PairWithHub, HubOrigin) {
  HubConfig cloud = HubConfig::default_config();
  EXPECT_EQ(hub_http_origin(cloud), "https://" + cloud.hostname + ":3162");
  EXPECT_EQ(hub_http_origin(HubConfig{ConnectionMode::Local, "devhub", 8080, false, "Custom"}), "http://devhub:8080");
}

// The code goes as typed, blanks included, to the exchange endpoint over the hub's scheme; a refusal
// without a body is the short failure text.
TEST(PairWithHub, PostsTheCodeAsTyped) {
  test::trust_test_ca();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    test::HubOptions options;
    options.tls = tls;
    options.behaviour.http_status = 400;
    test::TestHub hub(options);
    auto outcome = pair(local_hub(hub.port(), tls), "  AB-12 ");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Pairing exchange failed (HTTP 400)");
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/norl/pairing/exchange");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as parsed JSON: layout does not matter, but a trimmed code or a further member
    // fails.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"code", "  AB-12 "}}));
  }
}

TEST(PairWithHub, UnreachableHubNamesTheExchangeUrl) {
  // Starting a hub and stopping it again yields a port on which nothing listens any more.
  test::TestHub hub;
  std::uint16_t port = hub.port();
  hub.stop();
  auto outcome = pair(local_hub(port, false), "AB-12");
  ASSERT_FALSE(outcome);
  std::string prefix = "Failed to reach hub at http://localhost:" + std::to_string(port) +
                       "/api/v1/norl/pairing/exchange: ";
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(outcome.error().rfind(prefix, 0), 0u) << outcome.error();
  EXPECT_GT(outcome.error().size(), prefix.size()) << "the client's own error text follows";
}

}  // namespace
}  // namespace riruza
