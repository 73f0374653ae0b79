// The built agent against a hub written here: handshake, first frame, grants, every kind of request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "hub_agent.hpp"

namespace riruza {
namespace {

using test::AgentAgainstHub;
using test::Json;
using test::read_file;
using test::shell;
using test::shell_output;
using test::write_file;

// Compact, with every object's keys in ascending order: what the agent must put on the wire.
void expect_canonical(const std::string& text) { EXPECT_EQ(text, Json::parse(text).dump()); }

// Gives each test an agent and hub of its own, already connected and with grants pushed, so a test
// body can send requests at once. The helpers hold every reply they fetch to the canonical form.
class HubSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = env_.connect();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use first_ and the
    // connection without checking them again.
    ASSERT_TRUE(first_) << env_.log();
    env_.push_grants();
  }

  // Sends one request and waits for its reply. A missing reply is reported without ending the
  // test, since ASSERT macros need a void function, and "{}" is returned so that callers can still
  // parse it.
  std::string call(const Json& id, const std::string& method, const Json& params,
                   const std::string& ds = AgentAgainstHub::kDs) {
    auto reply = env_.call(id, method, params, ds);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << method << "\n" << env_.log();
      return "{}";
    }
    expect_canonical(*reply);
    return *reply;
  }
  // For requests expected to succeed. An error reply is recorded as a failure and gives a null
  // value, so the caller's comparisons go on to fail; tests that expect an error use call and
  // compare the raw text.
  Json result(const Json& id, const std::string& method, const Json& params) {
    Json reply = Json::parse(call(id, method, params));
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    return reply.value("result", Json());
  }

  AgentAgainstHub env_;
  // The first frame arrives during SetUp, before any test body runs, so it is kept here for the
  // test that examines it.
  std::optional<std::string> first_;
};

TEST_F(HubSessionTest, HandshakeCarriesOnlyTheOpeningHeadersAndTheTokenProtocol) {
  const auto& request = env_.conn()->request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/ws/norl");
  // The token is offered as a second subprotocol name. Together with the count below, this
  // requires both names in a single header line.
  EXPECT_EQ(request.header("Sec-WebSocket-Protocol"), std::string("qx-v1, qx-norl-auth.") + AgentAgainstHub::kToken);
  EXPECT_EQ(request.count("Sec-WebSocket-Protocol"), 1u);
  std::vector<std::string> names;
  // Header names are case-insensitive and their order is free, so they are lowered and sorted
  // before the comparison. The list is exact: one more header, such as an Origin or Authorization,
  // fails the test.
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-protocol",
                                             "sec-websocket-version", "upgrade"}));
  // The port belongs in the value because the hub does not listen on the default HTTP port.
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(env_.hub().port()));
}

TEST_F(HubSessionTest, FirstFrameIsThePolicyReportInKeyOrder) {
  // Checked on the raw text, since parsing sorts the keys and would hide a wrong order.
  expect_canonical(*first_);
  Json policy = Json::parse(*first_);
  EXPECT_EQ(policy["method"], "device.policy");
  EXPECT_EQ(policy["jsonrpc"], "2.0");
  // Must be a string before its length is taken, as get would throw on another type. The value is
  // not known beforehand, so only its length is checked: 36 characters, as in a hyphenated UUID.
  ASSERT_TRUE(policy["id"].is_string());
  EXPECT_EQ(policy["id"].get<std::string>().size(), 36u);
  Json expected_params = {
      {"allowedCommands", {"sh", "echo"}},
      {"capabilities", AgentAgainstHub::all_capabilities()},
      {"rootPaths", {{{"followSymlinks", false}, {"path", env_.data().string()}, {"readOnly", false}}}}};
  // Compares the whole object, so an unexpected extra member fails too. Arrays keep their order,
  // so "sh" must come before "echo".
  EXPECT_EQ(policy["params"], expected_params);
}

