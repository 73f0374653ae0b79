#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "connection_harness.hpp"
#include "core/command_loop.hpp"
#include "support/test_support.hpp"

// g++ 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace riruza {
namespace {

using namespace std::chrono_literals;
using test::TestHub;
namespace asio = boost::asio;

HubConfig hub_config_for(const TestHub& hub, std::string hub_name = "Test Hub") {
  HubConfig config;
  config.mode = ConnectionMode::Local;
  config.hostname = "127.0.0.1";
  config.port = hub.port();
  config.use_tls = false;
  config.hub_name = std::move(hub_name);
  return config;
}

TEST(HubUrls, BuiltFromTheConfigurationAsWritten) {
  HubConfig config;
  config.hostname = "hub.example";
  config.port = 3162;
  config.use_tls = true;
  EXPECT_EQ(hub_ws_url(config), "wss://hub.example:3162/api/v1/ws/norl");
  EXPECT_EQ(hub_revoke_url(config, "c-1"), "https://hub.example:3162/api/v1/norl/connections/c-1/revoke");
  config.use_tls = false;
  config.mode = ConnectionMode::Local;
  config.hostname = "::1";
  EXPECT_EQ(hub_ws_url(config), "ws://::1:3162/api/v1/ws/norl");
  EXPECT_EQ(hub_revoke_url(config, "c-1"), "http://::1:3162/api/v1/norl/connections/c-1/revoke");
}

class CommandLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_logs();
    ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
    CommandLoopOptions options;
    options.task_executor = runtime_.io().get_executor();
    options.connect.session.request_executor = runtime_.io().get_executor();
    options.connect.session.blocking_pool = &runtime_.blocking_pool();
    options.connect.tuning.backoff_base_ms = 10;
    auto [sender, receiver] = CommandQueue::make();
    sender_.emplace(std::move(sender));
    loop_done_ = asio::co_spawn(runtime_.io(), command_loop(std::move(receiver), shared_, options), asio::use_future);
  }
  void TearDown() override {
    sender_.reset();
    EXPECT_EQ(loop_done_.wait_for(10s), std::future_status::ready);
  }

  void send(AgentCommand command) { sender_->send(std::move(command)); }
  std::filesystem::path config_dir() const { return config_home_.path() / "qx-bridge"; }
  std::vector<std::string> deleted() {
    std::lock_guard lock(calls_->mutex);
    return calls_->deleted;
  }

  test::TempDir config_home_;
  std::shared_ptr<test::FakeCredentialStore::Calls> calls_ = std::make_shared<test::FakeCredentialStore::Calls>();
  SharedState shared_ = test::make_test_state(DevicePolicy::default_policy(), calls_);
  test::StatusLog statuses_{shared_};
  Runtime runtime_{3};
  std::optional<CommandSender> sender_;
  std::future<void> loop_done_;
};

TEST_F(CommandLoopTest, StopBeforeAnyConnectWarnsAndPublishesOffline) {
  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  EXPECT_EQ(test::logs().events("Stop requested with no active hub config; skipping revoke call").size(), 1u);
  EXPECT_EQ(statuses_.seen(), std::vector<ConnectionStatus>{ConnectionStatus::Offline});
}

TEST_F(CommandLoopTest, ConnectSavesTheHubGoesOnlineAndStopTearsDown) {
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), std::nullopt});
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request().header("Sec-WebSocket-Protocol"), "qx-v1");
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Online));

  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  auto saved = load_hub_config(config_dir() / "qx-bridge.json");  // saved before the Stop was taken
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, hub_config_for(hub));
  EXPECT_TRUE(connection->wait_closed());
  EXPECT_EQ(test::logs()
                .events("No known connectionId for the active session; cannot call the norl revoke endpoint (see "
                        "revoke_connection doc comment for the handshake-parsing gap). Proceeding to tear down local "
                        "state without server-side revoke.")
                .size(),
            1u);
  EXPECT_TRUE(deleted().empty());
  EXPECT_EQ(statuses_.seen(), (std::vector<ConnectionStatus>{ConnectionStatus::Connecting, ConnectionStatus::Connecting,
                                                             ConnectionStatus::Online, ConnectionStatus::Offline}));
  // The aborted task publishes nothing after the command that aborted it.
  EXPECT_FALSE(hub.accept(300ms));
  EXPECT_EQ(statuses_.seen().back(), ConnectionStatus::Offline);
}

TEST_F(CommandLoopTest, SecondConnectReplacesTheFirst) {
  TestHub first;
  TestHub second;
  send(ConnectCommand{hub_config_for(first, "First"), "tok-1"});
  auto one = first.accept();
  ASSERT_TRUE(one);
  send(ConnectCommand{hub_config_for(second, "Second"), std::nullopt});
  auto two = second.accept();
  ASSERT_TRUE(two);
  EXPECT_TRUE(one->wait_closed());
  EXPECT_EQ(two->request().header("Sec-WebSocket-Protocol"), "qx-v1");
  EXPECT_FALSE(first.accept(300ms));  // the first task is gone, not reconnecting
  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  auto saved = load_hub_config(config_dir() / "qx-bridge.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->hub_name, "Second");
  EXPECT_EQ(test::read_file(config_dir() / "qx-bridge.json").find("tok-1"), std::string::npos);
}

TEST_F(CommandLoopTest, UnsavableConfigurationStillConnects) {
  test::write_file(config_home_.path() / "qx-bridge", "a file where the folder should be");
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), std::nullopt});
  ASSERT_TRUE(hub.accept());
  ASSERT_TRUE(test::logs().wait_for("Failed to auto-save hub config"));
}

