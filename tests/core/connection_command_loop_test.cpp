/*
 * Drives the command loop from end to end: commands go into the queue, a TestHub plays the hub,
 * and results are read from the status history, the logs, the saved files and the frames that
 * reach the hub. CommandLoopTest starts command_loop as a coroutine on its own runtime, while
 * ConnectionManagerTest runs run_connection_manager on a separate thread. Both end by dropping the
 * sender, which lets the loop finish, and then wait for it. Stall blocks chosen work on purpose,
 * so that tests can show commands and other requests still being served meanwhile.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <map>
#include <set>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "connection_harness.hpp"
#include "access/device_policy_file.hpp"
#include "core/command_loop.hpp"
#include "dispatch/connection_requests.hpp"
#include "ops/fs_ops.hpp"
#include "support/request_handlers.hpp"
#include "support/test_support.hpp"

namespace riruza {
namespace {

using namespace std::chrono_literals;
using test::TestHub;
namespace asio = boost::asio;

// The name is a parameter because it tells hubs apart even at one address: a stored token is
// deleted under it, and grants are dropped when it changes.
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
  // Both URLs share host and port, and their schemes change together: wss and https with TLS, ws
  // and http without.
  EXPECT_EQ(hub_ws_url(config), "wss://hub.example:3162/api/v1/ws/norl");
  EXPECT_EQ(hub_revoke_url(config, "c-1"), "https://hub.example:3162/api/v1/norl/connections/c-1/revoke");
  config.use_tls = false;
  config.mode = ConnectionMode::Local;
  config.hostname = "::1";
  EXPECT_EQ(hub_ws_url(config), "ws://::1:3162/api/v1/ws/norl");
  EXPECT_EQ(hub_revoke_url(config, "c-1"), "http://::1:3162/api/v1/norl/connections/c-1/revoke");
}

// True once `holds` does, polling; false after `timeout`.
template <class F>
bool eventually(F holds, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the deadline free from changes of the wall clock. The condition is
  // tried at least once, even with a timeout of zero.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Work that blocks until the test lets it go: a stand-in for a hung mount or a resolver that
// never answers. Released at the latest when it goes.
class Stall {
 public:
  // Wakes the blocked threads but does not wait for them, so a Stall has to outlive the calls
  // inside enter(). The hooks see to that by holding a shared_ptr.
  ~Stall() { release(); }
  // Counts the caller and wakes wait_entered before it blocks. Entering and releasing share one
  // condition variable, so both sides use notify_all and check their own condition. After the
  // release, later calls pass straight through.
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Whether `count` calls have entered in all.
  bool wait_entered(int count = 1, std::chrono::milliseconds timeout = 10s) {
    // The count does not fall when a call leaves, so a test that stalls one call after another
    // asks for 1, then 2, and so on. A timeout gives false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// Runs the loop with a fake credential store whose deletions are recorded in calls_, so that tests
// can see whether a token was removed.
class CommandLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and the folder have to be ready before the loop starts: lines from an earlier test
    // would count in the checks, and the loop saves its files below XDG_CONFIG_HOME.
    test::clear_logs();
    ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
    CommandLoopOptions options;
    options.task_context = &runtime_.io();
    options.connect.session.request_executor = runtime_.io().get_executor();
    options.connect.session.blocking_pool = &runtime_.blocking_pool();
    // Keeps the backoff small, so that an unwanted reconnect would show within the 300 ms in which
    // the tests expect none.
    options.connect.tuning.backoff_base_ms = 10;
    // Has to come before the handlers are added, because the next step passes on whatever hooks a
    // derived fixture has set.
    adjust(options);
    options.connect.session.hooks = test::with_request_handlers(std::move(options.connect.session.hooks));
    auto [sender, receiver] = CommandQueue::make();
    sender_.emplace(std::move(sender));
    loop_done_ = asio::co_spawn(runtime_.io(), command_loop(std::move(receiver), shared_, options), asio::use_future);
  }
  void TearDown() override {
    // Without a sender the loop ends. The wait has a limit, so a loop that does not end becomes a
    // failed check here.
    sender_.reset();
    EXPECT_EQ(loop_done_.wait_for(10s), std::future_status::ready);
  }

  // Called from SetUp and not from a constructor, so that the derived override is reached and the
  // derived members it uses exist.
  virtual void adjust(CommandLoopOptions&) {}
  void send(AgentCommand command) { sender_->send(std::move(command)); }
  std::filesystem::path config_dir() const { return config_home_.path() / "qx-bridge"; }
  std::vector<std::string> deleted() {
    // The loop's threads may add a deletion at the same time, so the list is copied under its
    // lock.
    std::lock_guard lock(calls_->mutex);
    return calls_->deleted;
  }

  test::TempDir config_home_;
  // Declared before shared_, which is built with it.
  std::shared_ptr<test::FakeCredentialStore::Calls> calls_ = std::make_shared<test::FakeCredentialStore::Calls>();
  SharedState shared_ = test::make_test_state(DevicePolicy::default_policy(), calls_);
  test::StatusLog statuses_{shared_};
  // Declared after the state that its work uses, so it is destroyed before that state.
  Runtime runtime_{3};
  std::optional<CommandSender> sender_;
  std::future<void> loop_done_;
};

TEST_F(CommandLoopTest, StopBeforeAnyConnectWarnsAndPublishesOffline) {
  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  EXPECT_EQ(test::logs().events("Stop requested with no active hub config; skipping revoke call").size(), 1u);
  // The whole history is compared, which rules out a Connecting or a second Offline.
  EXPECT_EQ(statuses_.seen(), std::vector<ConnectionStatus>{ConnectionStatus::Offline});
}

TEST_F(CommandLoopTest, ConnectSavesTheHubGoesOnlineAndStopTearsDown) {
  TestHub hub;
  send(ConnectCommand{hub_config_for(hub), std::nullopt});
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  // No token came with this Connect, so the header offers the protocol name alone.
  EXPECT_EQ(connection->request().header("Sec-WebSocket-Protocol"), "qx-v1");
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Online));

  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  auto saved = load_hub_config(config_dir() / "qx-bridge.json");  // saved before the Stop was taken
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, hub_config_for(hub));
  EXPECT_TRUE(connection->wait_closed());
  // Nothing has set a connection id, so there is none to put in a revoke call. The loop warns once
  // and tears down locally, and the stored token stays, as the empty deletion list shows.
  EXPECT_EQ(test::logs()
                .events("No known connectionId for the active session; cannot call the norl revoke endpoint (see "
                        "revoke_connection doc comment for the handshake-parsing gap). Proceeding to tear down local "
                        "state without server-side revoke.")
                .size(),
            1u);
  EXPECT_TRUE(deleted().empty());
  // The history keeps repeats: Connecting comes twice before Online, and a single Offline follows.
  // A late publication by the aborted task would add an entry.
  EXPECT_EQ(statuses_.seen(), (std::vector<ConnectionStatus>{ConnectionStatus::Connecting, ConnectionStatus::Connecting,
                                                             ConnectionStatus::Online, ConnectionStatus::Offline}));
  // The aborted task publishes nothing after the command that aborted it.
  EXPECT_FALSE(hub.accept(300ms));
  EXPECT_EQ(statuses_.seen().back(), ConnectionStatus::Offline);
  // An abort ends the session quietly.
  EXPECT_TRUE(test::logs().events("Background task failed").empty());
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
  // The first Connect carried a token and this one does not; the earlier token must not be carried
  // over.
  EXPECT_EQ(two->request().header("Sec-WebSocket-Protocol"), "qx-v1");
  EXPECT_FALSE(first.accept(300ms));  // the first task is gone, not reconnecting
  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  EXPECT_FALSE(second.accept(300ms));
  EXPECT_TRUE(test::logs().events("Background task failed").empty());
  auto saved = load_hub_config(config_dir() / "qx-bridge.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->hub_name, "Second");
  // Searches the raw bytes, because loading drops unknown keys and would hide a token that had
  // been written.
  EXPECT_EQ(test::read_file(config_dir() / "qx-bridge.json").find("tok-1"), std::string::npos);
}

TEST_F(CommandLoopTest, UnsavableConfigurationStillConnects) {
  // A plain file where the folder belongs makes the save fail even for root, whom missing
  // permissions would not stop.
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
  // 200 and 204 both count as revoked. For the others the error gives the status with its standard
  // reason phrase; 520 has none, so that text ends after the number.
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
    // Without an id the loop would skip the revoke call, so the test supplies one before it sends
    // Stop.
    shared_.connection_id->set(std::string("conn-42"));
    auto seen = statuses_.seen();
    // The history spans all passes of the loop, so the wait has to ask for one more Offline than
    // there is now. An Offline from an earlier pass would satisfy it otherwise.
    auto offline_before = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), ConnectionStatus::Offline));
    send(StopCommand{});
    ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline, offline_before + 1));
    // Waited for on its own, so the test does not depend on whether the status or the log line
    // comes first.
    ASSERT_TRUE(test::logs().wait_for(c.revoked ? "Successfully revoked norl connection"
                                                : "Failed to call norl connection revoke endpoint before "
                                                  "disconnect; leaving stored token intact"));
    std::vector<test::CapturedRequest> posts;
    // The WebSocket upgrade is a GET request and may be in the list as well, so the revoke call is
    // picked out by its method.
    for (auto& r : hub.requests()) {
      if (r.method == "POST") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/v1/norl/connections/conn-42/revoke");
    // The connection is named in the path. The body is empty, and neither header that could carry
    // the token is sent.
    EXPECT_TRUE(posts[0].body.empty());
    EXPECT_FALSE(posts[0].header("Authorization"));
    EXPECT_FALSE(posts[0].header("Sec-WebSocket-Protocol"));
    if (c.revoked) {
      auto line = test::logs().events("Successfully revoked norl connection")[0];
      EXPECT_EQ(test::log_field(line, "connection_id"), "conn-42");
      // The token is deleted under the hub's name once the hub has confirmed the revoke. In the
      // other branch it has to stay.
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
  // The hub goes away before Stop is sent, so the revoke call finds nothing listening. The error
  // names the port that the hub had.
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
  // A new session announces its policy first. Taking that frame here makes the next one the result
  // of the update.
  ASSERT_EQ(test::parse_frame(connection->next_text())["method"], "device.policy");

  DevicePolicy policy;
  policy.root_paths = {{"/srv", false, true}};
  policy.allowed_commands = {"git"};
  send(UpdateDevicePolicyCommand{policy});
  auto frame = test::parse_frame(connection->next_text());
  EXPECT_EQ(frame["method"], "device.policy");
  EXPECT_EQ(frame["params"]["allowedCommands"], nlohmann::json::array({"git"}));
  // Neither this check nor the one on the file waits, so the policy must be applied and saved by
  // the time its announcement reaches the hub.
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
  // Put straight into the table before a hub is connected; the first Connect leaves it there.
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
  // The grant is disabled, not removed: its row stays and gives the reason. The snapshot is read
  // without waiting, so it has to be published before the frame goes out.
  auto rows = shared_.ui_snapshot.get().data_sources;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].disabled);
  EXPECT_EQ((*rows)[0].disabled_reason, "Grant root is no longer within any device rootPaths entry");
}

// A grant belongs to the hub that pushed it: another hub cannot name its ids, the same hub again can.
TEST_F(CommandLoopTest, GrantsBelongToTheHubThatPushedThem) {
  test::TempDir root;
  test::write_file(root / "f.txt", "from A");
  DevicePolicy policy;
  policy.root_paths = {{root.path().string(), false, false}};
  shared_.device_policy->set(policy);
  TestHub a;
  TestHub b;
  const HubConfig base = hub_config_for(a, "A");
  struct Case {
    std::string name;
    HubConfig next;
    TestHub* hub;
    bool kept;
  };
  HubConfig renamed = base;
  renamed.hub_name = "A2";
  HubConfig by_name = base;
  by_name.hostname = "localhost";
  // The last three cases differ from base in just one of name, host and port. Each of them loses
  // the grant, although two still lead to the same TestHub.
  std::vector<Case> cases{{"the same hub again", base, &a, true},
                          {"another hub name", renamed, &a, false},
                          {"another host", by_name, &a, false},
                          {"another port", hub_config_for(b, "A"), &b, false}};
  std::size_t pushes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns to the first hub and pushes the grant again, because the pass before may have
    // dropped it.
    send(ConnectCommand{base, std::nullopt});
    auto from_a = a.accept();
    ASSERT_TRUE(from_a);
    ASSERT_EQ(test::parse_frame(from_a->next_text())["method"], "device.policy");
    from_a->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[{"dsConnectionId":"ds-a","rootPath":")" +
                      root.path().string() + R"(","capabilities":["read"]}]})");
    // The log is not cleared between passes, so the wait asks for a growing number of these lines:
    // 1, then 2, up to 4.
    ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced", ++pushes));

    send(ConnectCommand{c.next, std::nullopt});
    auto next = c.hub->accept();
    ASSERT_TRUE(next);
    next->send_text(R"({"jsonrpc":"2.0","id":"r","method":"fs.read","envelope":{"dsConnectionId":"ds-a"},)"
                    R"("params":{"path":"f.txt"}})");
    nlohmann::json reply;
    // Other frames, such as the policy announcement, can come before the reply, so up to five are
    // read. A frame without an id yields null and is passed over.
    for (int i = 0; i < 5 && reply.is_null(); ++i) {
      auto frame = test::parse_frame(next->next_text());
      if (frame.is_object() && frame.value("id", nlohmann::json()) == "r") reply = frame;
    }
    ASSERT_TRUE(reply.is_object());
    auto rows = [&] { return shared_.ui_snapshot.get().data_sources->size(); };
    if (c.kept) {
      EXPECT_EQ(reply["result"]["content"], "from A") << reply.dump();
      EXPECT_EQ(rows(), 1u);
    } else {
      EXPECT_EQ(reply["error"], (nlohmann::json{{"code", -32057}, {"message", "Unknown dsConnectionId: ds-a"}}));
      // The row count is polled, so the refusal may arrive before the snapshot without the grant
      // is published.
      EXPECT_TRUE(eventually([&] { return rows() == 0; }));  // the window no longer shows A's grant
    }
  }
}

// A name lookup that never answers, abandoned by the next Connect, does not hold up that Connect's.
class CommandLoopWithAStalledLookup : public CommandLoopTest {
 protected:
  void adjust(CommandLoopOptions& options) override {
    // Replaces the resolver. stalled.test blocks until the release and then fails; hub.test goes
    // through the real getaddrinfo, so its result is allocated the way freeaddrinfo expects; other
    // names are unknown. The lambda holds its own reference to the Stall, because an abandoned
    // lookup can still be inside it.
    options.connect.tuning.lookup = [stall = stall_](const char* host, const char* service, const addrinfo* hints,
                                                     addrinfo** found) {
      std::string name = host ? host : "";
      if (name == "stalled.test") {
        stall->enter();
        return EAI_AGAIN;
      }
      if (name == "hub.test") return ::getaddrinfo("127.0.0.1", service, hints, found);
      return EAI_NONAME;
    };
  }
  std::shared_ptr<Stall> stall_ = std::make_shared<Stall>();
};

TEST_F(CommandLoopWithAStalledLookup, NextConnectIsServedWhileTheOldLookupStillHangs) {
  TestHub hub;
  HubConfig stalled = hub_config_for(hub);
  stalled.hostname = "stalled.test";
  send(ConnectCommand{stalled, std::nullopt});
  ASSERT_TRUE(stall_->wait_entered());

  HubConfig good = hub_config_for(hub);
  good.hostname = "hub.test";
  send(ConnectCommand{good, std::nullopt});
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  // Shows that the second Connect got through while the first lookup was still blocked, and not
  // because it had ended.
  EXPECT_FALSE(stall_->released());
  EXPECT_EQ(test::parse_frame(connection->next_text())["method"], "device.policy");
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Online));
  // Frees the thread blocked in the lookup before the fixture is torn down.
  stall_->release();
}

// The agent's own arrangement: the command loop on the background thread, the sessions on the
// runtime's workers. Commands are served whatever a session is doing.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_logs();
    ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
    test::write_file(root_ / "f.txt", "x");
    DevicePolicy policy;
    policy.root_paths = {{root_.path().string(), false, false}};
    shared_.device_policy->set(policy);
    auto [sender, receiver] = CommandQueue::make();
    sender_.emplace(std::move(sender));
    // std::thread stores copies of its arguments. The receiver is moved in, and the copy of
    // shared_ reaches the same objects as the test's own.
    manager_ = std::thread(run_connection_manager, std::move(receiver), shared_, test::with_request_handlers());
  }
  void TearDown() override {
    // The order matters. Removing the hooks keeps new work from stalling, the release frees what
    // is blocked, and dropping the sender lets the manager finish. A join before the release could
    // wait on work that stays blocked.
    set_browse_read_hook(nullptr);
    fs_ops::set_file_read_hook(nullptr);
    stall_->release();
    sender_.reset();
    manager_.join();
  }

  void send(AgentCommand command) { sender_->send(std::move(command)); }

  // Connects to the hub and takes the session's first frame.
  std::shared_ptr<test::HubConnection> connect() {
    send(ConnectCommand{hub_config_for(hub_), std::nullopt});
    auto connection = hub_.accept();
    // That frame is the policy announcement. A null connection means that the hub saw none in
    // time, and callers have to check for it.
    if (connection) connection->next_text();
    return connection;
  }

  // Counts over the whole history. Tests take the number before a Stop and then wait for one more.
  std::size_t offline_count() const {
    auto seen = statuses_.seen();
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), ConnectionStatus::Offline));
  }

  test::TempDir config_home_;
  test::TempDir root_;
  SharedState shared_ = test::make_test_state();
  test::StatusLog statuses_{shared_};
  TestHub hub_;
  std::shared_ptr<Stall> stall_ = std::make_shared<Stall>();
  std::optional<CommandSender> sender_;
  std::thread manager_;
};

TEST_F(ConnectionManagerTest, StopIsServedWhileABrowseWaitsForItsFolder) {
  // The hook holds the Stall through its own shared_ptr, so a browse whose session is gone can
  // still wait on it.
  set_browse_read_hook([stall = stall_] { stall->enter(); });
  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send_text(R"({"jsonrpc":"2.0","id":"b","method":"device.browse","params":{"rootPath":")" +
                        root_.path().string() + R"("}})");
  ASSERT_TRUE(stall_->wait_entered());

  send(StopCommand{});
  ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline));
  EXPECT_TRUE(connection->wait_closed());  // the session went, though its browse still waits
  EXPECT_FALSE(stall_->released());

  // Let go, the browse ends on its own and is recorded; its reply has no session left to take it.
  stall_->release();
  // The browse records its entry on another thread after the release, hence the polling.
  EXPECT_TRUE(eventually([&] { return shared_.activity_log->snapshot().size() == 1; }));
  auto entry = shared_.activity_log->snapshot()[0];
  EXPECT_EQ(entry->method, "device.browse");
  // A browse names no grant, so a fixed text stands where the grant's id would be.
  EXPECT_EQ(entry->ds_connection_id, "connection-scoped");
}

// A grants push holds the grant table's lock while it canonicalises; no command waits for it.
TEST_F(ConnectionManagerTest, CommandsAreServedWhileTheGrantTableIsHeld) {
  DatasourceEntry grant;
  grant.root_path = root_.path();
  grant.capabilities = {"read"};
  shared_.allow_list->with([&](AllowList& table) { table.entries["g1"] = grant; });
  TestHub other;
  DevicePolicy no_roots;
  struct Case {
    std::string name;
    std::vector<AgentCommand> before_stop;
    std::function<bool(const AllowList&)> afterwards;
  };
  // afterwards tells what the table must look like once its lock is free: g1 disabled after the
  // policy update, nothing left after the Connect to another hub. The cases share one table, so
  // the second starts with what the first left.
  std::vector<Case> cases{
      {"a policy update", {UpdateDevicePolicyCommand{no_roots}},
       [](const AllowList& table) {
         auto entry = table.get("g1");
         return entry && (*entry)->disabled_reason == "Grant root is no longer within any device rootPaths entry";
       }},
      {"a Connect to another hub", {ConnectCommand{hub_config_for(other, "Other"), std::nullopt}},
       [](const AllowList& table) { return table.entries.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connect());
    auto held = std::make_shared<Stall>();
    // This thread stays inside with() and so keeps the table locked until held is released. The
    // test waits for it to enter before it sends a command; otherwise the commands could be served
    // before the lock is taken, and nothing would be shown.
    std::thread holder([&] { shared_.allow_list->with([&](AllowList&) { held->enter(); }); });
    ASSERT_TRUE(held->wait_entered());
    auto offline_before = offline_count();
    for (const auto& command : c.before_stop) send(command);
    send(StopCommand{});
    // EXPECT and not ASSERT: leaving here would skip the join, and destroying a thread that is
    // still joinable ends the whole program.
    EXPECT_TRUE(statuses_.wait_for(ConnectionStatus::Offline, offline_before + 1));
    EXPECT_FALSE(held->released());
    held->release();
    holder.join();
    // Work on the table catches up after the release and on other threads, so the result is
    // polled.
    EXPECT_TRUE(eventually([&] { return c.afterwards(shared_.allow_list->get()); }));
  }
}

// More than any fixed pool of the agent's holds: max(4, cores) threads.
int more_than_the_pools_hold() { return static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency())); }

// The replies to `ids` as they come, by id; one that does not come at all is missing.
std::map<std::string, nlohmann::json> replies_to(test::HubConnection& connection, const std::set<std::string>& ids) {
  // Frames with a method are the agent's own messages and are skipped, as are ids that were not
  // asked for. A second reply to one id replaces the first and does not count twice. The 30
  // seconds apply to each frame, so other traffic makes the whole wait longer.
  std::map<std::string, nlohmann::json> replies;
  while (replies.size() < ids.size()) {
    auto text = connection.next_text(30s);
    if (!text) break;
    auto frame = test::parse_frame(text);
    if (!frame.is_object() || frame.contains("method")) continue;
    auto id = frame.value("id", nlohmann::json());
    if (id.is_string() && ids.count(id.get<std::string>()) > 0) replies[id.get<std::string>()] = frame;
  }
  return replies;
}

// The envelope stands beside params and names the grant ds, so a test has to push a grant with
// that id before it sends such a request.
std::string request_text(const std::string& id, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params},
                        {"envelope", {{"dsConnectionId", "ds"}}}}
      .dump();
}

// Held reads stand in for files whose read never returns (a hung network mount, /proc/kmsg).
std::shared_ptr<Stall> held_reads;
// Matches the path as the request gave it, so reads of f.txt pass. held_reads has to point at a
// Stall before this becomes the hook.
void hold_reads_of_held_txt(const std::string& requested) {
  if (requested == "held.txt") held_reads->enter();
}

// Reads that never return, more of them than the agent has threads to begin with, leave every
// other request answered: the threads that may block grow with demand.
TEST_F(ConnectionManagerTest, ReadsThatNeverReturnLeaveOtherRequestsAnswered) {
  test::write_file(root_ / "held.txt", "never read");
  DevicePolicy policy;
  policy.root_paths = {{root_.path().string(), false, false}};
  policy.allowed_commands = {"sh"};
  policy.capabilities = {"read", "list", "execute"};
  shared_.device_policy->set(policy);
  // Set before the hook that uses it. Sharing stall_ also lets TearDown free the held reads when
  // an assertion ends the test early.
  held_reads = stall_;
  fs_ops::set_file_read_hook(hold_reads_of_held_txt);

  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[{"dsConnectionId":"ds","rootPath":")" +
                        root_.path().string() +
                        R"(","capabilities":["read","list","execute"],"allowedCommands":["sh"]}]})");
  ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced"));

  const int held = more_than_the_pools_hold();
  std::set<std::string> held_ids;
  for (int i = 0; i < held; ++i) {
    held_ids.insert("held-" + std::to_string(i));
    connection->send_text(request_text("held-" + std::to_string(i), "fs.read", {{"path", "held.txt"}}));
  }
  // None of the reads has been released, so this count is reached only if they are all blocked at
  // once, each on a thread of its own. A pool of fixed size would stop short of it.
  ASSERT_TRUE(stall_->wait_entered(held, 30s)) << "reads queued behind held ones never started";

  connection->send_text(request_text("read", "fs.read", {{"path", "f.txt"}}));
  connection->send_text(request_text("list", "fs.list", {{"path", "."}}));
  connection->send_text(
      request_text("execute", "fs.execute", {{"operation", {{"command", "sh"}, {"args", {"-c", "echo ran"}}}}}));
  // The three replies may come in any order, so they are gathered by id.
  auto answered = replies_to(*connection, {"read", "list", "execute"});
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered["read"]["result"]["content"], "x") << answered["read"].dump();
  EXPECT_EQ(answered["list"]["result"]["resources"].size(), 3u) << answered["list"].dump();
  EXPECT_EQ(answered["execute"]["result"]["stdout"], "ran\n") << answered["execute"].dump();

  // Let go, the held reads end too.
  stall_->release();
  // The held reads were delayed and not given up: after the release each must still deliver the
  // file's content.
  auto released = replies_to(*connection, held_ids);
  EXPECT_EQ(released.size(), held_ids.size());
  for (auto& [id, reply] : released) EXPECT_EQ(reply["result"]["content"], "never read") << id;
}

// Browses whose folder never answers, each left behind by a session that was stopped meanwhile,
// take none of the threads the agent's own work needs: the next session still applies its grants
// and serves a read.
TEST_F(ConnectionManagerTest, BrowsesThatNeverReturnLeaveLaterSessionsServed) {
  set_browse_read_hook([stall = stall_] { stall->enter(); });
  // Two more than the pool size max(4, cores): 6 browses with 4 cores, 10 with 8. If browses took
  // the pool's threads, none would be left for the last session.
  const int held = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 2;
  for (int i = 0; i < held; ++i) {
    SCOPED_TRACE("browse " + std::to_string(i));
    auto connection = connect();
    ASSERT_TRUE(connection);
    connection->send_text(R"({"jsonrpc":"2.0","id":"b","method":"device.browse","params":{"rootPath":")" +
                          root_.path().string() + R"("}})");
    // Browses of earlier passes are still blocked and counted, so pass i waits for i + 1 arrivals.
    ASSERT_TRUE(stall_->wait_entered(i + 1));
    auto offline_before = offline_count();
    send(StopCommand{});
    ASSERT_TRUE(statuses_.wait_for(ConnectionStatus::Offline, offline_before + 1));
  }

  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[{"dsConnectionId":"ds","rootPath":")" +
                        root_.path().string() + R"(","capabilities":["read"]}]})");
  // Sent without waiting for the grants to be applied. It succeeds only if the session has dealt
  // with the push before it looks up ds.
  connection->send_text(request_text("read", "fs.read", {{"path", "f.txt"}}));
  auto answered = replies_to(*connection, {"read"});
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered["read"]["result"]["content"], "x") << answered["read"].dump();
  stall_->release();
}

}  // namespace
}  // namespace riruza
