/*
 * Runs the agent's hub session end to end: a test starts a connect task on the runtime, takes the
 * other end of the socket from a hub in the same process, and drives it frame by frame. The shared
 * state carries policy, grants, connection status and UI rows between test and session. Where
 * routing or timing matters, hooks in the connect options stand in for the request handlers. A
 * session opens with its policy report, so start() takes that frame before a test reads replies.
 * Log events, cleared before each test, tell when something has happened that no frame shows.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "connection_harness.hpp"
#include "support/test_support.hpp"
#include "util/json_wire.hpp"
#include "util/no_wait.hpp"

namespace riruza {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestHub;
namespace asio = boost::asio;

// Accepts a version 4 UUID in lower-case text form: 36 characters, dashes at 8, 13, 18 and 23 and
// nowhere else, the version digit at 14, and at 19 one of the four digits that the variant bits
// allow. The size is tested first, so the fixed indexes are in range.
bool is_request_id(const json& id) {
  if (!id.is_string()) return false;
  const std::string s = id.get<std::string>();
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return std::string("89ab").find(s[19]) != std::string::npos;
}

// What the request hooks saw, for tests that route messages.
struct Routed {
  // The hooks fill both lists on the runtime's threads while the test reads them on its own, so
  // either side must hold this.
  std::mutex mutex;
  std::condition_variable changed;
  // An empty optional is a text frame that could not be read as JSON.
  std::vector<std::optional<json>> requests;
  std::vector<json> browsed;

  bool wait_requests(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return requests.size() >= n; });
  }
};

// Both hooks record first and reply afterwards, so once the hub side sees a reply, its message is
// already in `routed`. Tests that count messages after round_trip() depend on that order.
SessionHooks recording_hooks(std::shared_ptr<Routed> routed) {
  SessionHooks hooks;
  // The capture lives in the closure and not in the coroutine frame, so the closure has to outlive
  // each coroutine it starts. The other parameters are taken by value and move into the frame.
  hooks.datasource_request = [routed](asio::thread_pool&, ServingState, OutgoingSender sender,
                                      std::optional<json> message) -> asio::awaitable<void> {
    {
      std::lock_guard lock(routed->mutex);
      routed->requests.push_back(message);
    }
    routed->changed.notify_all();
    // Only an object with an id can be answered; unreadable text or an array such as [1,2] is
    // recorded and gets no reply.
    if (message && message->is_object() && message->contains("id")) {
      sender.send(json::object({{"id", (*message)["id"]}, {"jsonrpc", "2.0"}, {"result", "done"}}).dump());
    }
    co_return;
  };
  hooks.connection_scoped = [routed](asio::any_io_executor, ServingState, json message, OutgoingSender sender) -> asio::awaitable<void> {
    {
      std::lock_guard lock(routed->mutex);
      routed->browsed.push_back(message);
    }
    routed->changed.notify_all();
    sender.send(json::object({{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", "browsed"}}).dump());
    co_return;
  };
  return hooks;
}

class SessionTest : public ::testing::Test {
 protected:
  // Tests wait for log events by their text and count them, so events of an earlier test must be
  // gone.
  void SetUp() override { test::clear_logs(); }

  // Starts the agent against the hub and takes the connection and its first frame.
  std::shared_ptr<test::HubConnection> start(ConnectOptions options = {}) {
    task_.emplace(runtime_, hub_.ws_url(), std::nullopt, shared_, std::move(options));
    auto connection = hub_.accept();
    if (!connection) return nullptr;
    // Taken here so that the next frame a test reads belongs to what the test itself did.
    first_frame_ = connection->next_text();
    return connection;
  }

  // A request that the hooks answer, so that everything sent before it has been routed.
  void round_trip(test::HubConnection& connection, const std::string& id) {
    connection.send_text(R"({"id":")" + id + R"(","method":"fs.read","params":{}})");
    // Replies to earlier requests may come first and are passed over, up to 20 frames. The null
    // defaults below let frames without an id or a result pass as well.
    for (int i = 0; i < 20; ++i) {
      auto frame = test::parse_frame(connection.next_text());
      if (frame.is_null()) break;
      if (frame.value("id", json()) == id && frame.value("result", json()) == "done") return;
    }
    ADD_FAILURE() << "no answer to " << id;
  }

  // A browse is answered by the session itself: once its answer is back, a request task that sent
  // its reply before has also ended, and the session counts none under way.
  void settle(test::HubConnection& connection) {
    // The very next frame has to be the browse answer, so call this only when the replies to
    // earlier requests have been read.
    connection.send_text(R"({"jsonrpc":"2.0","id":"settle","method":"device.browse"})");
    if (test::parse_frame(connection.next_text()).value("id", json()) != "settle") ADD_FAILURE() << "no browse answer";
  }

  // Members are destroyed in reverse order: the task goes before the hub it talks to, the state it
  // shares and the runtime whose threads run it. Keep the runtime first and the task below all
  // three.
  Runtime runtime_{3};
  SharedState shared_ = test::make_test_state();
  TestHub hub_;
  std::optional<test::ConnectTask> task_;
  std::optional<std::string> first_frame_;
};

TEST_F(SessionTest, FirstFrameReportsThePolicyWithSortedKeys) {
  DevicePolicy policy;
  policy.root_paths = {{"/srv/data", true, false}, {"/home/u/notes", false, true}};
  policy.allowed_commands = {"git", "make"};
  policy.capabilities = {"read", "list"};
  policy.path_additions = {"/opt/bin"};
  shared_.device_policy->set(policy);
  auto connection = start();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(first_frame_);
  auto frame = json::parse(*first_frame_);
  ASSERT_TRUE(is_request_id(frame["id"])) << *first_frame_;
  // Compared as text because key order is the point: keys are sorted at each level, while list
  // items keep the order they were set in, `read` before `list`. The id differs from run to run,
  // so it is taken from the frame after its form has been checked.
  EXPECT_EQ(*first_frame_,
            R"({"id":")" + frame["id"].get<std::string>() +
                R"(","jsonrpc":"2.0","method":"device.policy","params":{"allowedCommands":["git","make"],)"
                R"("capabilities":["read","list"],"rootPaths":[{"followSymlinks":true,"path":"/srv/data",)"
                R"("readOnly":false},{"followSymlinks":false,"path":"/home/u/notes","readOnly":true}]}})");
  EXPECT_EQ(first_frame_->find("opt/bin"), std::string::npos);  // path additions stay local
}

TEST_F(SessionTest, HeartbeatsFollowEveryPeriodWithFreshIds) {
  ConnectOptions options;
  // Short enough to see three beats quickly, long enough that the 100ms look below ends before the
  // first is due.
  options.session.heartbeat_period = 300ms;
  auto connection = start(options);
  ASSERT_TRUE(connection);
  EXPECT_EQ(test::parse_frame(first_frame_)["method"], "device.policy");
  // Nothing before the first period has passed: the timer's immediate first tick is not a heartbeat.
  EXPECT_FALSE(connection->next_text(100ms));
  std::set<std::string> ids{test::parse_frame(first_frame_)["id"].get<std::string>()};
  for (int i = 0; i < 3; ++i) {
    auto beat = test::parse_frame(connection->next_text());
    EXPECT_EQ(beat["method"], "norl.heartbeat");
    EXPECT_EQ(beat["params"], json::object());
    EXPECT_EQ(beat["jsonrpc"], "2.0");
    EXPECT_TRUE(is_request_id(beat["id"]));
    ids.insert(beat["id"].get<std::string>());
  }
  // The policy report's id and three heartbeats: a repeated id would leave fewer than 4.
  EXPECT_EQ(ids.size(), 4u);
}

// Being replaced is final: the task itself ends, where a plain close leads to another connection.
// The rows send both texts, no params at all, and a number as the reason; a value that is missing
// or is no text is logged as `unknown`.
TEST_F(SessionTest, AgentReplacedEndsTheTaskForGood) {
  struct Case {
    std::string params;
    std::string reason;
    std::string replaced_at;
  };
  for (const auto& c : {Case{R"(,"params":{"reason":"newer agent","replacedAt":"2026-03-01T09:00:00+00:00"})",
                             "newer agent", "2026-03-01T09:00:00+00:00"},
                        Case{"", "unknown", "unknown"}, Case{R"(,"params":{"reason":7})", "unknown", "unknown"}}) {
    SCOPED_TRACE(c.params);
    test::clear_logs();
    test::StatusLog statuses(shared_);
    auto connection = start();
    ASSERT_TRUE(connection);
    connection->send_text(R"({"jsonrpc":"2.0","method":"agent.replaced")" + c.params + "}");
    ASSERT_TRUE(task_->wait_done());
    auto notice = test::logs().events("Connection superseded by a newer agent connection; disconnecting gracefully");
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(test::log_field(notice[0], "reason"), c.reason);
    EXPECT_EQ(test::log_field(notice[0], "replaced_at"), c.replaced_at);
    EXPECT_EQ(test::logs()
                  .events("Connection superseded by a newer agent instance; not reconnecting under this identity")
                  .size(),
              1u);
    // Looked at only after the task has ended, so a missing event cannot just be late.
    EXPECT_TRUE(test::logs().events("Reconnecting after backoff delay").empty());
    EXPECT_EQ(statuses.seen().back(), ConnectionStatus::Offline);
    EXPECT_EQ(shared_.connection_status.get(), ConnectionStatus::Offline);
    EXPECT_TRUE(connection->wait_closed());
    task_.reset();
  }
}

// A text method outranks the rest: with one, a frame is a request even if it also carries a
// result. Without one, a result or an error makes it an answer to be dropped, and what remains,
// unreadable text included, still becomes a request task.
TEST_F(SessionTest, TextFramesAreRoutedByMethodFirst) {
  auto routed = std::make_shared<Routed>();
  ConnectOptions options;
  options.session.hooks = recording_hooks(routed);
  auto connection = start(options);
  ASSERT_TRUE(connection);

  connection->send_text(R"({"id":"a1","jsonrpc":"2.0","result":{}})");           // an answer: ignored
  connection->send_text(R"({"id":"a2","jsonrpc":"2.0","error":{"code":1}})");    // an answer: ignored
  connection->send_text(R"({"id":"r1","method":"fs.list","result":1})");         // method wins
  connection->send_text("not json at all");                                      // a task with no message
  connection->send_text("[1,2]");                                                // a task with defaults
  connection->send_text(R"({"id":"r2","method":"device.policy","params":{}})");  // hub's own: a task
  connection->send_text(R"({"id":"r3","method":7})");                            // no text method: a task
  connection->send_binary("\x01\x02");                                           // ignored
  connection->send_ping();                                                       // answered by the layer
  connection->send_text(R"({"id":"b1","method":"device.browse","params":{}})");  // served inline
  round_trip(*connection, "last");

  std::lock_guard lock(routed->mutex);
  // These are r1, the unreadable text, [1,2], r2, r3 and last. The two answers, the binary frame,
  // the ping and the browse are not among them.
  ASSERT_EQ(routed->requests.size(), 6u);
  EXPECT_EQ((*routed->requests[0])["id"], "r1");
  EXPECT_FALSE(routed->requests[1].has_value());
  EXPECT_EQ(*routed->requests[2], json::parse("[1,2]"));
  EXPECT_EQ((*routed->requests[3])["id"], "r2");
  EXPECT_EQ((*routed->requests[4])["id"], "r3");
  EXPECT_EQ((*routed->requests[5])["id"], "last");
  ASSERT_EQ(routed->browsed.size(), 1u);
  EXPECT_EQ(routed->browsed[0]["id"], "b1");
}

TEST_F(SessionTest, RepliesOfConcurrentTasksAllLeaveThroughTheOneWriter) {
  auto routed = std::make_shared<Routed>();
  ConnectOptions options;
  options.session.hooks = recording_hooks(routed);
  auto connection = start(options);
  ASSERT_TRUE(connection);
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    connection->send_text(R"({"id":)" + std::to_string(i) + R"(,"method":"fs.read"})");
  }
  std::set<int> answered;
  // Tasks may finish in any order, so the ids are gathered in a set until 200 different ones are
  // there. A lost reply shows as a frame that does not come, and the message then tells how far it
  // got.
  while (answered.size() < kRequests) {
    auto frame = test::parse_frame(connection->next_text());
    ASSERT_FALSE(frame.is_null()) << answered.size() << " answered";
    if (frame.contains("result")) answered.insert(frame["id"].get<int>());
  }
}

// Replies queued together leave as one burst (the connection holds part-filled segments back until
// the last is written): all of them, in their order, intact, also with frames larger than the
// socket's buffers among them, over plain TCP and TLS.
TEST_F(SessionTest, RepliesQueuedTogetherLeaveInOrder) {
  constexpr int kReplies = 150;
  ConnectOptions options;
  options.session.hooks.datasource_request = [](asio::thread_pool&, ServingState, OutgoingSender sender,
                                                std::optional<json> message) -> asio::awaitable<void> {
    for (int i = 0; i < kReplies; ++i) {
      // Reply i carries i copies of one letter, so a swapped or cut reply is noticed: reply 30 is
      // thirty times `e`, as 30 % 26 is 4. Replies 7, 57 and 107 carry 3 MiB instead.
      std::string filler(i % 50 == 7 ? 3 * 1024 * 1024 : i, static_cast<char>('a' + i % 26));
      // The loop does not suspend between sends, which lets replies pile up behind the one being
      // written.
      sender.send(json::object({{"id", i}, {"result", filler}, {"for", (*message)["id"]}}).dump());
    }
    co_return;
  };
  test::trust_test_ca();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::HubOptions hub_options;
    hub_options.tls = tls;
    TestHub hub(hub_options);
    test::ConnectTask task(runtime_, hub.ws_url(), std::nullopt, shared_, options);
    auto connection = hub.accept();
    ASSERT_TRUE(connection);
    connection->next_text();  // the policy report
    // A second burst on the same connection shows that the first left nothing held back or out of
    // step.
    for (const std::string round : {"first", "second"}) {
      connection->send_text(R"({"id":")" + round + R"(","method":"fs.read"})");
      int next = 0;
      while (next < kReplies) {
        auto frame = test::parse_frame(connection->next_text(30s));
        ASSERT_TRUE(frame.is_object()) << round << ": " << next << " replies came";
        if (!frame.contains("for")) continue;  // a heartbeat
        ASSERT_EQ(frame["id"], next);
        EXPECT_EQ(frame["for"], round);
        const std::string filler = frame["result"];
        ASSERT_EQ(filler, std::string(next % 50 == 7 ? 3 * 1024 * 1024 : next, static_cast<char>('a' + next % 26)));
        ++next;
      }
    }
  }
}

// The session awaits the browse handler inside its own loop, so while the handler waits nothing
// else is sent from there. A policy change announced in that time must be remembered and reported
// afterwards, not lost.
TEST_F(SessionTest, PolicyChangeWhileBusyIsSentOnceTheLoopIsFree) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  ConnectOptions options;
  options.session.hooks = recording_hooks(std::make_shared<Routed>());
  options.session.hooks.connection_scoped = [release, entered](asio::any_io_executor, ServingState, json,
                                                               OutgoingSender) -> asio::awaitable<void> {
    *entered = true;
    // Waiting on a timer suspends the coroutine and leaves the runtime's thread free, which a
    // sleeping loop would not.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*release) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto connection = start(options);
  ASSERT_TRUE(connection);
  connection->send_text(R"({"id":"b","method":"device.browse"})");
  for (int i = 0; i < 2000 && !*entered; ++i) std::this_thread::sleep_for(5ms);
  // From here on the loop is known to be inside the handler. A change made earlier would be
  // reported in the ordinary way and prove nothing.
  ASSERT_TRUE(*entered);

  DevicePolicy changed;
  changed.allowed_commands = {"ls"};
  // The value is set before the waiters are woken, so whoever wakes up reads the new policy.
  shared_.device_policy->set(changed);
  shared_.device_policy_changed->notify_waiters();
  *release = true;

  // The handler sends no reply of its own, so the first frame after the release is the report.
  auto frame = test::parse_frame(connection->next_text());
  EXPECT_EQ(frame["method"], "device.policy");
  EXPECT_EQ(frame["params"]["allowedCommands"], json::array({"ls"}));
}

TEST_F(SessionTest, HubEndingTheConnectionLeadsToAReconnect) {
  for (bool with_close_frame : {true, false}) {
    SCOPED_TRACE(with_close_frame ? "close frame" : "dropped");
    test::clear_logs();
    ConnectOptions options;
    options.tuning.backoff_base_ms = 10;
    auto connection = start(options);
    ASSERT_TRUE(connection);
    if (with_close_frame) {
      connection->close();
    } else {
      connection->drop();
    }
    ASSERT_TRUE(test::logs().wait_for("Connection closed; will attempt to reconnect"));
    // A dropped socket may surface as an end of stream or as a reset, depending on timing.
    if (with_close_frame) {
      EXPECT_EQ(test::logs().events("WebSocket closed by peer").size(), 1u);
    }
    auto again = hub_.accept();
    ASSERT_TRUE(again);
    // A new connection is a new session: it opens with the policy report again, not where the old
    // one stopped.
    EXPECT_EQ(test::parse_frame(again->next_text())["method"], "device.policy");
    task_.reset();
  }
}

TEST_F(SessionTest, SessionBrokenByAFailingHandlerIsNotLeftOnlineDuringTheBackOff) {
  ConnectOptions options;
  options.tuning.backoff_base_ms = 600000;  // the next pass, which publishes again, stays far away
  options.session.hooks.connection_scoped = [](asio::any_io_executor, ServingState, json, OutgoingSender) -> asio::awaitable<void> {
    throw std::runtime_error("browse handler broke");
    // Never reached, but it makes the lambda a coroutine. The exception is then raised when the
    // session awaits the handler, not already when it calls it.
    co_return;
  };
  test::StatusLog statuses(shared_);
  auto connection = start(options);
  ASSERT_TRUE(connection);
  // Online has to be seen first, or the Connecting checked at the end could be the one from before
  // the connection.
  ASSERT_TRUE(statuses.wait_for(ConnectionStatus::Online));
  connection->send_text(R"({"id":"b","method":"device.browse"})");
  ASSERT_TRUE(test::logs().wait_for("Reconnecting after backoff delay"));
  auto failed = test::logs().events("Hub connection failed unexpectedly; will attempt to reconnect");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(test::log_field(failed[0], "error"), "browse handler broke");
  EXPECT_TRUE(connection->wait_closed());
  // The back-off of 600000 ms, ten minutes, has only begun, so this status comes from the failure
  // and not from a new attempt.
  EXPECT_EQ(statuses.seen().back(), ConnectionStatus::Connecting);
  EXPECT_EQ(shared_.connection_status.get(), ConnectionStatus::Connecting);
}

// A request may first be tried on the session's own thread, but not one from a large frame: reading
// and serving it there would hold up the answers to the hub's pings.
TEST_F(SessionTest, OnlyRequestsOfSmallFramesAreTriedOnTheSessionsThread) {
  auto tried_there = std::make_shared<std::vector<bool>>();
  ConnectOptions options;
  // Says yes to any method, so that the size of the frame alone decides where a request is tried.
  options.session.hooks.answers_without_waiting = [](std::string_view) { return true; };
  options.session.hooks.datasource_request = [tried_there](asio::thread_pool&, ServingState, OutgoingSender sender,
                                                           std::optional<json> message) -> asio::awaitable<void> {
    tried_there->push_back(NoWait::active());
    sender.send(json::object({{"id", (*message)["id"]}, {"jsonrpc", "2.0"}, {"result", "done"}}).dump());
    co_return;
  };
  auto connection = start(options);
  ASSERT_TRUE(connection);
  struct Case {
    std::size_t padding;
    bool tried_there;
  };
  // The padding is no bytes, 1 MiB and 1000 bytes. The small frame after the large one shows that
  // a refusal holds for that one request and not for the rest of the session.
  const Case cases[] = {{0, true}, {1 << 20, false}, {1000, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].padding);
    connection->send_text(R"({"id":)" + std::to_string(i) + R"(,"method":"fs.read","params":{"pad":")" +
                          std::string(cases[i].padding, 'p') + R"("}})");
    auto reply = test::parse_frame(connection->next_text());
    ASSERT_EQ(reply.value("id", json()), i);
    ASSERT_EQ(tried_there->size(), i + 1);
    EXPECT_EQ(tried_there->back(), cases[i].tried_there);
    // A request that arrives while another counts as under way is not tried there, whatever its
    // size, so the session must be idle before the next row.
    settle(*connection);
  }
}

// No hooks are set, so the replies come from the built-in handlers. The id returns in the type it
// came in, 7 as a number and `b` as text, and an envelope is sent back even with an error.
TEST_F(SessionTest, RequestsReachTheRealHandlers) {
  auto connection = start();
  ASSERT_TRUE(connection);
  connection->send_text(R"({"jsonrpc":"2.0","id":7,"method":"fs.read","envelope":{"dsConnectionId":"nope"},)"
                        R"("params":{"path":"a.txt"}})");
  EXPECT_EQ(connection->next_text(),
            R"({"envelope":{"dsConnectionId":"nope"},"error":{"code":-32057,"message":"Unknown dsConnectionId: nope"},)"
            R"("id":7,"jsonrpc":"2.0"})");
  connection->send_text(R"({"jsonrpc":"2.0","id":"b","method":"device.browse"})");
  EXPECT_EQ(connection->next_text(), R"({"envelope":{},"id":"b","jsonrpc":"2.0","result":{"items":[]}})");
  auto activity = shared_.ui_snapshot.get().activity;
  // The refused read and the browse leave one entry each.
  EXPECT_EQ(activity->size(), 2u);
}

// A lone request of a method that answers without waiting is first tried where the session runs,
// under NoWait; when it would wait there it starts again from its message where request tasks run.
// Either way it is answered once. Other methods, and requests that arrive while another is under
// way, go straight where request tasks run.
TEST_F(SessionTest, ALoneReadIsFirstTriedWithoutWaitingAndStartedAgainWhereItMayWait) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> tries;  // request id, under NoWait
    std::atomic<bool> release{false};
  };
  auto seen = std::make_shared<Seen>();
  ConnectOptions options;
  options.session.hooks.answers_without_waiting = [](std::string_view method) { return method == "fs.read"; };
  options.session.hooks.datasource_request = [seen](asio::thread_pool&, ServingState, OutgoingSender sender,
                                                    std::optional<json> message) -> asio::awaitable<void> {
    const std::string id = (*message)["id"];
    {
      std::lock_guard lock(seen->mutex);
      seen->tries.emplace_back(id, NoWait::active());
    }
    const json& params = (*message)["params"];
    // Under NoWait this ends the try, and the request starts again from its message; on the second
    // run NoWait is off and the code goes on to reply. The id is recorded before this point, which
    // is why `would-wait` is listed twice, first with true and then with false, yet answered once.
    if (params.value("wait", false)) NoWait::refuse_here();
    while (params.value("hold", false) && !seen->release) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    sender.send(json::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", id}}).dump());
  };
  auto connection = start(std::move(options));
  ASSERT_TRUE(connection);
  auto send = [&](const std::string& id, const std::string& method, json params) {
    connection->send_text(json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
  };
  // Settling after the reply makes the next request a lone one again; without it, that request
  // might skip the first try.
  auto answer = [&] {
    json result = test::parse_frame(connection->next_text()).value("result", json());
    settle(*connection);
    return result;
  };

  send("cached", "fs.read", json::object());
  EXPECT_EQ(answer(), "cached");
  send("would-wait", "fs.read", {{"wait", true}});
  EXPECT_EQ(answer(), "would-wait");
  send("listing", "fs.list", json::object());
  EXPECT_EQ(answer(), "listing");
  // This keeps one request under way until `release` is set. The read sent next would be tried on
  // the session's thread if it were alone; now it goes straight to a task, listed with false, and
  // overtakes the held one.
  send("held", "fs.list", {{"hold", true}});
  send("meanwhile", "fs.read", json::object());
  EXPECT_EQ(test::parse_frame(connection->next_text()).value("result", json()), "meanwhile");
  seen->release = true;
  EXPECT_EQ(test::parse_frame(connection->next_text()).value("result", json()), "held");
  EXPECT_FALSE(connection->next_text(200ms)) << "a request answered twice";

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->tries, (std::vector<std::pair<std::string, bool>>{{"cached", true},
                                                                     {"would-wait", true},
                                                                     {"would-wait", false},
                                                                     {"listing", false},
                                                                     {"held", false},
                                                                     {"meanwhile", false}}));
}

TEST_F(SessionTest, TwentyMebibyteFramesPassBothWays) {
  const std::string big(20 * 1024 * 1024, 'x');
  ConnectOptions options;
  options.session.hooks.datasource_request = [](asio::thread_pool&, ServingState, OutgoingSender sender,
                                                std::optional<json> message) -> asio::awaitable<void> {
    std::string content = (*message)["params"]["content"].get<std::string>();
    // The added letter shows that the content went through the handler: 20971520 bytes come in and
    // 20971521 go back.
    sender.send(json::object({{"id", (*message)["id"]}, {"jsonrpc", "2.0"}, {"result", content + "y"}}).dump());
    co_return;
  };
  auto connection = start(options);
  ASSERT_TRUE(connection);
  connection->send_text(R"({"id":"big","method":"fs.write","params":{"content":")" + big + R"("}})");
  auto reply = test::parse_frame(connection->next_text(60s));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["result"].get<std::string>().size(), big.size() + 1);
}

// The hub's close can cut the agent's first write short; the agent must still come back.
TEST_F(SessionTest, CloseRacingTheFirstWriteStillLeadsToAReconnect) {
  ConnectOptions options;
  options.tuning.backoff_base_ms = 1;
  // With the cap at 1 ms too, the delay cannot grow over the twenty rounds, each of which ends in
  // a close.
  options.tuning.backoff_max_ms = 1;
  task_.emplace(runtime_, hub_.ws_url(), std::nullopt, shared_, options);
  for (int i = 0; i < 20; ++i) {
    auto connection = hub_.accept();
    ASSERT_TRUE(connection) << "no connection " << i;
    connection->close();
    ASSERT_TRUE(connection->wait_closed());
  }
  EXPECT_FALSE(task_->wait_done(0ms));
  // A first write cut short by the hub's close has to count as a closed connection, not as an
  // unexpected failure.
  EXPECT_TRUE(test::logs().events("Hub connection failed unexpectedly; will attempt to reconnect").empty());
}

TEST_F(SessionTest, GrantsPushReplacesTheWholeTableOrNothing) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proj");
  DevicePolicy policy;
  // The pushed grant points at `proj`, an existing directory below the one root this policy lists.
  // The check that the grant is not disabled is made with that in place.
  policy.root_paths = {{root.path().string(), false, false}};
  shared_.device_policy->set(policy);
  auto connection = start();
  ASSERT_TRUE(connection);
  DatasourceEntry old_entry;
  old_entry.root_path = "/old";
  shared_.allow_list->with([&](AllowList& table) { table.entries["old"] = old_entry; });
  const std::string good = R"({"dsConnectionId":"ok","rootPath":")" + (root / "proj").string() +
                           R"(","capabilities":["read"],"workspaceName":"Team"})";

  // The valid grant comes first, so applying entries while reading them would already have changed
  // the table when the second one fails. The push has to be read in full before the table is
  // touched.
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[)" + good +
                        R"(,{"dsConnectionId":"bad"}]})");
  ASSERT_TRUE(test::logs().wait_for("Failed to parse norl.grantsSync payload; ignoring push"));
  auto refused = test::logs().events("Failed to parse norl.grantsSync payload; ignoring push")[0];
  EXPECT_EQ(test::log_field(refused, "error"), "missing field `rootPath`");
  EXPECT_EQ(shared_.allow_list->get().entries.size(), 1u);
  EXPECT_EQ(shared_.allow_list->get().entries.count("old"), 1u);

  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[)" + good + "]}");
  ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced"));
  auto table = shared_.allow_list->get();
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_FALSE(table.entries.at("ok").disabled);
  auto rows = shared_.ui_snapshot.get().data_sources;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ds_connection_id, "ok");
  EXPECT_EQ((*rows)[0].workspace_name, "Team");

  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[]})");
  // The log is not cleared between pushes, so the count of 2 tells this push's event from the one
  // before; the next push waits for the third.
  ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced", 2));
  EXPECT_TRUE(shared_.allow_list->get().entries.empty());
  EXPECT_TRUE(shared_.ui_snapshot.get().data_sources->empty());

  // An entry is put back first, since an empty table after the push would otherwise prove nothing.
  shared_.allow_list->with([&](AllowList& table) { table.entries["old"] = old_entry; });
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync"})");
  ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced", 3));
  EXPECT_TRUE(shared_.allow_list->get().entries.empty());

  // Only a missing "params" means an empty push; a null one is no list of grants.
  shared_.allow_list->with([&](AllowList& table) { table.entries["old"] = old_entry; });
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":null})");
  ASSERT_TRUE(test::logs().wait_for("Failed to parse norl.grantsSync payload; ignoring push", 2));
  refused = test::logs().events("Failed to parse norl.grantsSync payload; ignoring push")[1];
  EXPECT_EQ(test::log_field(refused, "error"), "invalid type: null, expected a sequence");
  EXPECT_EQ(shared_.allow_list->get().entries.count("old"), 1u);
}

}  // namespace
}  // namespace riruza
