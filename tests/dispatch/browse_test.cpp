// device.browse: the policy's roots and the folders under them, held against the policy alone.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"
#include "access/activity_line.hpp"
#include "dispatch/connection_requests.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// Builds a small folder tree under a policy with one root and sends device.browse messages
// straight to the connection-scoped handler. browse() leaves the activity entries of its call in
// the entries member, so a test can check a reply and its log record together.
class BrowseTest : public ::testing::Test {
 protected:
  // The two links differ in where they lead: link-to-sub stays under the policy's root, link-out
  // leads to a sibling of it. Both are listed like other items, but only the first can be browsed
  // into.
  BrowseTest() {
    fs::create_directories(allowed() / "sub" / "deeper");
    write_file(allowed() / "file.txt", "12345");
    fs::create_symlink(allowed() / "sub", allowed() / "link-to-sub");
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", allowed() / "link-out");
    policy.root_paths = {RootPathOption{allowed().string(), false, false}};
  }

  fs::path allowed() const { return tmp / "allowed"; }

  // The reply of one browse through the session's handler.
  Json browse(const Json& params, const Json& id = 1) {
    // A new SharedState for each call means that entries later holds this call's records alone.
    // Tests that browse several times can therefore still expect exactly one entry.
    SharedState shared = shared_state_for(AllowList{}, policy);
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "device.browse"}, {"params", params}};
    auto [sender, receiver] = Queue<std::string>::make();
    // run_task returns once the handler's coroutine has ended, so its reply is already queued and
    // try_receive below needs no wait.
    run_task(handle_connection_scoped_message(pool.get_executor(), shared.serving(), message, sender));
    entries = shared.activity_log->snapshot();
    auto reply = receiver.try_receive();
    EXPECT_TRUE(reply);
    return reply ? Json::parse(*reply) : Json();
  }

  // Takes the reply by value because the non-const operator[] may add a key. The sort is needed
  // because the order in which a folder yields its names is not fixed.
  static Json sorted_items(Json result) {
    auto items = result["items"];
    std::sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    return items;
  }

  // Compares the whole error object, so an extra field in it would fail too, then checks that the
  // activity log recorded the same message as a failure. The size check must come before
  // entries[0] is read.
  void expect_refusal(const Json& params, std::int32_t code, const std::string& message) {
    Json reply = browse(params);
    EXPECT_EQ(reply["error"], (Json{{"code", code}, {"message", message}})) << params.dump();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0]->outcome.success);
    EXPECT_EQ(entries[0]->outcome.message, message);
  }

  TempDir tmp;
  DevicePolicy policy;
  ActivityEntries entries;
  // Declared last, so it is destroyed first: its thread is joined before the folder and the policy
  // go away.
  asio::thread_pool pool{1};
};

// Covers three cases without a usable rootPath: no roots in the policy, a root that exists and one
// that does not.
TEST_F(BrowseTest, WithoutRootPathListsThePolicyRoots) {
  policy = DevicePolicy::default_policy();
  Json reply = browse(Json::object(), "b-1");
  // The string id comes back unchanged, and a policy without roots gives an empty list rather than
  // an error.
  EXPECT_EQ(reply, (Json{{"envelope", Json::object()}, {"id", "b-1"}, {"jsonrpc", "2.0"}, {"result", {{"items", Json::array()}}}}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0]->outcome.success);
  EXPECT_EQ(entries[0]->ds_connection_id, "connection-scoped");
  EXPECT_EQ(entries[0]->method, "device.browse");

  // Roots are reported as the policy states them: the one missing on disk is still listed, and as
  // a folder.
  std::string missing = (tmp / "not-there").string();
  policy.root_paths = {RootPathOption{allowed().string(), false, false}, RootPathOption{missing, true, true}};
  // A rootPath that is not a string counts as absent, so the number 7 gives the list of roots and
  // no refusal.
  reply = browse({{"rootPath", 7}});
  EXPECT_EQ(reply["result"]["items"],
            (Json{{{"name", allowed().string()}, {"path", allowed().string()}, {"isDirectory", true}},
                  {{"name", missing}, {"path", missing}, {"isDirectory", true}}}));
}

// The session reads on only once a browse is answered: the browse never writes its line itself.
TEST_F(BrowseTest, LeavesItsLineToTheLogsRunner) {
  const auto path = tmp / "activity.jsonl";
  // Outlives the log made below, whose runner keeps a reference to it.
  std::vector<ActivityLog::Job> held;
  SharedState shared = shared_state_for(AllowList{}, policy);
  ServingState serving = shared.serving();
  // This runner stores each job instead of running it, which lets the test look at the moment
  // between the reply and the write.
  serving.activity_log =
      std::make_shared<ActivityLog>(path, [&held](ActivityLog::Job job) { held.push_back(std::move(job)); });
  Json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "device.browse"}, {"params", Json::object()}};
  auto [sender, receiver] = Queue<std::string>::make();
  run_task(handle_connection_scoped_message(pool.get_executor(), serving, message, sender));
  ASSERT_TRUE(receiver.try_receive());
  // The reply is already out while the file does not exist yet. Running the one held job by hand
  // then writes exactly the line of the newest entry.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(held.size(), 1u);
  held.front()();
  EXPECT_EQ(read_file(path), activity_line(*serving.activity_log->snapshot().back()));
}