TEST_F(CommandLoopTest, RevocationWithAKnownConnectionId) {
  struct Case {
    unsigned status;
    bool revoked;
    std::string error;
  };
  for (const auto& c :
       {Case{200, true, ""}, Case{204, true, ""}, Case{404, false, "revoke endpoint returned status 404 Not Found"},
        Case{500, false, "revoke endpoint returned status 500 Internal Server Error"},
        Case{520, false, "revoke endpoint returned status 520"}}) {
    SCOPED_TRACE(c.status);
    test::clear_logs();
    {
      std::lock_guard lock(calls_->mutex);
      calls_->deleted.clear();
    }
    test::HubOptions options;
    options.behaviour.http_status = c.status;
    TestHub hub(options);
    send(ConnectCommand{hub_config_for(hub, "Paired"), "tok"});
    ASSERT_TRUE(hub.accept());
    shared_.connection_id->set(std::string("conn-42"));
    auto seen = statuses_.seen();
    auto offline_before = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), ConnectionStatus::Offline));
    send(StopCommand{});
    ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline, offline_before + 1));
    ASSERT_TRUE(test::logs().wait_for(c.revoked ? "Successfully revoked norl connection"
                                                : "Failed to call norl connection revoke endpoint before "
                                                  "disconnect; leaving stored token intact"));
    std::vector<test::CapturedRequest> posts;
    for (auto& r : hub.requests()) {
      if (r.method == "POST") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/v1/norl/connections/conn-42/revoke");
    EXPECT_TRUE(posts[0].body.empty());
    EXPECT_FALSE(posts[0].header("Authorization"));
    EXPECT_FALSE(posts[0].header("Sec-WebSocket-Protocol"));
    if (c.revoked) {
      auto line = test::logs().events("Successfully revoked norl connection")[0];
      EXPECT_EQ(test::log_field(line, "connection_id"), "conn-42");
      EXPECT_EQ(deleted(), std::vector<std::string>{"Paired"});
    } else {
      auto line = test::logs().events(
          "Failed to call norl connection revoke endpoint before disconnect; leaving stored token intact")[0];
      EXPECT_EQ(test::log_field(line, "error"), c.error);
      EXPECT_TRUE(deleted().empty());
    }
    shared_.connection_id->set(std::nullopt);
  }
}

TEST_F(CommandLoopTest, RevocationTransportFailureKeepsTheToken) {
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), "tok"});
  ASSERT_TRUE(hub.accept());
  hub.stop();
  shared_.connection_id->set(std::string("conn-1"));
  send(StopCommand{});
  ASSERT_TRUE(test::logs().wait_for(
      "Failed to call norl connection revoke endpoint before disconnect; leaving stored token intact"));
  auto line = test::logs().events(
      "Failed to call norl connection revoke endpoint before disconnect; leaving stored token intact")[0];
  EXPECT_EQ(test::log_field(line, "error"),
            "Connection attempt to 127.0.0.1:" + std::to_string(hub.port()) + " failed: Connection refused");
  EXPECT_TRUE(deleted().empty());
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
}

TEST_F(CommandLoopTest, PolicyUpdateIsSavedAppliedAndAnnounced) {
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), std::nullopt});
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(test::parse_frame(connection->next_text())["method"], "device.policy");

  DevicePolicy policy;
  policy.root_paths = {{"/srv", false, true}};
  policy.allowed_commands = {"git"};
  send(UpdateDevicePolicyCommand{policy});
  auto frame = test::parse_frame(connection->next_text());
  EXPECT_EQ(frame["method"], "device.policy");
  EXPECT_EQ(frame["params"]["allowedCommands"], nlohmann::json::array({"git"}));
  EXPECT_EQ(shared_.snapshot_device_policy(), policy);
  auto saved = load_device_policy(config_dir() / "device-policy.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, policy);
}

TEST_F(CommandLoopTest, PolicyUpdateThatCannotBeSavedIsStillAppliedAndReconciled) {
  test::write_file(config_home_.path() / "qx-bridge", "a file where the folder should be");
  test::TempDir root;
  DatasourceEntry grant;
  grant.root_path = root.path();
  grant.capabilities = {"read"};
  shared_.allow_list->with([&](AllowList& table) { table.entries["g1"] = grant; });
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), std::nullopt});
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(test::parse_frame(connection->next_text())["method"], "device.policy");

  DevicePolicy policy;  // no roots: the grant falls outside the ceiling
  policy.allowed_commands = {"make"};
  send(UpdateDevicePolicyCommand{policy});
  ASSERT_TRUE(test::logs().wait_for("Failed to save updated device policy"));
  auto frame = test::parse_frame(connection->next_text());
  EXPECT_EQ(frame["params"]["allowedCommands"], nlohmann::json::array({"make"}));
  EXPECT_EQ(shared_.snapshot_device_policy(), policy);
  auto rows = shared_.ui_snapshot.get().data_sources;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].disabled);
  EXPECT_EQ((*rows)[0].disabled_reason, "Grant root is no longer within any device rootPaths entry");
}

}  // namespace
}  // namespace riruza
