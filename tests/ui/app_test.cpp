/*
 * Runs the page component without a window and checks what it shows and what it sends. A fixture
 * builds an `App` over a shared state, a command queue, a config folder and fake background tasks;
 * a test renders a node tree, finds elements in it and fires events at them. The effects are then
 * read from the next render, the command queue, the recorded tasks with their held callbacks, the
 * credential store or the saved config file. Events change the app's state and not a tree already
 * rendered, so a new render is needed to see a result. Changes in the shared state reach the page
 * once the app is told of them.
 */
#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <list>
#include <map>

#include "../support/test_support.hpp"
#include "page_driver.hpp"
#include "ui/page_format.hpp"

namespace riruza::ui {
namespace {

using namespace riruza::ui::test;

// Keeps tokens in a map so that a test can read what was stored and under which hub name. With
// `refuse` set only storing fails; reading and deleting go on working.
struct MemoryStore : CredentialStore {
  std::map<std::string, std::string> tokens;
  bool refuse = false;
  Status<CredentialError> store_token(const std::string& hub, const std::string& token) override {
    if (refuse) return fail(CredentialError{"Failed to store token in OS keychain for hub '" + hub + "': locked"});
    tokens[hub] = token;
    return Unit{};
  }
  // A hub without a token is a success holding an empty optional, so callers can tell "nothing
  // stored" from a store that failed.
  Result<std::optional<std::string>, CredentialError> get_token(const std::string& hub) override {
    auto found = tokens.find(hub);
    if (found == tokens.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  // Deleting a token that is not there succeeds too, as `erase` of an absent key does nothing.
  Status<CredentialError> delete_token(const std::string& hub) override {
    tokens.erase(hub);
    return Unit{};
  }
};

// The name is fixed to "Custom", as it is for the hubs applied through the picker's custom fields.
// Tokens are stored under this name, so two custom hubs with different hosts share one entry.
HubConfig custom_hub(std::string host, std::uint16_t port, bool tls) {
  return HubConfig{ConnectionMode::Remote, std::move(host), port, tls, "Custom"};
}

// Holds one app with everything it talks to. A test calls `open` (or builds the app by hand)
// before anything else, since `app`, `store` and `receiver` are empty until then.
class PageTest : public testing::Test {
 protected:
  // Builds a new store, shared state, queue and app, so a test may call it again for another case.
  // The config folder, the recorded tasks and the rendered trees are not reset and carry over from
  // one call to the next.
  void open(HubConfig hub = HubConfig::default_config(), std::optional<std::string> token = std::nullopt,
            DevicePolicy policy = DevicePolicy::default_policy()) {
    auto owned = std::make_unique<MemoryStore>();
    // The raw pointer has to be taken before `owned` is moved into the shared state. It does not
    // own the store, and serves to look at the tokens and to switch `refuse`.
    store = owned.get();
    shared = SharedState::create(new_log_buffer(), AllowList{}, std::move(policy), std::nullopt, std::move(owned));
    auto [tx, rx] = CommandQueue::make();
    // The receiving end stays with the fixture, which plays the part of the agent: nothing else
    // takes commands off the queue.
    receiver.emplace(std::move(rx));
    app = std::make_unique<App>(AppContext{std::move(hub), std::move(token), shared, tx, config_dir.path()}, tasks,
                                [this] { ++changes; });
  }

  // Empties the queue without waiting, so each call returns just the commands sent since the call
  // before it. Calling it between two clicks tells their commands apart.
  std::vector<AgentCommand> sent() {
    std::vector<AgentCommand> out;
    while (auto c = receiver->try_receive()) out.push_back(std::move(*c));
    return out;
  }

  // Trees stay alive for the whole test, so element pointers from an earlier render stay valid.
  const Node& page() {
    // Renders anew on each call. The result is a reference into `trees`, so `find_all(page(),
    // ...)` gives pointers that outlast the statement.
    trees.push_back(app->render());
    return trees.back();
  }
  // A list never moves its elements when it grows; a vector would move the nodes and leave earlier
  // element pointers dangling.
  std::list<Node> trees;

  riruza::test::TempDir config_dir;
  SharedState shared;
  MemoryStore* store = nullptr;
  std::optional<CommandReceiver> receiver;
  FakeTasks tasks;
  // Declared after the folder, the shared state and the tasks, and so destroyed before them: the
  // app never outlives what it was built on.
  std::unique_ptr<App> app;
  int changes = 0;
};

// ---- Page frame and connection section --------------------------------------------------------------

TEST_F(PageTest, DeviceConfigurationToggleKeepsWhatWasTyped) {
  open();
  // With the configuration hidden the page has four sections. Showing it puts "Hub" and "Pair
  // device" after the connection and the access policy after the data sources, which makes seven.
  EXPECT_EQ(section_headings(page()),
            (std::vector<std::string>{"Connection", "Connected data sources", "Activity log", "Logs"}));
  const Node* toggle = button(page(), "Configure Device");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(attr_or(*toggle, "aria-label"), "Show or hide device configuration");
  click(*app, toggle);
  EXPECT_EQ(section_headings(page()),
            (std::vector<std::string>{"Connection", "Hub", "Pair device", "Connected data sources",
                                      "Device access policy", "Activity log", "Logs"}));
  // Both fields vanish from the tree when the configuration is hidden, so their text can only come
  // back from the app's own state.
  type(*app, input_labelled(page(), "Pairing code"), "123-456");
  type(*app, input_with(page(), "placeholder", "New root path (e.g. /Users/me/projects)"), "/srv/data");
  click_button(*app, "Hide device configuration");
  EXPECT_EQ(section(page(), "Pair device"), nullptr);
  click_button(*app, "Configure Device");
  EXPECT_EQ(attr_or(*input_labelled(page(), "Pairing code"), "value"), "123-456");
  EXPECT_EQ(attr_or(*input_with(page(), "placeholder", "New root path (e.g. /Users/me/projects)"), "value"),
            "/srv/data");
  // "Pair Device" opens the configuration and never closes it.
  click_button(*app, "Pair Device");
  click_button(*app, "Pair Device");
  EXPECT_NE(section(page(), "Pair device"), nullptr);
}

// Goes through combinations of status and token, with a new app for each, and checks both the look
// of the buttons and what a click on them sends.
TEST_F(PageTest, StartAndStopFollowStatusAndToken) {
  struct Case {
    ConnectionStatus status;
    std::string token;
    bool start_enabled, stop_enabled, pair_shown;
    std::string label, dot;
  };
  // The rows follow three rules: Start needs a token and a status other than Online, Stop needs a
  // status other than Offline, and "Pair Device" shows unless Online. While connecting with a
  // token both buttons work. A token of three spaces is not empty, so it enables Start and is sent
  // unchanged.
  const Case cases[] = {
      {ConnectionStatus::Offline, "", false, false, true, "Offline", "bg-gray-400 dark:bg-gray-600"},
      {ConnectionStatus::Offline, "tok", true, false, true, "Offline", "bg-gray-400 dark:bg-gray-600"},
      {ConnectionStatus::Offline, "   ", true, false, true, "Offline", "bg-gray-400 dark:bg-gray-600"},
      {ConnectionStatus::Connecting, "tok", true, true, true, "Connecting\u2026", "bg-orange-500 dark:bg-orange-500"},
      {ConnectionStatus::Connecting, "", false, true, true, "Connecting\u2026", "bg-orange-500 dark:bg-orange-500"},
      {ConnectionStatus::Online, "tok", false, true, false, "Online", "bg-green-500 dark:bg-green-500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " token '" + c.token + "'");
    // An empty string in the table stands for no token at all, so the app is opened with an empty
    // optional.
    open(HubConfig::default_config(), c.token.empty() ? std::nullopt : std::optional(c.token));
    // The status goes into the shared state first and the app is told afterwards; in the other
    // order the app would be told while the old status still stood there.
    shared.publish_status(c.status);
    app->status_changed();
    // A copy of the tree, so `conn` and the pointers found below it stay valid until the end of
    // this round.
    Node tree = page();
    const Node* conn = section(tree, "Connection");
    ASSERT_NE(conn, nullptr);
    // A button is disabled by having the attribute, whatever its value, so the test asks whether
    // it is absent.
    EXPECT_EQ(button(*conn, "Start")->attribute("disabled") == nullptr, c.start_enabled);
    EXPECT_EQ(button(*conn, "Stop")->attribute("disabled") == nullptr, c.stop_enabled);
    EXPECT_EQ(button(*conn, "Pair Device") != nullptr, c.pair_shown);
    // The status dot is found as the one span without children in the section. The count has to be
    // exactly one, or the class check below could look at another element.
    auto dots = find_all(*conn, [](const Node& n) { return n.tag == "span" && n.children.empty(); });
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(attr_or(*dots[0], "class"), "inline-block w-2.5 h-2.5 rounded-full " + c.dot + " mr-2");
    EXPECT_NE(conn->text_content().find(c.label), std::string::npos);

    // Start is clicked in each case, also when disabled: then the queue has to stay empty.
    click_button(*app, "Start");
    auto commands = sent();
    if (c.start_enabled) {
      ASSERT_EQ(commands.size(), 1u);
      auto* connect = std::get_if<ConnectCommand>(&commands[0]);
      ASSERT_NE(connect, nullptr);
      EXPECT_EQ(connect->config, HubConfig::default_config());
      EXPECT_EQ(connect->token, c.token);
    } else {
      EXPECT_TRUE(commands.empty());
    }
    click_button(*app, "Stop");
    // The queue was drained after Start, so what is found here comes from Stop alone.
    commands = sent();
    EXPECT_EQ(commands.size(), c.stop_enabled ? 1u : 0u);
    if (!commands.empty()) {
      EXPECT_TRUE(std::holds_alternative<StopCommand>(commands[0]));
    }
  }
}

TEST_F(PageTest, StartUsesTheTokenTypedIntoTheField) {
  open(custom_hub("devhub", 8443, false));
  click_button(*app, "Configure Device");
  // The app was opened without a token. Typing alone is enough for Start: the text goes into the
  // command without a step that saves it first.
  type(*app, input_with(page(), "type", "password"), "typed-token");
  click_button(*app, "Start");
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  auto& connect = std::get<ConnectCommand>(commands[0]);
  EXPECT_EQ(connect.config, custom_hub("devhub", 8443, false));
  EXPECT_EQ(connect.token, "typed-token");
}

// ---- Hub picker ----------------------------------------------------------------------------------------

TEST_F(PageTest, PickerStartsOnCloudForTheDefaultHost) {
  HubConfig cloud = HubConfig::default_config();
  open();
  click_button(*app, "Configure Device");
  const Node* hub = section(page(), "Hub");
  EXPECT_NE(hub->text_content().find("Cloud -- " + cloud.hostname + ":3162"), std::string::npos);
  EXPECT_NE(hub->text_content().find("TLS enabled"), std::string::npos);
  click_button(*app, "Select Hub");
  Node tree = page();
  // The first radio is the cloud choice. It is checked from the start because the app was opened
  // with the default hub.
  const Node* cloud_radio = input_with(tree, "type", "radio");
  ASSERT_NE(cloud_radio, nullptr);
  EXPECT_NE(cloud_radio->attribute("checked"), nullptr);
  EXPECT_NE(section(tree, "Hub")->text_content().find("Fixed: " + cloud.hostname + ":3162 (TLS)"), std::string::npos);
  click_button(*app, "Test Hub");
  ASSERT_EQ(tasks.hub_tests.size(), 1u);
  // The address is put together from the hub's fields: TLS gives `https`, then come the host, the
  // port and the fixed status path.
  EXPECT_EQ(tasks.hub_tests[0], "https://" + cloud.hostname + ":3162/api/v1/status");
}

TEST_F(PageTest, PickerOnAnotherHostUsesTheCustomFields) {
  // The host differs from the default one, so the picker starts on the custom choice with its
  // fields filled from this hub.
  open(custom_hub("devhub", 8443, true));
  click_button(*app, "Configure Device");
  click_button(*app, "Select Hub");
  // The custom choice is made, though its block is still folded away.
  EXPECT_EQ(input_labelled(page(), "Hostname"), nullptr);
  EXPECT_EQ(section(page(), "Hub")->text_content().find("Fixed:"), std::string::npos);
  const Node* advanced = button(page(), "Advanced options");
  EXPECT_EQ(attr_or(*advanced, "aria-expanded"), "false");
  click(*app, advanced);
  EXPECT_EQ(attr_or(*button(page(), "Hide advanced options"), "aria-expanded"), "true");
  EXPECT_EQ(attr_or(*input_labelled(page(), "Hostname"), "value"), "devhub");
  EXPECT_EQ(attr_or(*input_labelled(page(), "Port"), "value"), "8443");

  // "80a" is not a port number. It is neither cut to 80 nor replaced by the earlier 8443: the port
  // falls back to 3162, as the tested address shows. Unticking TLS turns the same address from
  // `https` to `http`.
  type(*app, input_labelled(page(), "Port"), "80a");
  set_checked(*app, input_labelled(page(), "Use TLS"), false);
  click_button(*app, "Test Hub");
  ASSERT_EQ(tasks.hub_tests.size(), 1u);
  EXPECT_EQ(tasks.hub_tests[0], "http://devhub:3162/api/v1/status");
  EXPECT_NE(section(page(), "Hub")->text_content().find("Checking hub\u2026"), std::string::npos);
  // The fake keeps the callback, so the check stays pending until the test calls it; its text then
  // takes the place of the "Checking hub" line.
  tasks.hub_test_done.front()("Connected \u2014 hub available");
  EXPECT_NE(section(page(), "Hub")->text_content().find("Connected \u2014 hub available"), std::string::npos);

  click_button(*app, "Apply / Switch Hub");
  EXPECT_EQ(section(page(), "Hub")->text_content().find("Test Hub"), std::string::npos);  // picker closed
  EXPECT_NE(section(page(), "Connection")->text_content().find("Custom \u00b7 devhub:3162"), std::string::npos);
  EXPECT_NE(section(page(), "Hub")->text_content().find("TLS disabled"), std::string::npos);
  // The file is compared byte for byte: key order, two-space indent and no newline at the end. It
  // holds the port 3162 that was really used, not the typed "80a".
  EXPECT_EQ(riruza::test::read_file(config_dir / "qx-bridge.json"),
            "{\n  \"mode\": \"remote\",\n  \"hostname\": \"devhub\",\n  \"port\": 3162,\n  \"useTls\": false,\n"
            "  \"hubName\": \"Custom\"\n}");
  EXPECT_TRUE(sent().empty());  // a running connection keeps its hub
}

TEST_F(PageTest, ApplyCloudAfterCustomAndPickerMessages) {
  open(custom_hub("devhub", 8443, false));
  click_button(*app, "Configure Device");
  click_button(*app, "Select Hub");
  // The scan finds nothing to choose from; it only puts a message into the picker, and the choice
  // stays as it was.
  click_button(*app, "Re-scan for local hubs");
  EXPECT_NE(section(page(), "Hub")->text_content().find("Local hub discovery is not available yet."),
            std::string::npos);
  // Picks the cloud hub, the first radio. The custom fields keep their text, but Apply now takes
  // the default hub's host, port and TLS setting instead.
  fire(*app, input_with(page(), "type", "radio"), "change", "true");
  click_button(*app, "Apply / Switch Hub");
  HubConfig cloud = HubConfig::default_config();
  EXPECT_NE(section(page(), "Hub")->text_content().find("Cloud -- " + cloud.hostname + ":3162"), std::string::npos);
  EXPECT_NE(section(page(), "Hub")->text_content().find("TLS enabled"), std::string::npos);
  // Cancel keeps the choice and the typed fields for the next opening.
  click_button(*app, "Select Hub");
  click_button(*app, "Advanced options");
  type(*app, input_labelled(page(), "Hostname"), "other");
  click_button(*app, "Cancel");
  click_button(*app, "Select Hub");
  // The field is found without another click on "Advanced options", so the unfolded block outlives
  // Cancel along with the typed text.
  EXPECT_EQ(attr_or(*input_labelled(page(), "Hostname"), "value"), "other");
}

TEST_F(PageTest, ApplyThatCannotSaveSaysSoInRed) {
  // The config folder is placed below this plain file, so no path in it can be opened. Unlike
  // missing permissions, this also fails for root.
  riruza::test::write_file(config_dir / "blocker", "a file where a folder should be");
  auto owned = std::make_unique<MemoryStore>();
  // The app is built by hand because `open` always uses the fixture's own config folder. `store`
  // stays null here, so the test must not look at tokens.
  shared = SharedState::create(new_log_buffer(), AllowList{}, DevicePolicy{}, std::nullopt, std::move(owned));
  auto [tx, rx] = CommandQueue::make();
  receiver.emplace(std::move(rx));
  app = std::make_unique<App>(
      AppContext{custom_hub("devhub", 8443, false), std::nullopt, shared, tx, config_dir / "blocker" / "qx-bridge"},
      tasks, [] {});
  click_button(*app, "Configure Device");
  click_button(*app, "Select Hub");
  click_button(*app, "Apply / Switch Hub");
  auto messages = find_all(page(), [](const Node& n) {
    return n.tag == "p" && has_attr(n, "class", "text-red-600 dark:text-red-400 text-sm mt-3");
  });
  ASSERT_EQ(messages.size(), 1u);
  // `rfind` with position 0 matches only at the very start. Just the fixed beginning of the
  // message is compared; the rest is printed when the check fails.
  EXPECT_EQ(messages[0]->text_content().rfind("Failed to auto-save hub config: Failed to read config file: ", 0), 0u)
      << messages[0]->text_content();
  // The page still uses the applied hub.
  EXPECT_NE(section(page(), "Connection")->text_content().find("Custom \u00b7 devhub:8443"), std::string::npos);
}

// The custom fields go as typed: an empty hostname is tested and saved as it is, and every custom
// hub keeps the one name.
TEST_F(PageTest, CustomHostnameIsTakenAsTyped) {
  open(custom_hub("devhub", 8443, true));
  click_button(*app, "Configure Device");
  click_button(*app, "Select Hub");
  click_button(*app, "Advanced options");
  type(*app, input_labelled(page(), "Hostname"), "");
  click_button(*app, "Test Hub");
  ASSERT_EQ(tasks.hub_tests.size(), 1u);
  EXPECT_EQ(tasks.hub_tests[0], "https://:8443/api/v1/status");
  click_button(*app, "Apply / Switch Hub");
  EXPECT_NE(section(page(), "Hub")->text_content().find("Custom -- :8443"), std::string::npos);
  EXPECT_EQ(riruza::test::read_file(config_dir / "qx-bridge.json"),
            "{\n  \"mode\": \"remote\",\n  \"hostname\": \"\",\n  \"port\": 8443,\n  \"useTls\": true,\n"
            "  \"hubName\": \"Custom\"\n}");
  // Saving the empty host is no error, so the red message line must be missing.
  EXPECT_TRUE(find_all(page(), [](const Node& n) {
                return has_attr(n, "class", "text-red-600 dark:text-red-400 text-sm mt-3");
              }).empty());

  click_button(*app, "Select Hub");
  // The picker remembers that the advanced block is open, so the hostname field is there as soon
  // as "Select Hub" is clicked again.
  type(*app, input_labelled(page(), "Hostname"), "other");
  click_button(*app, "Apply / Switch Hub");
  EXPECT_NE(section(page(), "Connection")->text_content().find("Custom \u00b7 other:8443"), std::string::npos);
}

// ---- Pairing -------------------------------------------------------------------------------------------

TEST_F(PageTest, PairButtonFollowsTheCodeAndTheExchange) {
  // Opened without a token, so a token seen later in this test can only come from the exchange.
  open(custom_hub("devhub", 8080, false));
  click_button(*app, "Configure Device");
  const Node* code = input_labelled(page(), "Pairing code");
  EXPECT_NE(button(page(), "Pair")->attribute("disabled"), nullptr);
  // Blanks and tabs alone do not count as a code, so the button stays disabled although the field
  // is not empty.
  type(*app, code, " \t ");
  EXPECT_NE(button(page(), "Pair")->attribute("disabled"), nullptr);
  type(*app, input_labelled(page(), "Pairing code"), " 12-34 ");
  EXPECT_EQ(button(page(), "Pair")->attribute("disabled"), nullptr);
  click_button(*app, "Pair");
  ASSERT_EQ(tasks.pairings.size(), 1u);
  EXPECT_EQ(tasks.pairings[0].first, custom_hub("devhub", 8080, false));
  // Trimming only decides whether the button is enabled; the exchange gets the code as typed,
  // spaces included.
  EXPECT_EQ(tasks.pairings[0].second, " 12-34 ");
  EXPECT_NE(button(page(), "Pairing\u2026")->attribute("disabled"), nullptr);
  // Tries a second start in two ways: through the disabled button, and through an event handed
  // straight to the app. Both must be dropped while an exchange runs, so the count of pairings
  // stays at one.
  click(*app, button(page(), "Pairing\u2026"));
  app->handle(PageEvent{"pair", "", ""});  // a click that raced the disabled state
  EXPECT_EQ(tasks.pairings.size(), 1u);

  // Completes the exchange. One answer has four effects: the token is stored under the hub's name,
  // fills the token field, is reported in green, and is sent in a connect command without a click
  // on Start.
  tasks.pair_done.front()(PairingExchangeResponse{"conn-7", "tok-7"});
  EXPECT_EQ(store->tokens["Custom"], "tok-7");
  EXPECT_EQ(attr_or(*input_with(page(), "type", "password"), "value"), "tok-7");
  auto green = find_all(
      page(), [](const Node& n) { return has_attr(n, "class", "text-green-700 dark:text-green-400 text-sm mt-3"); });
  ASSERT_EQ(green.size(), 1u);
  EXPECT_EQ(green[0]->text_content(), "Paired successfully (connection conn-7)");
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<ConnectCommand>(commands[0]).config, custom_hub("devhub", 8080, false));
  EXPECT_EQ(std::get<ConnectCommand>(commands[0]).token, "tok-7");
  EXPECT_NE(button(page(), "Pair"), nullptr);
  // The code stays in the field after a success, which is why "Pair" is enabled again at once.
  EXPECT_EQ(attr_or(*input_labelled(page(), "Pairing code"), "value"), " 12-34 ");
}

TEST_F(PageTest, PairingFailuresEndInTheRedMessageLine) {
  open(custom_hub("devhub", 8080, false), "old-token");
  click_button(*app, "Configure Device");
  type(*app, input_labelled(page(), "Pairing code"), "bad");
  click_button(*app, "Pair");
  // Fails the exchange by calling the held callback with an error. The message gets the prefix
  // "Pairing failed: ", while the old token stays in the field, nothing is stored and no connect
  // command goes out.
  tasks.pair_done.front()(fail(std::string("Pairing exchange failed (HTTP 400): expired")));
  auto red = find_all(
      page(), [](const Node& n) { return has_attr(n, "class", "text-red-600 dark:text-red-400 text-sm mt-3"); });
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0]->text_content(), "Pairing failed: Pairing exchange failed (HTTP 400): expired");
  EXPECT_EQ(attr_or(*input_with(page(), "type", "password"), "value"), "old-token");
  EXPECT_TRUE(store->tokens.empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(button(page(), "Pair"), nullptr);

  // A keychain failure after a good exchange: the token is used all the same.
  store->refuse = true;
  // The code "bad" is still in the field, so a second exchange can start without typing. The fake
  // adds its callback behind the first, so it is the one at `back()`.
  click_button(*app, "Pair");
  tasks.pair_done.back()(PairingExchangeResponse{"conn-9", "tok-9"});
  red = find_all(page(),
                 [](const Node& n) { return has_attr(n, "class", "text-red-600 dark:text-red-400 text-sm mt-3"); });
  ASSERT_EQ(red.size(), 1u);
  // The message is built in layers: the store's own text, "Credential store error: " in front of
  // it, and around both the success with its connection id and the hint to pair again.
  EXPECT_EQ(
      red[0]->text_content(),
      "Paired successfully (connection conn-9), but FAILED to save the token to the OS keychain: Credential store "
      "error: Failed to store token in OS keychain for hub 'Custom': locked -- you will need to re-pair after "
      "restarting.");
  // The token that could not be stored still replaces "old-token" in the field and goes out in the
  // connect command, so this session works without the keychain.
  EXPECT_EQ(attr_or(*input_with(page(), "type", "password"), "value"), "tok-9");
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<ConnectCommand>(commands[0]).token, "tok-9");
}

// The exchange belongs to the hub applied when Pair was clicked, even when another is applied meanwhile.
TEST_F(PageTest, PairingKeepsTheHubOfTheClick) {
  open(custom_hub("first", 8080, false));
  click_button(*app, "Configure Device");
  type(*app, input_labelled(page(), "Pairing code"), "12-34");
  click_button(*app, "Pair");
  click_button(*app, "Select Hub");
  fire(*app, input_with(page(), "type", "radio"), "change", "true");  // the cloud hub
  click_button(*app, "Apply / Switch Hub");
  ASSERT_EQ(tasks.pair_done.size(), 1u);
  tasks.pair_done.front()(PairingExchangeResponse{"conn-1", "tok-1"});
  // The hub applied now is the cloud one, yet the token is stored under "Custom", the name of the
  // hub at the time of the click. Stored under the current name, it would belong to a hub that
  // never issued it.
  EXPECT_EQ(store->tokens, (std::map<std::string, std::string>{{"Custom", "tok-1"}}));
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<ConnectCommand>(commands[0]).config, custom_hub("first", 8080, false));
  // The next pairing goes to the hub applied now.
  click_button(*app, "Pair");
  ASSERT_EQ(tasks.pairings.size(), 2u);
  // The code was left in the field, so "Pair" works again and now takes the hub applied in the
  // meantime.
  EXPECT_EQ(tasks.pairings[1].first, HubConfig::default_config());
}

// ---- Device access policy ------------------------------------------------------------------------------

class PolicyTest : public PageTest {
 protected:
  // Opens the page with this policy and shows the configuration, without which the policy section
  // is not in the tree.
  void open_policy(DevicePolicy policy) {
    open(HubConfig::default_config(), std::nullopt, std::move(policy));
    click_button(*app, "Configure Device");
  }
  // Renders a new page on each call, so it shows the state after the last event. The section must
  // be on the page, as the pointer is used unchecked; `open_policy` sees to that.
  const Node& policy_section() { return *section(page(), "Device access policy"); }
  // Reads the command list as shown. A chip is a span whose last child is the button titled
  // "Remove"; the command is the text of its first child.
  std::vector<std::string> chips() {
    std::vector<std::string> out;
    for (const Node* chip : find_all(policy_section(), [](const Node& n) {
           return n.tag == "span" && !n.children.empty() && n.children.back().tag == "button" &&
                  has_attr(n.children.back(), "title", "Remove");
         })) {
      out.push_back(chip->children.front().text);
    }
    return out;
  }
  // Clicks save and returns the policy from the resulting command. The queue has to be empty
  // before, since exactly one command is expected. The check is an `EXPECT` with an early return
  // because gtest's `ASSERT` macros work only in functions that return void.
  DevicePolicy saved() {
    click_button(*app, "Save device access settings");
    auto commands = sent();
    EXPECT_EQ(commands.size(), 1u);
    if (commands.empty()) return {};
    return std::get<UpdateDevicePolicyCommand>(commands.back()).policy;
  }
};

TEST_F(PolicyTest, CommandsBetweenListAndBulkModes) {
  DevicePolicy policy;
  policy.allowed_commands = {"ls", "git"};
  open_policy(policy);
  EXPECT_EQ(chips(), (std::vector<std::string>{"ls", "git"}));
  EXPECT_EQ(
      attr_or(*button(policy_section(), "List"), "class"),
      "px-3 py-1.5 rounded bg-blue-600 dark:bg-blue-500 text-white text-sm hover:bg-blue-700 dark:hover:bg-blue-600");
  click_button(*app, "Bulk edit");
  const Node* bulk = input_with(policy_section(), "placeholder", "One command per line (commas also accepted)");
  ASSERT_NE(bulk, nullptr);
  EXPECT_EQ(attr_or(*bulk, "value"), "ls, git");
  // Newlines and commas both separate, and blank pieces are dropped: "ls", "git", " " and "make"
  // give three commands.
  type(*app, bulk, "ls\ngit, ,make");
  click_button(*app, "List");
  EXPECT_EQ(chips(), (std::vector<std::string>{"ls", "git", "make"}));
  EXPECT_EQ(saved().allowed_commands, (std::vector<std::string>{"ls", "git", "make"}));

  const Node* add = input_with(policy_section(), "placeholder", "Add a command (e.g. ls)");
  // The blanks around the name are trimmed before it is added, so the bulk text ends in "grep"
  // with a single space before it.
  type(*app, add, " grep ");
  click_button(*app, "Add");
  click_button(*app, "Bulk edit");
  EXPECT_EQ(
      attr_or(*input_with(policy_section(), "placeholder", "One command per line (commas also accepted)"), "value"),
      "ls, git, make, grep");
  click_button(*app, "List");
  // An existing command clears the field and leaves the list; blanks do nothing and stay.
  type(*app, input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "git");
  click_button(*app, "Add");
  EXPECT_EQ(attr_or(*input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "value"), "");
  EXPECT_EQ(chips(), (std::vector<std::string>{"ls", "git", "make", "grep"}));
  type(*app, input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "   ");
  click_button(*app, "Add");
  EXPECT_EQ(attr_or(*input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "value"), "   ");
  // Removing the second chip.
  auto removers = find_all(policy_section(), [](const Node& n) { return has_attr(n, "title", "Remove"); });
  // Chips and their buttons come in the same order, so index 1 is "git" in the list ls, git, make,
  // grep.
  click(*app, removers[1]);
  EXPECT_EQ(chips(), (std::vector<std::string>{"ls", "make", "grep"}));
}

TEST_F(PolicyTest, RootsAdditionsAndCapabilities) {
  DevicePolicy policy;
  policy.root_paths = {RootPathOption{"/srv", true, false}};
  policy.capabilities = {"read", "admin", "execute"};
  policy.path_additions = {"/opt/bin"};
  open_policy(policy);
  const Node* root_input = input_with(policy_section(), "placeholder", "New root path (e.g. /Users/me/projects)");
  type(*app, root_input, "/data");
  click_button(*app, "Add root path");
  // The same root is added twice on purpose: root paths may repeat, unlike commands and path
  // additions. The last click finds the field already cleared by the one before.
  type(*app, input_with(policy_section(), "placeholder", "New root path (e.g. /Users/me/projects)"), "/data");
  click_button(*app, "Add root path");
  click_button(*app, "Add root path");  // empty field: nothing
  auto boxes =
      find_all(policy_section(), [](const Node& n) { return n.tag == "input" && has_attr(n, "type", "checkbox"); });
  // Three rows with two boxes each, then nine capabilities.
  ASSERT_EQ(boxes.size(), 3u * 2 + 9);
  // Each row has two boxes with read-only second, so the second row's is at 1 * 2 + 1 = 3. The
  // capabilities start after the three rows, at 6.
  set_checked(*app, boxes[3], true);  // read-only of the second row
  auto removers = find_all(policy_section(), [](const Node& n) { return has_attr(n, "title", "Remove root path"); });
  ASSERT_EQ(removers.size(), 3u);
  // Removing "/srv" moves the two other rows up, and their flags have to move with them. The
  // read-only mark set in row 1 is then saved with row 0.
  click(*app, removers[0]);
  app->handle(PageEvent{"root_read_only", "7", "true"});  // a row that is gone changes nothing

  // "/opt/bin" is already in the list, so this adds nothing. Had it been added twice, removing the
  // first entry below would leave one in the saved policy.
  type(*app, input_with(policy_section(), "placeholder", "New path addition (e.g. /opt/homebrew/bin)"), "/opt/bin");
  click_button(*app, "Add path addition");
  type(*app, input_with(policy_section(), "placeholder", "New path addition (e.g. /opt/homebrew/bin)"),
       "/usr/local/bin");
  click_button(*app, "Add path addition");
  click(*app,
        find_all(policy_section(), [](const Node& n) { return has_attr(n, "title", "Remove path addition"); })[0]);

  // The boxes are looked up again because those found earlier show the page before the changes.
  // Two rows are left, so the capabilities are counted from the end.
  boxes = find_all(policy_section(), [](const Node& n) { return n.tag == "input" && has_attr(n, "type", "checkbox"); });
  auto capability_boxes = std::vector<const Node*>(boxes.end() - 9, boxes.end());
  EXPECT_NE(capability_boxes[0]->attribute("checked"), nullptr);  // read
  EXPECT_EQ(capability_boxes[2]->attribute("checked"), nullptr);  // list
  EXPECT_NE(capability_boxes[7]->attribute("checked"), nullptr);  // execute
  set_checked(*app, capability_boxes[8], true);                   // listen

  DevicePolicy out = saved();
  EXPECT_EQ(out.root_paths, (std::vector<RootPathOption>{{"/data", false, true}, {"/data", false, false}}));
  EXPECT_EQ(out.path_additions, (std::vector<std::string>{"/usr/local/bin"}));
  // The capabilities are saved in the order of their boxes. "admin" has no box on the page and is
  // left out of the saved policy, though nothing in the test unticked it.
  EXPECT_EQ(out.capabilities, (std::vector<std::string>{"read", "execute", "listen"}));
  EXPECT_NE(policy_section().text_content().find("Device access settings saved."), std::string::npos);

  boxes = find_all(policy_section(), [](const Node& n) { return n.tag == "input" && has_attr(n, "type", "checkbox"); });
  // The nine boxes come from one render and are unticked one after another; each event changes the
  // app's state, so the effects add up although the tree in hand stays the same.
  for (const Node* box : std::vector<const Node*>(boxes.end() - 9, boxes.end())) set_checked(*app, box, false);
  EXPECT_TRUE(saved().capabilities.empty());
}

// Adding a command rewrites the typed text in the ", " form, even when the command is already there.
TEST_F(PolicyTest, AddingACommandRewritesTheBulkText) {
  open_policy(DevicePolicy{});
  click_button(*app, "Bulk edit");
  // Mixes line ends and empty pieces: the carriage return and the doubled comma leave no command
  // of their own, so the list is ls, git, make.
  type(*app, input_with(policy_section(), "placeholder", "One command per line (commas also accepted)"),
       "ls\r\ngit,,\nmake\n");
  click_button(*app, "List");
  // The first two bytes are a no-break space in UTF-8. It is trimmed like the tab behind the name,
  // so the result is "git", which is already in the list.
  type(*app, input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "\xc2\xa0git\t");
  click_button(*app, "Add");
  EXPECT_EQ(attr_or(*input_with(policy_section(), "placeholder", "Add a command (e.g. ls)"), "value"), "");
  click_button(*app, "Bulk edit");
  EXPECT_EQ(
      attr_or(*input_with(policy_section(), "placeholder", "One command per line (commas also accepted)"), "value"),
      "ls, git, make");
}

TEST_F(PolicyTest, SaveRightAfterStartSendsTheLoadedPolicyBack) {
  DevicePolicy policy;
  policy.allowed_commands = {"ls", "echo a,b"};
  policy.capabilities = {"admin", "list", "read"};
  open_policy(policy);
  DevicePolicy out = saved();
  // Commands pass through the comma-separated text on their way to the command, so one with a
  // comma in it comes out as two: "echo a,b" becomes "echo a" and "b".
  EXPECT_EQ(out.allowed_commands, (std::vector<std::string>{"ls", "echo a", "b"}));
  // Without any edit the result still differs from the loaded list: it follows the order of the
  // boxes, read before list, and "admin" is gone.
  EXPECT_EQ(out.capabilities, (std::vector<std::string>{"read", "list"}));
}

TEST_F(PolicyTest, FolderChooser) {
  open_policy(DevicePolicy{});
  // Looks the field up in a new render on each call, so it gives the value after the latest
  // callback.
  auto root_value = [&] {
    return attr_or(*input_with(policy_section(), "placeholder", "New root path (e.g. /Users/me/projects)"), "value");
  };
  type(*app, input_with(policy_section(), "placeholder", "New root path (e.g. /Users/me/projects)"), "typed");
  click_button(*app, "Browse\u2026");
  click_button(*app, "Browse\u2026");
  ASSERT_EQ(tasks.folder_done.size(), 2u);
  // An empty optional means that the user closed the chooser without a choice; the typed text has
  // to stay.
  tasks.folder_done[0](std::optional<std::filesystem::path>());
  EXPECT_EQ(root_value(), "typed");
  tasks.folder_done[1](std::optional<std::filesystem::path>("/home/me/src"));
  EXPECT_EQ(root_value(), "/home/me/src");
  EXPECT_TRUE(saved().root_paths.empty());  // choosing does not add
  click_button(*app, "Browse\u2026");
  // An error is not a cancel: its text is put into a message that points to typing the path
  // instead.
  tasks.folder_done[2](fail(std::string("no portal")));
  EXPECT_NE(
      policy_section().text_content().find("Folder picker unavailable (no portal); enter the path manually below."),
      std::string::npos);
}

// ---- Data sources, activity and logs -----------------------------------------------------------------

DatasourceStatusRow ds_row(std::string id, bool disabled, std::optional<std::string> reason,
                           std::vector<std::string> commands) {
  // The root and the name are derived from `id`, so row "a" reads "/srv/a" and "Name a" in the
  // expected texts.
  return DatasourceStatusRow{id,     "/srv/" + id, std::move(commands), disabled, std::move(reason),
                             "Team", "Proj",       "Name " + id};
}

std::shared_ptr<const ActivityLogEntry> entry(std::string method, std::optional<std::string> target,
                                              ActivityOutcome outcome, std::uint64_t ms, std::string ds = "ds-1") {
  auto e = std::make_shared<ActivityLogEntry>();
  // A time that cannot be parsed is shown as it stands, so the expected text of a row needs no
  // formatted date.
  e->timestamp = "not a time";
  e->method = std::move(method);
  e->ds_connection_id = std::move(ds);
  e->target_path = std::move(target);
  e->outcome = std::move(outcome);
  // Only the id and the e-mail address are set, so the details of such an entry name the user by
  // the address.
  e->acting_user = NorlActingUser{"u-1", "ann@example.com", std::nullopt, std::nullopt, std::nullopt};
  e->duration_ms = ms;
  return e;
}

// A full history: reads of /f0 to /f499, oldest first.
ActivityEntries full_history() {
  ActivityEntries history;
  // The tests treat 500 entries as a full history. Nothing here enforces the limit: they take the
  // oldest entry out themselves before adding a new one.
  for (int i = 0; i < 500; ++i) {
    history.push_back(entry("fs.read", "/f" + std::to_string(i), ActivityOutcome::ok(), 1));
  }
  return history;
}

class ViewsTest : public PageTest {
 protected:
  // Replaces the whole snapshot and tells the app. A part passed as `{}` becomes empty rather than
  // keeping its old content. The snapshot has to be sent before `snapshot_changed`, which makes
  // the app take it in.
  void publish(std::vector<DatasourceStatusRow> rows, ActivityEntries activity, std::vector<std::string> lines = {}) {
    UiSnapshot snap;
    snap.data_sources = std::make_shared<const std::vector<DatasourceStatusRow>>(std::move(rows));
    snap.activity = std::make_shared<const ActivityEntries>(std::move(activity));
    snap.log_lines = std::make_shared<const std::vector<std::string>>(std::move(lines));
    shared.ui_snapshot.send(std::move(snap));
    app->snapshot_changed();
  }
};

TEST_F(ViewsTest, DataSourceRows) {
  open();
  const Node* list = section(page(), "Connected data sources");
  // Without data sources the section holds just its heading and hint. `text_content` joins the
  // texts without a separator, which is why words run together in these checks.
  EXPECT_EQ(list->text_content(),
            "Connected data sourcesConnections available to this device. Select a row to view its access details.");
  publish({ds_row("a", false, std::nullopt, {}), ds_row("b", true, "Root outside the device policy", {"ls", "git"}),
           ds_row("c", true, std::nullopt, {})},
          {});
  Node tree = page();
  auto rows = find_all(tree, [](const Node& n) { return has_attr(n, "title", "Show data source details"); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->text_content(), "\u25b8/srv/aTeam \u00b7 ProjAvailable");
  EXPECT_EQ(rows[1]->text_content(), "\u25b8/srv/bTeam \u00b7 ProjUnavailable");
  EXPECT_EQ(
      find_all(*rows[1], [](const Node& n) { return has_attr(n, "class", "text-xs text-red-700 dark:text-red-300"); })
          .size(),
      1u);
  // The clicks go to rows of one earlier render. Several rows can be open at once, and the second
  // click on the third row closes it again although the element in hand still shows it closed.
  click(*app, rows[0]);
  click(*app, rows[1]);
  click(*app, rows[2]);
  click(*app, rows[2]);  // closes again
  tree = page();
  rows = find_all(tree, [](const Node& n) { return has_attr(n, "title", "Show data source details"); });
  EXPECT_EQ(attr_or(*rows[0], "aria-expanded"), "true");
  EXPECT_EQ(attr_or(*rows[2], "aria-expanded"), "false");
  // The open state survives a snapshot update.
  publish({ds_row("a", false, std::nullopt, {}), ds_row("b", true, "Root outside the device policy", {"ls", "git"}),
           ds_row("c", true, std::nullopt, {})},
          {});
  tree = page();
  const Node* list_now = section(tree, "Connected data sources");
  std::string text = list_now->text_content();
  // A data source without allowed commands reads "None". The third row was closed again, so its
  // connection id must not be on the page.
  EXPECT_NE(text.find("Data source: Name aConnection ID: aAllowed commands: None"), std::string::npos) << text;
  EXPECT_NE(text.find("Allowed commands: ls, gitStatus detail: Root outside the device policy"), std::string::npos);
  EXPECT_EQ(text.find("Connection ID: c"), std::string::npos);
}

TEST_F(ViewsTest, ActivityRows) {
  open();
  // One slash, 39 times "x" and a "y" make 41 characters, one too many for the row. It shows an
  // ellipsis and the last 39, which is 40 in all, so the end of a long path stays readable.
  std::string long_target = "/" + std::string(39, 'x') + "y";
  auto with_user = entry("fs.read", long_target, ActivityOutcome::ok(), 1234);
  // `entry` returns a pointer to a const entry, so it is copied here to be able to change the
  // user, parameters and time.
  auto bot = std::make_shared<ActivityLogEntry>(
      *entry("fs.write", std::nullopt, ActivityOutcome::error(-32051, "Denied"), 999, "connection-scoped"));
  bot->acting_user =
      NorlActingUser{"bot", "bot@x", "Bot", "agent_service_account", NorlOnBehalfOf{"u-1", std::nullopt}};
  bot->params = nlohmann::json::parse(R"({"path": "/a"})");
  bot->timestamp = "2026-03-01T09:15:07Z";
  // Only "ds-1" has a row to take a name from. The other entry's connection id matches none, so
  // its details show the id itself.
  publish({ds_row("ds-1", false, std::nullopt, {})}, {with_user, bot});
  Node tree = page();
  auto headers =
      find_all(tree, [](const Node& n) { return !n.events.empty() && n.events[0].second.action == "toggle_activity"; });
  ASSERT_EQ(headers.size(), 2u);
  // Durations from a second up are shown in seconds with one decimal, 1234 ms as "1.2s"; 999 ms
  // below stays in milliseconds. The cut target keeps its full text in the title of the fourth
  // child.
  EXPECT_EQ(headers[0]->text_content(), "\u25b8not a timefs.read\u2026" + long_target.substr(2) + "1.2ssuccess");
  EXPECT_EQ(attr_or(headers[0]->children[3], "title"), long_target);
  // The expected time comes from the page's own formatter, so this checks that it is used and not
  // how it writes a date. An entry without a target has no text between method and duration.
  EXPECT_EQ(headers[1]->text_content(),
            "\u25b8" + format_datetime_short("2026-03-01T09:15:07Z") + "fs.write999mserror (-32051)");
  EXPECT_EQ(find_all(*headers[1], [](const Node& n) { return has_attr(n, "class", "text-red-700 dark:text-red-400"); })
                .size(),
            1u);

  click(*app, headers[0]);
  click(*app, headers[1]);
  std::string text = section(page(), "Activity log")->text_content();
  EXPECT_NE(text.find("Data source: Name ds-1User: ann@example.comFull path: " + long_target + "Params:(none)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Data source: connection-scopedUser: Bot (agent service account) for u-1Full path: (none)Error "
                      "detail: DeniedParams:{\n  \"path\": \"/a\"\n}"),
            std::string::npos)
      << text;

  // A full history drops its oldest entry: the expanded positions stay and show the next entries.
  publish({}, {bot, entry("fs.list", "/b", ActivityOutcome::ok(), 0)});
  // Each expanded row has one `pre` with its parameters, so counting them counts the open rows.
  // Positions 0 and 1 were open and still are, now with the other entries in them.
  auto open_rows = find_all(page(), [](const Node& n) { return n.tag == "pre"; });
  ASSERT_EQ(open_rows.size(), 2u);
  EXPECT_EQ(open_rows[0]->text_content(), "{\n  \"path\": \"/a\"\n}");
  EXPECT_EQ(open_rows[1]->text_content(), "(none)");
}

// The activity box of a page update (wire form) of `tree`, found by its id in the tree (the wire
// form names no attributes that its counterpart already has).
const nlohmann::json* activity_box(const nlohmann::json& wire, const Node& tree) {
  if (!wire.is_object()) return nullptr;
  // The id is checked in the tree, as the wire form leaves out attributes that did not change. The
  // result points into `wire`, which has to outlive it.
  if (has_attr(tree, "id", "norl-activity-scroll")) return &wire;
  // "c" holds the children. Walking both forms side by side works only while they have the same
  // number, so that index i means the same child in each; a node without "c" has nothing to
  // descend into.
  if (!wire.contains("c") || wire["c"].size() != tree.children.size()) return nullptr;
  for (std::size_t i = 0; i < tree.children.size(); ++i) {
    if (const auto* found = activity_box(wire["c"][i], tree.children[i])) return found;
  }
  return nullptr;
}

// A new entry in a full history reaches the page as one rewritten row: the row of the entry that
// left, moved to the end. The page keeps the rows of every other entry as it has them.
TEST_F(ViewsTest, NewActivityEntryReachesThePageAsOneRow) {
  open();
  ActivityEntries history = full_history();
  publish({}, history);
  // Kept as its own copy: the wire form is the difference between two trees, so the earlier one
  // must still exist when the next is rendered.
  Node before = app->render();
  history.pop_front();
  history.push_back(entry("fs.write", "/f500", ActivityOutcome::ok(), 1));
  publish({}, history);
  Node after = app->render();

  nlohmann::json wire = to_wire(after, &before);
  const nlohmann::json* box = activity_box(wire, after);
  ASSERT_NE(box, nullptr);
  const auto& rows = (*box)["c"];
  ASSERT_EQ(rows.size(), 500u);
  // Rows 0 to 498 carry "=", the mark of a row that the page keeps as it is; only the last one is
  // sent with content.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) ASSERT_TRUE(rows[i].contains("=")) << "row " << i;
  EXPECT_FALSE(rows[499].contains("="));
  EXPECT_NE(rows[499].dump().find("/f500"), std::string::npos);
  // The kept rows are those of entries 1 to 499, in order.
  auto boxes = find_all(before, [](const Node& n) { return has_attr(n, "id", "norl-activity-scroll"); });
  ASSERT_EQ(boxes.size(), 1u);
  // Row i has the key that stood at i + 1 before, so the page moves its rows up by one. The key of
  // the old first row is used again for the new last one.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i]["k"], boxes[0]->children[i + 1].key);
  EXPECT_EQ(rows[499]["k"], boxes[0]->children[0].key);
}

// A burst shifts a full history by many rows: each row of the page stays where it is and shows the
// entry that now stands there, so that the page moves no row; clicks still name their entries.
TEST_F(ViewsTest, BurstOfActivityEntriesRewritesTheRowsInPlace) {
  open();
  ActivityEntries history = full_history();
  publish({}, history);
  Node before = app->render();
  // Moves the history on by 250 entries, from /f0 to /f499 to /f250 to /f749, so row i now has to
  // show entry i + 250.
  for (int i = 500; i < 750; ++i) {
    history.pop_front();
    history.push_back(entry("fs.read", "/f" + std::to_string(i), ActivityOutcome::ok(), 1));
  }
  publish({}, history);
  Node after = app->render();

  auto boxes = find_all(before, [](const Node& n) { return has_attr(n, "id", "norl-activity-scroll"); });
  ASSERT_EQ(boxes.size(), 1u);
  const nlohmann::json wire = to_wire(after, &before);
  const nlohmann::json* box = activity_box(wire, after);
  ASSERT_NE(box, nullptr);
  const auto& rows = (*box)["c"];
  ASSERT_EQ(rows.size(), 500u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Here the keys stay at their positions, unlike after a single new entry, where they move
    // along with the entries.
    ASSERT_EQ(rows[i]["k"], boxes[0]->children[i].key) << "row " << i;
    // The target is searched with its quotes, so that "/f25" could not be found inside "/f250".
    ASSERT_NE(rows[i].dump().find("\"/f" + std::to_string(i + 250) + "\""), std::string::npos) << "row " << i;
  }
  // The row at the top shows /f250 now; its click opens that entry, also after the next burst.
  auto headers = find_all(
      after, [](const Node& n) { return !n.events.empty() && n.events[0].second.action == "toggle_activity"; });
  ASSERT_EQ(headers.size(), 500u);
  for (int i = 750; i < 760; ++i) {
    history.pop_front();
    history.push_back(entry("fs.read", "/f" + std::to_string(i), ActivityOutcome::ok(), 1));
  }
  // The history now runs from /f260 to /f759. Header 20 was rendered when the first row was /f250,
  // so it belongs to /f270, which has moved to 270 - 260 = 10.
  publish({}, history);
  click(*app, headers[20]);  // /f270, now at 10
  EXPECT_EQ(app->state().activity.expanded, std::set<std::size_t>{10});
  EXPECT_NE(section(page(), "Activity log")->text_content().find("Full path: /f270"), std::string::npos);
}

// A click that reaches the page's component after the history moved on opens the entry the user
// clicked, at the position it holds now.
TEST_F(ViewsTest, ActivityClickFollowsItsEntryWhenTheHistoryMoved) {
  open();
  ActivityEntries history{entry("fs.read", "/a", ActivityOutcome::ok(), 1),
                          entry("fs.read", "/b", ActivityOutcome::ok(), 1),
                          entry("fs.read", "/c", ActivityOutcome::ok(), 1)};
  publish({}, history);
  Node shown = app->render();
  auto headers = find_all(
      shown, [](const Node& n) { return !n.events.empty() && n.events[0].second.action == "toggle_activity"; });
  ASSERT_EQ(headers.size(), 3u);
  // The history goes from a, b, c to b, c, d, while `shown` still has the old rows. A click
  // handled by position alone would open "/d" at 2.
  history.pop_front();
  history.push_back(entry("fs.read", "/d", ActivityOutcome::ok(), 1));
  publish({}, history);
  click(*app, headers[2]);  // the row of "/c", shown at position 2, now at 1
  EXPECT_EQ(app->state().activity.expanded, std::set<std::size_t>{1});
  std::string text = section(page(), "Activity log")->text_content();
  EXPECT_NE(text.find("Full path: /c"), std::string::npos) << text;
  // A row whose entry has left the history opens nothing.
  history.pop_front();
  history.pop_front();
  publish({}, history);
  // Only "/d" is left, and this header belongs to "/b". The set keeps its position 1 from before,
  // although the history now has a single entry.
  click(*app, headers[1]);
  EXPECT_EQ(app->state().activity.expanded, std::set<std::size_t>{1});
}

TEST_F(ViewsTest, LogsPanelAndScrollScripts) {
  open();
  const std::string logs_script =
      "const el = document.getElementById('norl-logs-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";
  const std::string activity_script =
      "const el = document.getElementById('norl-activity-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";
  // The second line has terminal codes: 1 switches to bold, 0 resets and 31 switches to red. It
  // has to come out as three pieces: "bold", a plain space and "red".
  publish({}, {}, {"plain line", "\x1b[1mbold\x1b[0m \x1b[31mred"});
  // The log panel is closed, so there is nothing in it to scroll and only the activity script
  // runs.
  EXPECT_EQ(tasks.scripts, std::vector<std::string>{activity_script});
  EXPECT_EQ(input_with(page(), "id", "norl-logs-scroll"), nullptr);
  EXPECT_TRUE(find_all(page(), [](const Node& n) { return has_attr(n, "id", "norl-logs-scroll"); }).empty());

  click_button(*app, "Show logs");
  EXPECT_TRUE(tasks.scripts.size() == 1u);  // a toggle runs no script
  Node tree = page();
  auto box = find_all(tree, [](const Node& n) { return has_attr(n, "id", "norl-logs-scroll"); });
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(attr_or(*box[0], "class"),
            "h-64 overflow-y-scroll bg-gray-100 dark:bg-gray-900 font-mono text-xs p-2 rounded");
  ASSERT_EQ(box[0]->children.size(), 2u);
  const Node& second = box[0]->children[1];
  ASSERT_EQ(second.children.size(), 3u);
  EXPECT_EQ(attr_or(box[0]->children[0].children[0], "class"), "dark:text-green-400 text-green-600");
  // Bold adds a class to the default green, while red takes the place of the green classes. The
  // codes themselves do not appear in the text.
  EXPECT_EQ(attr_or(second.children[0], "class"), "dark:text-green-400 text-green-600 font-bold");
  EXPECT_EQ(attr_or(second.children[1], "class"), "dark:text-green-400 text-green-600");
  EXPECT_EQ(attr_or(second.children[2], "class"), "text-red-600 dark:text-red-400");
  EXPECT_EQ(second.text_content(), "bold red");

  tasks.scripts.clear();
  publish({}, {}, {"again"});
  // With the panel open an update runs both scripts, the one for the logs first.
  EXPECT_EQ(tasks.scripts, (std::vector<std::string>{logs_script, activity_script}));
  auto toggles = find_all(page(), [](const Node& n) { return n.tag == "input" && has_attr(n, "type", "checkbox"); });
  // The device configuration is hidden, so its checkboxes are not on the page and just the two
  // scroll switches are found.
  ASSERT_EQ(toggles.size(), 2u);  // activity, then logs
  set_checked(*app, toggles[0], false);
  set_checked(*app, toggles[1], false);
  tasks.scripts.clear();
  // The log panel is still open here, so it is the two switches and not a missing box that keep
  // the scripts from running.
  publish({}, {}, {"more"});
  EXPECT_TRUE(tasks.scripts.empty());
  click_button(*app, "Hide logs");
  EXPECT_TRUE(find_all(page(), [](const Node& n) { return has_attr(n, "id", "norl-logs-scroll"); }).empty());
}

}  // namespace
}  // namespace riruza::ui