TEST_F(HubSessionTest, ReadWriteListSearchRoundTrip) {
  Json written = result("w1", "fs.write", {{"path", "docs/note.txt"}, {"contentBase64", "aGVsbG8gaHViCg=="}});
  // Counts the decoded bytes, not the 16 base64 characters: "hello hub" and its newline make 10.
  EXPECT_EQ(written["bytesWritten"], 10);
  EXPECT_EQ(written["uri"], "file:./docs/note.txt");
  EXPECT_EQ(read_file(env_.data() / "docs/note.txt"), "hello hub\n");

  // Numeric id echoed as a number, envelope echoed unchanged, members in ascending order.
  std::string raw = call(7, "fs.read", {{"path", "docs/note.txt"}});
  Json read = Json::parse(raw);
  // The one part of the reply the test cannot know beforehand, so it is taken from the reply and
  // put into the expected text; all the rest must match byte for byte.
  std::string modified = read["result"]["metadata"]["lastModified"];
  EXPECT_EQ(raw, std::string(R"({"envelope":{"dsConnectionId":"ds-e2e"},"id":7,"jsonrpc":"2.0","result":)") +
                     R"({"content":"hello hub\n","contentEncoding":"utf8","metadata":{"contentType":"text",)" +
                     R"("isDirectory":false,"lastModified":")" + modified +
                     R"(","mimeType":"text/plain","size":10,"type":"file"}}})");

  Json listed = result("l1", "fs.list", {{"path", "docs"}});
  // The listed folder itself comes first.
  ASSERT_EQ(listed["resources"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["resources"][0]["uri"], "file:./docs");
  EXPECT_EQ(listed["resources"][1]["uri"], "file:./docs/note.txt");
  EXPECT_EQ(listed["hasMore"], false);

  // No path is given, so the search covers the data source from its root. A match names its file
  // by the relative path, without the "file:./" prefix that listings carry.
  Json found = result("s1", "fs.search", {{"options", {{"contentPattern", "hello"}}}});
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump();
  EXPECT_EQ(found["matches"][0]["resourcePath"], "docs/note.txt");

  // Even when the params cannot be read, the reply still carries the request's id and envelope, so
  // the hub can match the error to its request.
  EXPECT_EQ(call("s2", "fs.search", Json::object()),
            R"({"envelope":{"dsConnectionId":"ds-e2e"},"error":{"code":-32053,"message":)"
            R"("Invalid fs.search params: missing field `options`"},"id":"s2","jsonrpc":"2.0"})");
}

TEST_F(HubSessionTest, ExecuteEditAndCommit) {
  // A command that runs and fails is a result, not an error reply: exit status 3 is reported
  // beside the output written before it.
  EXPECT_EQ(result("e1", "fs.execute", {{"operation", {{"command", "sh"}, {"args", {"-c", "echo out; exit 3"}}}}}),
            (Json{{"exitCode", 3}, {"stderr", ""}, {"stdout", "out\n"}}));

  write_file(env_.data() / "edit.md", "hello world");
  // The members of the operation are flat, with the edit type as a prefix. Replacing "world" by
  // "hub" turns "hello world" into "hello hub".
  Json edit = {{"editType", "searchReplace"}, {"searchReplace_search", "world"}, {"searchReplace_replace", "hub"}};
  Json edited = result("d1", "fs.edit", {{"path", "edit.md"}, {"operations", {edit}}});
  EXPECT_EQ(edited["allOperationsSucceeded"], true) << edited.dump();
  EXPECT_EQ(read_file(env_.data() / "edit.md"), "hello hub");

  std::string repo = (env_.data() / "repo").string();
  // Git refuses to commit without an identity, so one is set in the repository itself and the test
  // does not depend on the machine's git configuration.
  ASSERT_EQ(shell("git init -q '" + repo + "' && git -C '" + repo + "' config user.name Hub && git -C '" + repo +
                  "' config user.email hub@example.invalid"),
            0);
  write_file(env_.data() / "repo/a.txt", "a\n");
  // The resource path is relative to the data source, not to the repository: "repo/a.txt" here is
  // "a.txt" in the ls-files output below, so the agent has to find the repository that holds it.
  Json committed = result("g1", "git.stageAndCommit", {{"changedResources", {"repo/a.txt"}}, {"message", "from hub"}});
  EXPECT_EQ(committed["success"], true) << committed.dump();
  EXPECT_EQ(shell_output("git -C '" + repo + "' log --format=%s"), "from hub\n");
  EXPECT_EQ(shell_output("git -C '" + repo + "' ls-files"), "a.txt\n");
}

