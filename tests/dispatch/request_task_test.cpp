/*
 * Runs whole datasource requests through `handle_datasource_request` and checks the two things
 * each leaves behind: the reply text in a queue and the entry in the activity log. The fixture
 * builds a `SharedState` from its allow list and policy; `serve` hands the task a serving state
 * taken from it, waits for the end and picks up the reply, and `last_entry` reads what was logged.
 * Tests that need a log file, a closed queue or tasks running side by side set up those parts
 * themselves. The functions that pick the target path and shorten the logged params are also
 * tested directly, without a task.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "dispatch_fixture.hpp"
#include "access/activity_line.hpp"
#include "dispatch/request_task.hpp"
#include "util/time.hpp"

namespace riruza::test {
namespace {

// 2024-01-02T03:04:05.5Z
void set_mtime(const std::filesystem::path& path) {
  // The first element is the access time and the second the modification time. The half second in
  // nanoseconds makes the fraction visible, as `.500` in the expected reply.
  struct timespec times[2] = {{1704164645, 500000000}, {1704164645, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RequestTaskTest : public DatasourceTest {
 protected:
  // Serves one message through the whole task; the queued reply, if any.
  std::optional<std::string> serve(std::optional<Json> message) {
    // `run_task` returns when the task has ended, so a reply would already be queued: an empty
    // `try_receive` means that none was sent, and no timeout is needed.
    auto [sender, receiver] = Queue<std::string>::make();
    run_task(handle_datasource_request(pool, shared.serving(), sender, std::move(message)));
    return receiver.try_receive();
  }

  // Null when nothing was logged, so callers assert on it before reading a member. The shared
  // pointer keeps the entry alive after the snapshot is gone.
  std::shared_ptr<const ActivityLogEntry> last_entry() {
    auto entries = shared.activity_log->snapshot();
    return entries.empty() ? nullptr : entries.back();
  }

  SharedState shared = shared_state_for(allow_list, policy);

  // Call this after changing the allow list or the policy and before serving, as the test with
  // `cat` does, so that requests run under the changed grants.
  void refresh_shared() { shared = shared_state_for(allow_list, policy); }
};

TEST_F(RequestTaskTest, ReadReplyIsByteExactWithMembersInKeyOrderAndTheNumericIdEchoed) {
  write_file(at("a.txt"), "hello");
  set_mtime(at("a.txt"));
  auto reply = serve(request("fs.read", {{"path", "a.txt"}}, 7));
  ASSERT_TRUE(reply);
  // Compared as raw text because parsing would hide the order of members and any spacing. The size
  // of 5 is the length of "hello".
  EXPECT_EQ(*reply,
            R"({"envelope":{"dsConnectionId":"ds1"},"id":7,"jsonrpc":"2.0","result":{"content":"hello",)"
            R"("contentEncoding":"utf8","metadata":{"contentType":"text","isDirectory":false,)"
            R"("lastModified":"2024-01-02T03:04:05.500+00:00","mimeType":"text/plain","size":5,"type":"file"}}})");

  auto entry = last_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->method, "fs.read");
  EXPECT_EQ(entry->ds_connection_id, "ds1");
  EXPECT_EQ(entry->target_path, std::optional<std::string>("a.txt"));
  EXPECT_TRUE(entry->outcome.success);
  // The request carries no acting user, so the entry gets the default one, with the id "unknown"
  // and an empty email.
  EXPECT_EQ(entry->acting_user, default_acting_user());
  EXPECT_EQ(entry->acting_user.user_id, "unknown");
  EXPECT_EQ(entry->acting_user.email, "");
  EXPECT_EQ(entry->params, std::optional<Json>(Json{{"path", "a.txt"}}));
  auto when = timefmt::parse_rfc3339(entry->timestamp);
  EXPECT_TRUE(when) << entry->timestamp;
  EXPECT_TRUE(entry->timestamp.ends_with("+00:00")) << entry->timestamp;
  auto age = timefmt::Clock::now() - *when;
  EXPECT_GE(age.count(), 0);
  // The snapshot was republished with the entry.
  EXPECT_EQ(shared.ui_snapshot.get().activity->size(), 1u);
}

TEST_F(RequestTaskTest, UnknownDatasourceIsRefusedWithoutRoutingAndRecorded) {
  // The file exists, so only the unknown id can explain the refusal.
  write_file(at("a.txt"), "hello");
  auto reply = serve(request("fs.read", {{"path", "a.txt"}}, "r-1", "nope"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            R"({"envelope":{"dsConnectionId":"nope"},"error":{"code":-32057,"message":"Unknown dsConnectionId: nope"},)"
            R"("id":"r-1","jsonrpc":"2.0"})");
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->outcome.success);
  EXPECT_EQ(entry->outcome.code, -32057);
  EXPECT_EQ(entry->outcome.message, "Unknown dsConnectionId: nope");
  // The entry keeps the id as it was sent although no source has it.
  EXPECT_EQ(entry->ds_connection_id, "nope");
}

TEST_F(RequestTaskTest, MissingMembersTakeTheirDefaults) {
  struct Case {
    Json message;
    std::string reply;
  };
  // A missing envelope comes back as `{}` but an explicit null stays null, and a missing id
  // becomes null. A `dsConnectionId` of 5 is echoed unchanged, yet counts as empty text in the
  // lookup, which is why that message ends after the colon.
  const std::vector<Case> cases = {
      {Json{{"method", "fs.read"}, {"envelope", {{"dsConnectionId", "nope"}}}},
       R"({"envelope":{"dsConnectionId":"nope"},"error":{"code":-32057,"message":"Unknown dsConnectionId: nope"},"id":null,"jsonrpc":"2.0"})"},
      {Json{{"method", "fs.read"}, {"id", 3}},
       R"({"envelope":{},"error":{"code":-32057,"message":"Unknown dsConnectionId: "},"id":3,"jsonrpc":"2.0"})"},
      {Json::array({1, 2}),
       R"({"envelope":{},"error":{"code":-32057,"message":"Unknown dsConnectionId: "},"id":null,"jsonrpc":"2.0"})"},
      {Json("text"),
       R"({"envelope":{},"error":{"code":-32057,"message":"Unknown dsConnectionId: "},"id":null,"jsonrpc":"2.0"})"},
      // The envelope and an id of any kind come back unchanged, nested members in key order.
      {Json{{"id", {{"z", 1}, {"a", {1, "x"}}}}, {"envelope", {{"zeta", true}, {"dsConnectionId", 5}}}},
       R"({"envelope":{"dsConnectionId":5,"zeta":true},"error":{"code":-32057,"message":"Unknown dsConnectionId: "},"id":{"a":[1,"x"],"z":1},"jsonrpc":"2.0"})"},
      {Json{{"id", nullptr}, {"envelope", nullptr}, {"method", 5}},
       R"({"envelope":null,"error":{"code":-32057,"message":"Unknown dsConnectionId: "},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto reply = serve(c.message);
    ASSERT_TRUE(reply) << c.message.dump();
    EXPECT_EQ(*reply, c.reply) << c.message.dump();
  }
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  // The last case sends the number 5 as its method, which is logged as empty text.
  EXPECT_EQ(entry->method, "");
  // Each message leaves an entry, even the array and the bare text, which have no members to read.
  EXPECT_EQ(shared.activity_log->snapshot().size(), cases.size());
}

TEST_F(RequestTaskTest, TextThatWasNotJsonGetsNoReplyAndNoEntry) {
  // No value stands for text that did not parse. It differs from `Json("text")` in the test above,
  // which is valid JSON and is answered with an error.
  EXPECT_FALSE(serve(std::nullopt));
  EXPECT_TRUE(shared.activity_log->snapshot().empty());
}

TEST_F(RequestTaskTest, AnyMethodOnAGrantedSourceReachesTheRouter) {
  // Names are matched exactly: other letter case, a trailing space or an empty name makes the
  // method unknown, and the message repeats the name untrimmed.
  for (std::string method : {"device.policy", "fs.find", "FS.READ", "fs.read ", ""}) {
    auto reply = serve(request(method, Json::object()));
    ASSERT_TRUE(reply);
    auto doc = Json::parse(*reply);
    EXPECT_EQ(doc["error"]["code"], -32050) << method;
    EXPECT_EQ(doc["error"]["message"], "Unknown method: " + method);
  }
}

TEST_F(RequestTaskTest, ActingUserIsReadFromTheEnvelopeInEitherFormOrDefaults) {
  NorlActingUser alice{"u-1", "alice@example.com", std::string("Alice"), std::nullopt, std::nullopt};
  struct Case {
    Json acting_user;
    NorlActingUser expected;
  };
  // The array form is read by position: user id, email, name. An object without `userId` gives the
  // default user as a whole; its email is not kept.
  const std::vector<Case> cases = {
      {{{"userId", "u-1"}, {"email", "alice@example.com"}, {"name", "Alice"}}, alice},
      {Json::array({"u-1", "alice@example.com", "Alice"}), alice},
      {nullptr, default_acting_user()},
      {42, default_acting_user()},
      {{{"email", "no-user-id@example.com"}}, default_acting_user()},
  };
  for (const auto& c : cases) {
    Json message = request("fs.read", {{"path", "."}});
    message["envelope"]["actingUser"] = c.acting_user;
    // Whether the read itself succeeds does not matter here; the reply only has to exist, and the
    // check is on the entry.
    ASSERT_TRUE(serve(message));
    auto entry = last_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->acting_user, c.expected) << c.acting_user.dump();
  }
}

TEST(TargetPath, TakesPathThenSourcePath) {
  struct Case {
    Json params;
    std::optional<std::string> target;
  };
  // A `path` member that is present decides the result, even when it is a number or null: there is
  // then no target and `sourcePath` is not tried. A destination alone gives none either.
  const std::vector<Case> cases = {
      {{{"path", "a/b"}}, "a/b"},
      {{{"path", 3}, {"sourcePath", "s"}}, std::nullopt},
      {{{"sourcePath", "s"}, {"destinationPath", "d"}}, "s"},
      {{{"destinationPath", "d"}}, std::nullopt},
      {{{"path", nullptr}, {"sourcePath", "s"}}, std::nullopt},
      {Json::array({"path"}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_target_path(c.params), c.target) << c.params.dump();
}

TEST(LoggedParams, EditIsSummarisedAndEverythingElseKeptWhole) {
  // The operations cover a known type, a missing one and one that is not text. The last two are
  // both logged as "searchReplace", and neither the search text nor other members reach the log.
  Json edit = {{"path", "docs/a.md"},
               {"operations",
                {{{"editType", "insert"}, {"x", 1}}, {{"searchReplace_search", "a"}}, {{"editType", 7}}}}};
  EXPECT_EQ(build_logged_params("fs.edit", edit),
            (Json{{"editTypes", {"insert", "searchReplace", "searchReplace"}}, {"operationCount", 3},
                  {"path", "docs/a.md"}}));
  // Operations that are not an array count as none, and a missing path is logged as null, so the
  // summary has the same three members whatever the params hold.
  EXPECT_EQ(build_logged_params("fs.edit", Json{{"operations", "none"}}),
            (Json{{"editTypes", Json::array()}, {"operationCount", 0}, {"path", nullptr}}));
  // A path of the wrong type is kept as it came, not turned into null.
  EXPECT_EQ(build_logged_params("fs.edit", Json{{"path", 9}}),
            (Json{{"editTypes", Json::array()}, {"operationCount", 0}, {"path", 9}}));
  Json write = {{"path", "a"}, {"contentBase64", "aGVsbG8="}, {"options", {{"createMissingDirectories", false}}}};
  EXPECT_EQ(build_logged_params("fs.write", write), write);
  // The method name is compared with its letter case, so "fs.Edit" is not summarised.
  EXPECT_EQ(build_logged_params("fs.Edit", edit), edit);
}

// Params of a million small values are measured, not copied: what the log keeps of them is their size.
TEST(LoggedParams, ParamsTooLargeToKeepGiveTheirSizeOnly) {
  Json read = {{"path", "a.txt"}, {"extra", Json::array()}};
  // A million digits and 999,999 commas come to about 2 MB of text.
  for (int i = 0; i < 1'000'000; ++i) read["extra"].push_back(0);
  EXPECT_EQ(build_logged_params("fs.read", read), omitted_marker(json::dump(read).size()));
}

TEST_F(RequestTaskTest, EditRequestRecordsItsSummary) {
  write_file(at("a.txt"), "abc");
  Json params = {{"path", "a.txt"},
                 {"operations", {{{"editType", "searchReplace"}, {"searchReplace_search", "a"}},
                                 {{"searchReplace_search", "b"}, {"searchReplace_replace", "c"}}}}};
  ASSERT_TRUE(serve(request("fs.edit", params)));
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  // The second operation names no type and is logged as "searchReplace" too. The texts to find and
  // to put in are left out.
  EXPECT_EQ(entry->params, std::optional<Json>(Json{{"editTypes", {"searchReplace", "searchReplace"}},
                                                    {"operationCount", 2},
                                                    {"path", "a.txt"}}));
  EXPECT_EQ(entry->target_path, std::optional<std::string>("a.txt"));
}

TEST_F(RequestTaskTest, EntryReachesTheActivityFileAsOneLine) {
  write_file(at("a.txt"), "hello");
  auto file = tmp / "activity.jsonl";
  {
    SharedState with_file = shared_state_for(allow_list, policy, file);
    auto [sender, receiver] = Queue<std::string>::make();
    Json message = request("fs.read", {{"path", "a.txt"}}, 7);
    message["envelope"]["actingUser"] = {{"userId", "u-1"}, {"email", "a@example.com"}};
    run_task(handle_datasource_request(pool, with_file.serving(), sender, message));
    ASSERT_TRUE(receiver.try_receive());
  }
  // The log's last holder is gone, so its queued appends are done.
  std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  // Exactly one newline shows that the entry was written once and that nothing inside it broke the
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  auto line = Json::parse(text);
  EXPECT_EQ(line["method"], "fs.read");
  EXPECT_EQ(line["dsConnectionId"], "ds1");
  EXPECT_EQ(line["targetPath"], "a.txt");
  EXPECT_EQ(line["outcome"], (Json{{"status", "success"}}));
  // Members the envelope did not give, such as the name, are left out of the line and not written
  // as null.
  EXPECT_EQ(line["actingUser"], (Json{{"userId", "u-1"}, {"email", "a@example.com"}}));
  EXPECT_EQ(line["params"], (Json{{"path", "a.txt"}}));
  EXPECT_TRUE(line["durationMs"].is_number_unsigned());
  // Checked on the text because parsing loses the order: the line begins with its timestamp, while
  // replies have their members in key order.
  EXPECT_TRUE(text.starts_with("{\"timestamp\":\"")) << text;
}

TEST_F(RequestTaskTest, ReplyOfAnEndedSessionIsDroppedWhileTheEntryIsRecorded) {
  write_file(at("a.txt"), "hello");
  auto [sender, receiver] = Queue<std::string>::make();
  { auto gone = std::move(receiver); }
  // The receiver was destroyed by the block above, so the task sends into a queue with no reader.
  // It must still reach its end and log the read as a success.
  run_task(handle_datasource_request(pool, shared.serving(), sender, request("fs.read", {{"path", "a.txt"}})));
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->outcome.success);
}

TEST_F(RequestTaskTest, RequestsWorkOnCopiesTakenWhenTheyStart) {
  write_file(at("a.txt"), "hello");
  auto reply = serve(request("fs.read", {{"path", "a.txt"}}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(Json::parse(*reply).contains("result"));
  // A later grant push that removes the source reaches the next request.
  shared.allow_list->set(AllowList{});
  reply = serve(request("fs.read", {{"path", "a.txt"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["error"]["code"], -32057);
}

// A command that waits on a FIFO holds its request open while a later read finishes: replies come
// in the order the tasks end.
// On the blocking pool, where the runtime runs it, a request task writes its own line; anywhere else
// (a session's own executor) it leaves the line to the log's runner.
TEST_F(RequestTaskTest, ATaskWritesItsOwnLineOnlyOnTheBlockingPool) {
  write_file(at("a.txt"), "hello");
  for (const bool on_pool : {true, false}) {
    SCOPED_TRACE(on_pool ? "on the blocking pool" : "on an io_context");
    const auto path = tmp / (on_pool ? "pool.jsonl" : "io.jsonl");
    // The log's runner only collects its jobs here, so a line left to the runner stays unwritten
    // until the test runs the job. The vector is declared before the serving state, so it outlives
    // that state's hold on the log whose runner refers to it.
    std::vector<ActivityLog::Job> held;
    ServingState serving = shared.serving();
    serving.activity_log =
        std::make_shared<ActivityLog>(path, [&held](ActivityLog::Job job) { held.push_back(std::move(job)); });
    auto [sender, receiver] = Queue<std::string>::make();
    auto task = handle_datasource_request(pool, serving, sender, request("fs.read", {{"path", "a.txt"}}));
    if (on_pool) {
      // Waiting on the future makes sure the task has ended before the checks below.
      asio::co_spawn(pool, std::move(task), asio::use_future).get();
    } else {
      run_task(std::move(task));
    }
    ASSERT_TRUE(receiver.try_receive());
    // Checked before any held job runs: on the pool the file is already there and nothing was
    // handed over; elsewhere there is one job and no file yet.
    EXPECT_EQ(std::filesystem::exists(path), on_pool);
    EXPECT_EQ(held.size(), on_pool ? 0u : 1u);
    for (auto& job : held) job();
    // After the held job has run, both ways must have produced the same single line.
    EXPECT_EQ(read_file(path), activity_line(*serving.activity_log->snapshot().back()));
  }
}

TEST_F(RequestTaskTest, ConcurrentRequestsReplyInTheOrderTheyFinish) {
  allow_command("cat");
  refresh_shared();
  write_file(at("small.txt"), "x");
  // `cat` blocks when it opens a FIFO that has no writer, so the slow request stays open for as
  // long as the test wants, without sleeping.
  ASSERT_EQ(::mkfifo(at("gate").c_str(), 0600), 0);

  asio::io_context io;
  // Without the guard `run()` could return before the first task is spawned, as the context would
  // have no work.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto [sender, receiver] = Queue<std::string>::make();

  Json slow = request("fs.execute", {{"operation", {{"command", "cat"}, {"args", {"gate"}}}}}, "slow");
  Json fast = request("fs.read", {{"path", "small.txt"}}, "fast");
  // Both tasks share the single thread that runs `io`, so the slow one must not block it while its
  // command waits, or the fast one could never reply. Being detached, they are seen only through
  // the queue and the log.
  asio::co_spawn(io, handle_datasource_request(pool, shared.serving(), sender, slow), asio::detached);
  asio::co_spawn(io, handle_datasource_request(pool, shared.serving(), sender, fast), asio::detached);

  auto first = next_reply(receiver);
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["id"], "fast");
  // The slow request was spawned first but must still be unanswered, since nothing has opened the
  // FIFO for writing.
  EXPECT_FALSE(receiver.try_receive());

  // Open the gate: the command reads one line and ends.
  int fd = ::open(at("gate").c_str(), O_WRONLY | O_CLOEXEC);
  // A blocking open for writing returns once a reader has the FIFO open, so the command is waiting
  // at this point.
  ASSERT_GE(fd, 0);
  // Closing the descriptor after this write gives `cat` its end of file; while it stayed open the
  // command would go on reading.
  ASSERT_EQ(::write(fd, "open\n", 5), 5);
  ::close(fd);

  auto second = next_reply(receiver);
  ASSERT_TRUE(second);
  auto doc = Json::parse(*second);
  EXPECT_EQ(doc["id"], "slow");
  EXPECT_EQ(doc["result"]["stdout"], "open\n");

  // Dropping the guard lets `run()` return when both tasks are done. Joining before the snapshot
  // means both entries are there, whichever of reply and entry a task deals with first.
  guard.reset();
  runner.join();
  auto entries = shared.activity_log->snapshot();
  ASSERT_EQ(entries.size(), 2u);
  // The log is in the order of finishing as well, so the read comes first although it was started
  // second.
  EXPECT_EQ(entries[0]->method, "fs.read");
  EXPECT_EQ(entries[1]->method, "fs.execute");
}

}  // namespace
}  // namespace riruza::test
