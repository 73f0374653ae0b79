// The built agent when the hub is behind TLS, replaces it, goes away, or sends very large frames.
#include <gtest/gtest.h>

#include <random>

#include "hub_agent.hpp"
#include "util/base64.hpp"

namespace riruza {
namespace {

using test::AgentAgainstHub;
using test::eventually;
using test::HubOptions;
using test::Json;
using test::read_file;

// Yields 0 when the field is absent, so a line without it fails the lower bound in the back-off
// test instead of throwing. The 9 is the length of "delay_ms=", and stoull stops at the first
// character that is not a digit.
std::uint64_t delay_of(const std::string& line) {
  auto at = line.find("delay_ms=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 9));
}

TEST(HubTls, ServesOverTlsTrustingTheTestCa) {
  HubOptions options;
  options.tls = true;
  AgentAgainstHub env(options);
  auto first = env.connect(true, "localhost");
  ASSERT_TRUE(first) << env.log();
  EXPECT_EQ(Json::parse(*first)["method"], "device.policy");
  // A session serves data source requests only on the grants pushed to it, so this comes before
  // the first call.
  env.push_grants();
  test::write_file(env.data() / "a.txt", "over tls");
  auto reply = env.call(1, "fs.read", {{"path", "a.txt"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["result"]["content"], "over tls");
}

TEST(HubTls, AnUntrustedCertificateFailsTheHandshakeAndBacksOff) {
  HubOptions options;
  options.tls = true;
  AgentAgainstHub env(options);
  // The system's roots do not know the test CA.
  env.start(true, "localhost", false);
  // No first frame will come, so the back-off line is what shows that the attempt has ended.
  // Counting requests before that would find zero whatever the agent did.
  ASSERT_TRUE(eventually([&] { return !env.log_lines_with("Reconnecting after backoff delay").empty(); }))
      << env.log();
  // The token travels in the upgrade request, so zero requests also means that it was not sent to
  // a hub whose certificate failed.
  EXPECT_EQ(env.hub().requests().size(), 0u);
  EXPECT_NE(env.log().find("certificate verify failed"), std::string::npos) << env.log();
}

TEST(HubReplaced, EndsTheSessionWithoutReconnecting) {
  AgentAgainstHub env;
  ASSERT_TRUE(env.connect()) << env.log();
  // A notification without an id, so no reply is awaited; the effects to look for are the log
  // lines and the closed connection.
  env.conn()->send_text(R"({"jsonrpc":"2.0","method":"agent.replaced","params":{"reason":"newer","replacedAt":"t1"}})");
  EXPECT_TRUE(eventually([&] {
    return !env.log_lines_with("Connection superseded by a newer agent instance").empty();
  })) << env.log();
  // Differs from the awaited message only in its last word. It is read once without waiting, so
  // the agent must log it before the "instance" line.
  auto notice = env.log_lines_with("Connection superseded by a newer agent connection");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_NE(notice[0].find("reason=newer replaced_at=t1"), std::string::npos) << notice[0];
  EXPECT_TRUE(env.conn()->wait_closed());
  // A reconnect would come after 500-599 ms; none comes, and no back-off is taken.
  EXPECT_FALSE(env.hub().wait_tcp_connections(2, std::chrono::milliseconds(1500)));
  // Checked after the 1500 ms wait above, so a back-off line logged late would be seen as well.
  EXPECT_TRUE(env.log_lines_with("Reconnecting after backoff delay").empty());
}

TEST(HubBackoff, DelaysGrowWhileTheHubIsAway) {
  AgentAgainstHub env;
  ASSERT_TRUE(env.connect()) << env.log();
  env.hub().stop();
  std::vector<std::string> lines;
  // The predicate refills lines on each poll, so after success it holds at least three delays,
  // oldest first. Further attempts may add more, and the loop below judges just the first three.
  ASSERT_TRUE(eventually([&] {
    lines = env.log_lines_with("Reconnecting after backoff delay");
    return lines.size() >= 3;
  })) << env.log();
  // After a closed session the back-off starts again at 500 ms, then doubles; jitter stays below 20 %.
  const std::uint64_t bases[] = {500, 1000, 2000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(delay_of(lines[i]), bases[i]) << lines[i];
    // A fifth of the base is the 20 % bound: the ranges are 500-599, 1000-1199 and 2000-2399 ms,
    // which do not overlap, so a delay that failed to double is caught.
    EXPECT_LT(delay_of(lines[i]), bases[i] + bases[i] / 5) << lines[i];
  }
  // Failed attempts must not repeat this message: it belongs to the one session that was open,
  // however many retries follow.
  EXPECT_EQ(env.log_lines_with("Connection closed; will attempt to reconnect").size(), 1u);
}

TEST(HubRestart, ALongRequestIsStillRecordedAndTheAgentComesBack) {
  AgentAgainstHub env;
  ASSERT_TRUE(env.connect()) << env.log();
  env.push_grants();
  // The command waits for a file the test creates once the hub is back, so no timing is assumed.
  Json op = {{"command", "sh"},
             {"args", {"-c", "touch started; while [ ! -e go ]; do sleep 0.05; done; echo finished"}}};
  // Sent directly because env.call waits for the reply, and this command cannot finish until the
  // file "go" exists.
  env.conn()->send_text(Json{{"jsonrpc", "2.0"}, {"id", "long"}, {"method", "fs.execute"},
                             {"params", {{"operation", op}}}, {"envelope", {{"dsConnectionId", AgentAgainstHub::kDs}}}}
                            .dump());
  // Proves that the command is running before the hub goes away; otherwise the request might be
  // lost unread and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(env.data() / "started"); }));
  env.hub().stop();
  env.hub().restart();
  ASSERT_TRUE(env.reconnect()) << env.log();
  // Written only after the reconnect, so the command outlives the session that asked for it.
  test::write_file(env.data() / "go", "");
  auto lines = env.activity_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  Json entry = Json::parse(lines[0]);
  EXPECT_EQ(entry["method"], "fs.execute");
  // The recorded outcome is the command's own, although the connection that asked for it is gone.
  EXPECT_EQ(entry["outcome"], (Json{{"status", "success"}}));
  // The grants were the old session's; the new session still serves requests once they are pushed.
  env.push_grants();
  test::write_file(env.data() / "b.txt", "b");
  auto reply = env.call(2, "fs.read", {{"path", "b.txt"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["result"]["content"], "b");
}

TEST(HubLargeFrames, TwentyMebibyteFramesBothWays) {
  AgentAgainstHub env;
  ASSERT_TRUE(env.connect()) << env.log();
  env.push_grants();
  std::string bytes(16u << 20, '\0');
  // The fixed seed gives the same bytes on each run. Random bytes are not valid UTF-8, which is
  // why the read below must come back as base64 rather than as text.
  std::mt19937 gen(7);
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
  std::string encoded = base64::encode(bytes);
  // Base64 turns 3 bytes into 4 characters: 16,777,216 bytes become 22,369,624 characters, above
  // the 20,971,520 checked here. The JSON around them only makes the frame longer.
  ASSERT_GT(encoded.size(), 20u << 20);
  auto written = env.call("w", "fs.write", {{"path", "big.bin"}, {"contentBase64", encoded}});
  ASSERT_TRUE(written) << env.log();
  EXPECT_EQ(Json::parse(*written)["result"]["bytesWritten"], bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(read_file(env.data() / "big.bin") == bytes);
  auto read = env.call("r", "fs.read", {{"path", "big.bin"}});
  ASSERT_TRUE(read) << env.log();
  Json result = Json::parse(*read)["result"];
  EXPECT_EQ(result["contentEncoding"], "base64");
  EXPECT_TRUE(result["content"].get<std::string>() == encoded);
}

}  // namespace
}  // namespace riruza
