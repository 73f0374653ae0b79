// Every class the page can put on an element is defined by the utility style sheet: a class it lacks
// would leave that element unstyled without any other sign.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../support/test_support.hpp"
#include "page_driver.hpp"
#include "ui/app.hpp"
#include "ui/hub_test.hpp"

namespace riruza::ui {
namespace {

using namespace riruza::ui::test;

// Class names of the style sheet's selectors, CSS escapes undone.
std::set<std::string> defined_classes(const std::string& css) {
  // One pass with two flags: a dot starts a class name only outside comments and declaration
  // blocks, so the dot of a value such as 0.5rem is not taken for a class.
  std::set<std::string> out;
  bool in_block = false, in_comment = false;
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (in_comment) {
      // The extra step moves past the closing slash, so that it is not looked at again as the
      // start of another comment.
      if (css.compare(i, 2, "*/") == 0) in_comment = false, ++i;
      continue;
    }
    if (css.compare(i, 2, "/*") == 0) {
      in_comment = true;
      continue;
    }
    char c = css[i];
    if (c == '{') in_block = true;
    if (c == '}') in_block = false;
    if (in_block || c != '.') continue;
    std::string name;
    std::size_t j = i + 1;
    while (j < css.size()) {
      // A backslash makes the next character part of the name, whatever it is: the selector
      // .w-1\.5 gives w-1.5, the form the class attribute has.
      if (css[j] == '\\' && j + 1 < css.size()) {
        name += css[j + 1];
        j += 2;
      } else if (std::isalnum(static_cast<unsigned char>(css[j])) || css[j] == '-' || css[j] == '_') {
        name += css[j++];
      } else {
        break;
      }
    }
    if (!name.empty()) out.insert(name);
    // The loop's own increment then lands on the character that ended the name. In ".a.b" the
    // first name ends at index 2, i becomes 1, and the next round sees the second dot.
    i = j - 1;
  }
  return out;
}

// Walks the whole tree and splits each class attribute at white space. It only adds to the set, so
// calls for several renderings build up one union.
void used_classes(const Node& node, std::set<std::string>& out) {
  if (const std::string* cls = node.attribute("class")) {
    std::istringstream words(*cls);
    for (std::string w; words >> w;) out.insert(w);
  }
  for (const auto& c : node.children) used_classes(c, out);
}

// Accepts every change and keeps nothing, so a lookup finds no token and the test needs no real
// credential store.
struct NoStore : CredentialStore {
  Status<CredentialError> store_token(const std::string&, const std::string&) override { return Unit{}; }
  Result<std::optional<std::string>, CredentialError> get_token(const std::string&) override {
    return std::optional<std::string>();
  }
  Status<CredentialError> delete_token(const std::string&) override { return Unit{}; }
};

TEST(StyleSheet, DefinesEveryClassThePageUses) {
  DevicePolicy policy;
  policy.root_paths = {RootPathOption{"/srv", true, false}};
  policy.allowed_commands = {"ls"};
  policy.path_additions = {"/opt/bin"};
  SharedState shared =
      SharedState::create(new_log_buffer(), AllowList{}, policy, std::nullopt, std::make_unique<NoStore>());
  auto [tx, rx] = CommandQueue::make();
  FakeTasks tasks;
  riruza::test::TempDir dir;
  App app(AppContext{HubConfig{ConnectionMode::Remote, "devhub", 80, false, "Custom"}, std::string("tok"), shared, tx,
                     dir.path()},
          tasks, [] {});

  std::set<std::string> used;
  // Renders the page as it is now and adds its classes. A class that appears in a single state is
  // caught only if take() runs while the page is in that state.
  auto take = [&] { used_classes(app.render(), used); };

  UiSnapshot snap;
  DatasourceStatusRow on{"a", "/srv/a", {"ls"}, false, std::nullopt, "W", "P", "A"};
  DatasourceStatusRow off{"b", "/srv/b", {}, true, std::string("reason"), "W", "P", "B"};
  snap.data_sources = std::make_shared<const std::vector<DatasourceStatusRow>>(std::vector{on, off});
  auto ok = std::make_shared<ActivityLogEntry>();
  ok->method = "fs.read";
  // Copied from the first entry, so that the two differ in their outcome alone.
  auto bad = std::make_shared<ActivityLogEntry>(*ok);
  bad->outcome = ActivityOutcome::error(-32051, "no");
  snap.activity = std::make_shared<const ActivityEntries>(ActivityEntries{ok, bad});
  std::vector<std::string> lines{"plain", "\x1b[1mbold\x1b[3mitalic\x1b[0m"};
  // These are the terminal codes for the eight normal and eight bright text colours. Each gets a
  // log line of its own, so the style of every colour can turn up in the rendering.
  for (int code : {30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97}) {
    lines.push_back("\x1b[" + std::to_string(code) + "mx");
  }
  snap.log_lines = std::make_shared<const std::vector<std::string>>(lines);
  // The snapshot has to be in the shared state before the app is told of the change; the statuses
  // below follow the same order.
  shared.ui_snapshot.send(snap);
  app.snapshot_changed();

  for (auto status : {ConnectionStatus::Offline, ConnectionStatus::Connecting, ConnectionStatus::Online}) {
    shared.publish_status(status);
    app.status_changed();
    take();
  }
  // No rendering is taken between these events, so what they open is collected together by the
  // next take().
  for (const char* action : {"toggle_device_config", "select_hub", "toggle_advanced", "rescan", "test_hub",
                             "toggle_logs", "toggle_data_source", "save_policy"}) {
    app.handle(PageEvent{action, "b", ""});
  }
  app.handle(PageEvent{"toggle_activity", "0", ""});
  app.handle(PageEvent{"toggle_activity", "1", ""});
  app.handle(PageEvent{"pairing_code", "", "code"});
  take();
  app.handle(PageEvent{"pair", "", ""});  // in progress
  take();
  // The fake tasks keep the completion callback of each pairing, and the test decides when and how
  // it ends. Until this call the pairing stays unfinished, which is the state rendered just
  // before.
  tasks.pair_done.front()(fail(std::string("refused")));  // red message
  take();
  app.handle(PageEvent{"pair", "", ""});
  // The second pairing has added its own callback, so the newest one is at the back; the front one
  // has already been used.
  tasks.pair_done.back()(PairingExchangeResponse{"c", "t"});  // green message
  app.handle(PageEvent{"choose_cloud", "", ""});
  take();
  app.handle(PageEvent{"mode_bulk", "", ""});
  take();

  std::set<std::string> defined = defined_classes(riruza::test::read_file(RIRUZA_SOURCE_DIR "/assets/tailwind.css"));
  for (const auto& cls : used) EXPECT_TRUE(defined.count(cls)) << "undefined class " << cls;
  // Guards the loop above, which would also pass if the page rendered next to nothing and the set
  // stayed almost empty.
  EXPECT_GT(used.size(), 100u);
}

TEST(HubTest, Messages) {
  auto answer = [](unsigned status, std::string body) {
    // The last member holds the error met while reading the body; here the body arrived whole.
    return Result<HttpResponse, std::string>(HttpResponse{status, std::move(body), std::nullopt});
  };
  // The HTTP status is judged first: a 404 fails even with a good body, and a 301 is reported as
  // it stands. Only for a success is the body read as JSON, and its status is compared without
  // regard to case but not trimmed, so "Ok" passes and "ok " does not. A code without a known
  // phrase still gives a message.
  const std::pair<Result<HttpResponse, std::string>, std::string> cases[] = {
      {answer(200, R"({"status":"ok"})"), "Connected \u2014 hub available"},
      {answer(204, R"( {"status":"Ok"} )"), "Connected \u2014 hub available"},
      {answer(200, R"({"status":"ok "})"), "Hub responded, but did not report status OK"},
      {answer(200, "ok"), "Hub responded, but did not report status OK"},
      {answer(200, ""), "Hub responded, but did not report status OK"},
      {answer(404, R"({"status":"ok"})"), "Hub returned HTTP 404 Not Found"},
      {answer(301, ""), "Hub returned HTTP 301 Moved Permanently"},
      {answer(503, ""), "Hub returned HTTP 503 Service Unavailable"},
      {answer(590, ""), "Hub returned HTTP 590 <unknown status code>"},
      {fail(std::string("connection refused")), "Could not reach hub: connection refused"},
      // Only the body was lost: a good status cannot be judged, a failing one still is.
      {Result<HttpResponse, std::string>(HttpResponse{200, "", "partial message"}),
       "Hub responded, but its status could not be read"},
      {Result<HttpResponse, std::string>(HttpResponse{502, "", "partial message"}),
       "Hub returned HTTP 502 Bad Gateway"},
  };
  for (const auto& [outcome, message] : cases) EXPECT_EQ(hub_test_message(outcome), message);
}

}  // namespace
}  // namespace riruza::ui