TEST_F(HubSessionTest, UnknownMethodAndUnknownDataSource) {
  EXPECT_EQ(call("u1", "fs.find", {{"path", "x"}}),
            R"({"envelope":{"dsConnectionId":"ds-e2e"},"error":{"code":-32050,"message":"Unknown method: fs.find"},)"
            R"("id":"u1","jsonrpc":"2.0"})");
  // The unknown name is echoed in the envelope as it was sent, and the numeric id stays a number
  // in error replies too.
  EXPECT_EQ(call(5, "fs.read", {{"path", "x"}}, "nope"),
            R"({"envelope":{"dsConnectionId":"nope"},"error":{"code":-32057,"message":"Unknown dsConnectionId: nope"},)"
            R"("id":5,"jsonrpc":"2.0"})");

  // One line per request, members in the file's fixed order, the acting user defaulted.
  auto lines = env_.activity_lines(2);
  // Must hold before lines[0] and lines[1] are read. The calls were made one after the other, so
  // the fs.find line is expected first.
  ASSERT_EQ(lines.size(), 2u);
  Json first = Json::parse(lines[0]);
  // Activity lines are not in ascending key order, so the text is compared rather than the parsed
  // object. The timestamp and duration vary from run to run and are copied from the line itself.
  std::string expected = std::string(R"({"timestamp":")") + first["timestamp"].get<std::string>() +
                         R"(","method":"fs.find","dsConnectionId":"ds-e2e","targetPath":"x","outcome":{"status":)"
                         R"("error","code":-32050,"message":"Unknown method: fs.find"},"actingUser":{"userId":)"
                         R"("unknown","email":""},"durationMs":)" +
                         std::to_string(first["durationMs"].get<std::uint64_t>()) + R"(,"params":{"path":"x"}})";
  EXPECT_EQ(lines[0], expected);
  // Times are recorded in UTC with a numeric offset, not with a trailing "Z".
  EXPECT_NE(first["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
  Json second = Json::parse(lines[1]);
  EXPECT_EQ(second["method"], "fs.read");
  EXPECT_EQ(second["dsConnectionId"], "nope");
  EXPECT_EQ(second["outcome"],
            (Json{{"status", "error"}, {"code", -32057}, {"message", "Unknown dsConnectionId: nope"}}));
}

TEST_F(HubSessionTest, ActivityFileRecordsEveryServedRequest) {
  write_file(env_.data() / "a.txt", "a");
  result("r1", "fs.read", {{"path", "a.txt"}});
  result("w1", "fs.write", {{"path", "b.txt"}, {"contentBase64", "Yg=="}});
  Json op = {{"editType", "insert"}};
  // Uses call, not result, because the reply may be an error; only the record matters here. The
  // second operation has no editType and is expected in the record as "searchReplace".
  call("d1", "fs.edit", {{"path", "a.txt"}, {"operations", {op, Json{{"searchReplace_search", "a"}}}}});
  auto lines = env_.activity_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> methods;
  for (const auto& l : lines) methods.push_back(Json::parse(l)["method"]);
  // Sorted because the test does not depend on the order in which the lines reach the file.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"fs.edit", "fs.read", "fs.write"}));
  for (const auto& l : lines) {
    Json entry = Json::parse(l);
    if (entry["method"] == "fs.write") {
      // A write is recorded with its params whole, content included, while the edit below is
      // reduced to its path, its edit types and the number of operations.
      EXPECT_EQ(entry["params"], (Json{{"contentBase64", "Yg=="}, {"path", "b.txt"}}));
      EXPECT_EQ(entry["outcome"], (Json{{"status", "success"}}));
    }
    if (entry["method"] == "fs.edit") {
      EXPECT_EQ(entry["params"],
                (Json{{"editTypes", {"insert", "searchReplace"}}, {"operationCount", 2}, {"path", "a.txt"}}));
    }
  }
}

// A read the agent first tries without waiting for the disk, and starts again where it may wait when
// it cannot: the reply is the whole file either way, and the request is recorded once.
TEST_F(HubSessionTest, ReadsThatWouldWaitAreAnsweredWholeAndRecordedOnce) {
  std::string text;
  // Numbered lines make each part of the file different, so a read that started again and repeated
  // or skipped a part would show in the comparison.
  for (int line = 0; text.size() < 200'000; ++line) text += "line " + std::to_string(line) + "\n";
  const std::string large(1'500'000, 'z');
  const std::string controls(600'000, '\x01');  // within the bound on files, six times it as a reply
  write_file(env_.data() / "cold.txt", text);
  write_file(env_.data() / "large.txt", large);
  write_file(env_.data() / "controls.txt", controls);
  write_file(env_.data() / "empty.txt", "");
  write_file(env_.data() / "docs/warm.txt", "warm");
  // Only noted, not failed: if the file stays cached, the reply and the record must be the same,
  // and just the waiting path goes untried.
  if (!test::drop_from_page_cache(env_.data() / "cold.txt")) std::cerr << "cold.txt stayed in the page cache\n";
  struct Case {
    const char* path;
    // A reference, to avoid copying the large strings, so whatever it is bound to must outlive the
    // table. That is why warm and empty are named variables and not literals, which would leave
    // dangling temporaries.
    const std::string& content;
  };
  const std::string warm = "warm", empty;
  const std::vector<Case> reads = {{"cold.txt", text},          {"large.txt", large},    {"empty.txt", empty},
                                   {"docs/../docs/warm.txt", warm}, {"docs/warm.txt", warm}, {"controls.txt", controls}};
  int id = 0;
  for (const auto& c : reads) EXPECT_EQ(result(++id, "fs.read", {{"path", c.path}})["content"], c.content) << c.path;
  Json missing = Json::parse(call(++id, "fs.read", {{"path", "missing.txt"}}));
  EXPECT_NE(missing["error"]["message"].get<std::string>().find("missing.txt"), std::string::npos) << missing.dump();

  // Six reads and the missing file make seven lines. The file is read again after the pause, so
  // that an eighth line would break the exact comparison below.
  auto lines = env_.activity_lines(reads.size() + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a line written twice would come by now
  lines = env_.activity_lines(reads.size() + 1);
  std::vector<std::string> paths;
  for (const auto& l : lines) paths.push_back(Json::parse(l)["targetPath"]);
  std::sort(paths.begin(), paths.end());
  // Paths are recorded as they were requested: "docs/../docs/warm.txt" and "docs/warm.txt" are the
  // same file but remain separate entries. The failed read is recorded as well.
  EXPECT_EQ(paths, (std::vector<std::string>{"cold.txt", "controls.txt", "docs/../docs/warm.txt", "docs/warm.txt",
                                             "empty.txt", "large.txt", "missing.txt"}));
}

TEST_F(HubSessionTest, RepliesGoOutAsRequestsFinish) {
  // The slow command waits for a file the test creates after the quick reply came back.
  Json slow = {{"command", "sh"}, {"args", {"-c", "while [ ! -e go ]; do sleep 0.05; done; echo done"}}};
  // Sent directly because call would wait for this reply, and the command cannot end before the
  // test writes "go".
  env_.conn()->send_text(Json{{"jsonrpc", "2.0"}, {"id", "slow"}, {"method", "fs.execute"},
                              {"params", {{"operation", slow}}}, {"envelope", {{"dsConnectionId", AgentAgainstHub::kDs}}}}
                             .dump());
  write_file(env_.data() / "a.txt", "a");
  // At this point "go" does not exist, so this reply can come only if the running command does not
  // hold up other requests.
  EXPECT_EQ(result("quick", "fs.read", {{"path", "a.txt"}})["content"], "a");
  write_file(env_.data() / "go", "");
  auto reply = env_.reply_to("slow", std::chrono::seconds(30));
  ASSERT_TRUE(reply) << env_.log();
  EXPECT_EQ(Json::parse(*reply)["result"]["stdout"], "done\n");
}

TEST_F(HubSessionTest, CommandsInheritOnlyTheirStandardStreams) {
  // The agent holds the hub socket, a window and its helpers' pipes; a command sees none of them.
  Json fds = result("f1", "fs.execute", {{"operation", {{"command", "sh"}, {"args", {"-c", "ls /proc/$$/fd"}}}}});
  // $$ is the shell's own process id, so this lists the descriptors of the command. One inherited
  // from the agent would appear as a further number.
  EXPECT_EQ(fds["stdout"], "0\n1\n2\n");
  // The policy allows only "sh" and "echo". The refusal is an error reply, unlike a command that
  // ran and returned a failing status.
  EXPECT_EQ(call("f2", "fs.execute", {{"operation", {{"command", "rm"}, {"args", {"-rf", "."}}}}}),
            R"({"envelope":{"dsConnectionId":"ds-e2e"},"error":{"code":-32051,"message":)"
            R"("Command 'rm' not allowed for datasource 'ds-e2e'"},"id":"f2","jsonrpc":"2.0"})");
}

TEST_F(HubSessionTest, BrowseIsHeldAgainstThePolicyRoots) {
  write_file(env_.data() / "sub/x.txt", "x");
  // Has no envelope because browsing concerns the device and not one data source; it is therefore
  // sent directly instead of through call, which names a data source.
  Json request = {{"jsonrpc", "2.0"}, {"id", "b1"}, {"method", "device.browse"},
                  {"params", {{"rootPath", env_.data().string()}}}};
  env_.conn()->send_text(request.dump());
  auto listed = env_.reply_to("b1", std::chrono::seconds(30));
  ASSERT_TRUE(listed);
  Json items = Json::parse(*listed)["result"]["items"];
  // Only the folder "sub" is listed, by its absolute path; the file inside it is not.
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["path"], (env_.data() / "sub").string());

  // The same request is used again with a new id, so that reply_to cannot take the first answer
  // for the second.
  request["id"] = "b2";
  request["params"] = {{"rootPath", "/etc"}};
  env_.conn()->send_text(request.dump());
  // Comparing with an optional makes a missing reply fail here too, without a separate check. A
  // request without an envelope is answered with an empty one.
  EXPECT_EQ(env_.reply_to("b2", std::chrono::seconds(30)),
            std::optional<std::string>(R"({"envelope":{},"error":{"code":-32051,"message":)"
                                       R"("rootPath is outside the device's rootPaths ceiling"},"id":"b2","jsonrpc":"2.0"})"));
}

}  // namespace
}  // namespace riruza
