/*
 * Pins down, with GoogleTest, the choices made before the bridge runs: whether to connect at once,
 * where the activity log goes, how the command line is read and which hub config is used first.
 * The first three are checked as tables of inputs and expected results, with command lines passing
 * through one helper that captures both output streams. The hub config tests share a fixture
 * giving each test its own directory and log capture, so both the returned config and what was
 * logged can be compared. Expected texts are mostly compared in full, so a change of wording in
 * the program needs the same change here.
 */
#include "core/startup.hpp"

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/test_support.hpp"

namespace riruza {
namespace {

using test::TempDir;
using test::write_file;

// The table covers 11 of the 16 flag combinations. A config file or URL without a token gives
// Warn, while a stored token is enough for Connect even with an empty command line.
TEST(AutoConnect, DecisionTable) {
  struct Case {
    bool config, api_url, agent_token, stored;
    AutoConnect expected;
  };
  const Case cases[] = {
      // Nothing on the command line and nothing stored: quiet and offline.
      {false, false, false, false, AutoConnect::Nothing},
      // Only a token on the command line: it waits for the window, unannounced.
      {false, false, true, false, AutoConnect::Nothing},
      {false, true, false, false, AutoConnect::Warn},
      {true, false, false, false, AutoConnect::Warn},
      {true, true, false, false, AutoConnect::Warn},
      {false, true, true, false, AutoConnect::Connect},
      {true, false, true, false, AutoConnect::Connect},
      {false, false, false, true, AutoConnect::Connect},
      {false, false, true, true, AutoConnect::Connect},
      {false, true, false, true, AutoConnect::Connect},
      {true, true, true, true, AutoConnect::Connect},
  };
  for (const auto& c : cases) {
    Cli cli;
    if (c.config) cli.config = "/etc/hub.json";
    if (c.api_url) cli.api_url = "wss://hub/api/v1/ws/norl";
    if (c.agent_token) cli.agent_token = "t";
    // The third argument is true when a token exists from either source. In the second row it is
    // true while the stored flag is false, and the result is still Nothing, so having a token does
    // not by itself cause a connection. On failure the four flags print as digits, 0010 for that
    // row.
    EXPECT_EQ(auto_connect_decision(cli, c.stored, c.agent_token || c.stored), c.expected)
        << c.config << c.api_url << c.agent_token << c.stored;
  }
  EXPECT_EQ(std::string(kNoTokenWarning),
            "No --agent-token provided and no stored token found for this hub; skipping auto-connect to avoid "
            "reconnect spam. Pair a device or supply --agent-token.");
}

// The log takes the policy file's directory and keeps its form, so a bare file name gives a bare
// file name. The root and the empty path name no file, hence no log path.
TEST(ActivityLogPath, BesideThePolicyFile) {
  const std::pair<std::filesystem::path, std::optional<std::filesystem::path>> cases[] = {
      {"/home/u/.config/qx-bridge/device-policy.json", "/home/u/.config/qx-bridge/activity.jsonl"},
      {"./device-policy.json", "./activity.jsonl"},
      {"device-policy.json", "activity.jsonl"},
      {"/device-policy.json", "/activity.jsonl"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [policy, activity] : cases) EXPECT_EQ(activity_log_path_for(policy), activity) << policy;
}

struct Parsed {
  CliOutcome outcome;
  std::string out, err;
};

// Runs parse_cli as main would. The program name goes in before any pointer is taken, because
// inserting later could move the strings and leave argv dangling.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/de-riruza");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The closing null follows the argv convention and is not counted: parsing "-h" passes an argc
  // of 2 with three pointers.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The outcome is computed while both captures are active; the texts are filled in afterwards,
  // since reading a capture also ends it.
  Parsed p{parse_cli(static_cast<int>(args.size()), argv.data()), {}, {}};
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> config;
    std::optional<std::string> api_url, agent_token;
  };
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{"--config", "/a b/hub.json"}, "/a b/hub.json", {}, {}},
      {{"--config=/x.json"}, "/x.json", {}, {}},
      {{"--config", "/caf\xe9.json"}, "/caf\xe9.json", {}, {}},  // a path need not be UTF-8
      {{"--api-url", "wss://h/api/v1/ws/norl", "--agent-token=tok"}, {}, "wss://h/api/v1/ws/norl", "tok"},
      {{"--agent-token", "t=1", "--config", "c"}, "c", {}, "t=1"},
      {{"--agent-token="}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Stops the test here on failure, because the lines below dereference the optional. An empty
    // "--agent-token=" must yield a present but empty string, not an absent one.
    ASSERT_TRUE(p.outcome.cli) << p.err;
    EXPECT_EQ(p.outcome.cli->config, c.config);
    EXPECT_EQ(p.outcome.cli->api_url, c.api_url);
    EXPECT_EQ(p.outcome.cli->agent_token, c.agent_token);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--config", "a", "--config", "b"}, "--config: At Most 1 required but received 2"},
      {{"--agent-token=a", "--agent-token=b"}, "--agent-token: At Most 1 required but received 2"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"positional"}, "The following argument was not expected: positional"},
      {{"--api-url"}, "--api-url: 1 required API_URL missing"},
      {{"--api-url", "wss://h/\xff"}, "invalid UTF-8 was detected in one or more arguments (--api-url)"},
      {{"--agent-token=\xc3"}, "invalid UTF-8 was detected in one or more arguments (--agent-token)"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_code, 2);
    EXPECT_EQ(p.out, "");
    // Whole-text equality means that any extra line on standard error fails the case.
    EXPECT_EQ(p.err, "error: " + c.message +
                         "\n\nUsage: de-riruza [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(CommandLine, HelpGoesToStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    auto p = parse({flag});
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_EQ(p.err, "");
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(p.out.rfind("DE Riruza (Orvanta local workstation bridge)\n", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("Usage: de-riruza [OPTIONS]"), std::string::npos);
    // Each fragment must appear unbroken, so wrapping the help text inside one would fail. The URL
    // description is split in two, leaving the example host unchecked.
    for (const char* text :
         {"--config CONFIG", "--api-url API_URL", "--agent-token AGENT_TOKEN",
          "Path to a JSON hub config file (mode/hostname/port/useTls/hubName). See `config::HubConfig`. When "
          "omitted, falls back to --api-url/--agent-token and a default local hub config the UI's hub-picker screen "
          "can edit and save",
          "WebSocket URL of the QX API's bridge endpoint, used when --config is not provided (e.g. wss://",
          "/api/v1/ws/norl). Informational only once the UI is driving the hub config; kept for CLI compatibility",
          "Connection-level auth token, sent once at connect time via the Sec-WebSocket-Protocol subprotocol header "
          "(see TODO above). Used as the UI's initial token value"}) {
      EXPECT_NE(p.out.find(text), std::string::npos) << text;
    }
  }
}

class InitialHubConfig : public testing::Test {
 protected:
  test::LogCapture log;
  TempDir dir;
  // Must stay declared after dir, since members are initialised in declaration order and this one
  // is built from it.
  std::filesystem::path default_path = dir / "cfg/qx-bridge.json";
  static constexpr const char* kLab = R"({"mode":"local","hostname":"lab","port":8080,"useTls":false,"hubName":"Lab"})";
  // The parsed form of kLab; change the two together.
  const HubConfig lab{ConnectionMode::Local, "lab", 8080, false, "Lab"};
};

TEST_F(InitialHubConfig, DefaultFileMissingOrUnreachableGivesTheBuiltInDefaultSilently) {
  EXPECT_EQ(initial_hub_config_with_default_path(Cli{}, default_path), HubConfig::default_config());
  // Up to here even the parent directory is absent. It has to exist before the link can be created
  // in it.
  std::filesystem::create_directories(default_path.parent_path());
  std::filesystem::create_symlink(dir / "nowhere.json", default_path);  // a dangling link has no metadata
  EXPECT_EQ(initial_hub_config_with_default_path(Cli{}, default_path), HubConfig::default_config());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InitialHubConfig, DefaultFileIsUsedWhenThereIsNoConfigOption) {
  write_file(default_path, kLab);
  EXPECT_EQ(initial_hub_config_with_default_path(Cli{}, default_path), lab);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InitialHubConfig, InvalidDefaultFileIsLoggedAndReplacedByTheBuiltInDefault) {
  write_file(default_path, "{\"mode\":\"local\"");
  EXPECT_EQ(initial_hub_config_with_default_path(Cli{}, default_path), HubConfig::default_config());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The first 27 characters of the line are left unchecked. The reported column matches the
  // truncated input, which is 15 characters long.
  EXPECT_EQ(lines[0].substr(27), " ERROR DE_Riruza: Failed to load default hub config; using Cloud default "
                                 "error=Failed to parse config file: EOF while parsing an object at line 1 column 15\n");
}

TEST_F(InitialHubConfig, ConfigOptionWinsOverTheDefaultFile) {
  // Differs from kLab in every field it sets, so the comparison shows which file was used.
  write_file(default_path, R"({"mode":"remote","hostname":"other","port":1,"hubName":"Other"})");
  write_file(dir / "lab.json", kLab);
  Cli cli;
  cli.config = dir / "lab.json";
  EXPECT_EQ(initial_hub_config_with_default_path(cli, default_path), lab);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InitialHubConfig, FailedConfigOptionFallsBackToTheBuiltInDefaultNotTheDefaultFile) {
  // A valid default file is present on purpose: falling back to it would return the lab config and
  // fail the comparison below.
  write_file(default_path, kLab);
  Cli cli;
  cli.config = dir / "missing.json";
  EXPECT_EQ(initial_hub_config_with_default_path(cli, default_path), HubConfig::default_config());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), " ERROR DE_Riruza: Failed to load --config; using default hub config "
                                 "error=Failed to read config file: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace riruza