TEST_F(BrowseTest, ListsAPolicyRootUnderTheTextAsSent) {
  // lstat describes the link itself, not the folder it leads to. The listing must do the same: the
  // size expected for link-out is the link's own, and isDirectory is false although the target is
  // a folder.
  struct stat st {};
  ASSERT_EQ(::lstat((allowed() / "link-out").c_str(), &st), 0);
  // The trailing slash is kept as sent and not doubled: the item path is this text followed
  // directly by the name.
  std::string root_text = allowed().string() + "/";
  Json items = sorted_items(browse({{"rootPath", root_text}})["result"]);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "file.txt");
  EXPECT_EQ(items[0]["path"], root_text + "file.txt");
  EXPECT_EQ(items[0]["isDirectory"], false);
  EXPECT_EQ(items[0]["size"], 5);
  EXPECT_TRUE(items[0].contains("modifiedAt"));
  EXPECT_EQ(items[1]["name"], "link-out");
  EXPECT_EQ(items[1]["isDirectory"], false);
  EXPECT_EQ(items[1]["size"], st.st_size);
  EXPECT_EQ(items[2]["name"], "link-to-sub");
  EXPECT_EQ(items[2]["isDirectory"], false);
  EXPECT_EQ(items[3]["name"], "sub");
  EXPECT_EQ(items[3]["isDirectory"], true);
  EXPECT_FALSE(items[3].contains("size"));
  // No "path" was sent, so the record has no target, even though a rootPath was given.
  EXPECT_EQ(entries[0]->target_path, std::nullopt);
}

TEST_F(BrowseTest, PathBelowTheRootAndThroughALinkInsideIt) {
  Json items = browse({{"rootPath", allowed().string()}, {"path", "sub"}})["result"]["items"];
  // The modification time differs from run to run, so the expected value borrows it from the
  // reply. The other fields are compared with fixed values.
  EXPECT_EQ(items, (Json{{{"name", "deeper"}, {"path", allowed().string() + "/sub/deeper"}, {"isDirectory", true},
                          {"modifiedAt", items[0]["modifiedAt"]}}}));
  EXPECT_EQ(entries[0]->target_path, std::optional<std::string>("sub"));
  // The hub names folders by the text it chose, even through a link.
  items = browse({{"rootPath", (allowed() / "link-to-sub").string()}})["result"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], (allowed() / "link-to-sub" / "deeper").string());
}

// The first three refusals concern the chosen rootPath, the later ones a path that leaves it. They
// share one code, so the message is what tells them apart.
TEST_F(BrowseTest, Refusals) {
  expect_refusal({{"rootPath", "relative/dir"}}, -32051, "rootPath must be an absolute path");
  expect_refusal({{"rootPath", (tmp / "outside").string()}}, -32051, "rootPath is outside the device's rootPaths ceiling");
  // By its text this folder lies under the policy's root, but the link leads out of it. A
  // comparison of path texts alone would let it through.
  expect_refusal({{"rootPath", (allowed() / "link-out").string()}}, -32051,
                 "rootPath is outside the device's rootPaths ceiling");
  expect_refusal({{"rootPath", allowed().string()}, {"path", ".."}}, -32051, "path escapes the selected rootPath");
  expect_refusal({{"rootPath", allowed().string()}, {"path", "link-out"}}, -32051, "path escapes the selected rootPath");
  expect_refusal({{"rootPath", allowed().string()}, {"path", "/etc"}}, -32051, "path escapes the selected rootPath");
  // file.txt lies inside the policy's root, yet the request is refused: the bound for "path" is
  // the rootPath that was sent, not the wider root of the policy.
  expect_refusal({{"rootPath", (allowed() / "sub").string()}, {"path", "../file.txt"}}, -32051,
                 "path escapes the selected rootPath");
}

TEST_F(BrowseTest, FolderThatCannotBeReadIsNamedAsSent) {
  LogCapture capture;
  std::string missing = (allowed() / "not-there").string();
  expect_refusal({{"rootPath", missing}}, -32053, missing + " could not be listed: it does not exist");
  // With "." the message still names the rootPath, whereas a real relative path such as "nope" is
  // named by itself, without the root in front.
  expect_refusal({{"rootPath", missing}, {"path", "."}}, -32053, missing + " could not be listed: it does not exist");
  expect_refusal({{"rootPath", allowed().string()}, {"path", "nope"}}, -32053, "nope could not be listed: it does not exist");
  expect_refusal({{"rootPath", allowed().string()}, {"path", "file.txt"}}, -32053,
                 "file.txt could not be listed: part of the path is a file, not a folder");
  // Two of the four refusals concern the missing rootPath, hence two matching warnings.
  EXPECT_EQ(capture.with({"WARN", "DE_Riruza::dispatch", "device.browse: read_dir failed", "path=" + missing}).size(), 2u);
}

// The router's methods are not served by this handler. The reply is compared as text, which also
// fixes the order of its keys and the empty envelope.
TEST_F(BrowseTest, OtherMethodsAreUnknownHere) {
  SharedState shared = shared_state_for(AllowList{}, policy);
  auto [sender, receiver] = Queue<std::string>::make();
  run_task(handle_connection_scoped_message(pool.get_executor(), shared.serving(), Json{{"method", "device.list"}, {"id", 2}}, sender));
  auto reply = receiver.try_receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"envelope":{},"error":{"code":-32050,"message":"Unknown method: device.list"},"id":2,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace riruza::test
