// The built program, started as a user starts it: its command line, its start-up log lines, and its
// window on a private X server (with-desktop.sh), which a small X client finds and closes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "../support/test_support.hpp"
#include "screen.hpp"

namespace riruza {
namespace {

using test::BackgroundProcess;
using test::ProcessResult;
using test::run_process;
using test::TempDir;
using test::write_file;

using Env = std::map<std::string, std::optional<std::string>>;

// A user account of its own: fresh home and configuration folders.
struct User {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  std::filesystem::path config_home = dir / "config";
  std::filesystem::path config_dir = config_home / "qx-bridge";

  // Points every folder the program looks up into the temporary one, so a real user's files play
  // no part. A value of nullopt leaves the variable unset, which is how colour is allowed:
  // NO_COLOR must be absent, not empty.
  Env env(bool colour = false) const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", config_home.string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"NO_COLOR", colour ? std::optional<std::string>() : std::optional<std::string>("1")},
            {"NO_AT_BRIDGE", "1"}};
  }
};

// The lines of the main module's target, without their time: "LEVEL DE_Riruza: message fields".
std::vector<std::string> main_lines(const std::string& out, bool colour = false) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  const std::string time_prefix = colour ? "\x1b[2m" : "";
  // A timestamp takes 27 characters. With colour it stands between a 4-character dim code and a
  // 4-character reset, which makes 35.
  const std::size_t time_len = time_prefix.size() + 27 + (colour ? 4 : 0);
  for (std::string line; std::getline(in, line);) {
    // Skips lines too short to hold a timestamp and the space after it, and keeps substr below
    // from throwing on them.
    if (line.size() < time_len + 1) continue;
    std::string rest = line.substr(time_len + 1);
    std::string target = colour ? "\x1b[2mDE_Riruza\x1b[0m\x1b[2m:\x1b[0m " : "DE_Riruza: ";
    // The level is padded to 5 characters and followed by a space, so the target starts at 6. With
    // colour, a 5-character code and a 4-character reset around the level move it to 15. Lines
    // from other targets, such as "DE_Riruza::x", do not match and are dropped.
    if (rest.find(target) != 6 + (colour ? 9 : 0)) continue;
    lines.push_back(rest);
  }
  return lines;
}

// The lines of start-up itself: those before the connection task's first "Connecting to hub".
std::vector<std::string> startup_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Matches uncoloured lines only. The connection task logs on its own schedule, so cutting here
    // keeps the exact line counts in the tests stable. Without such a line, all lines are
    // returned.
    if (line.find(" DE_Riruza: Connecting to hub ") != std::string::npos) break;
    out.push_back(line);
  }
  return out;
}

bool connects_to(const std::vector<std::string>& lines, const std::string& url) {
  for (const auto& line : lines) {
    // The URL is matched as a prefix, so further fields may follow it. Requiring attempt=0 ties
    // the check to the first target chosen, not to a later retry.
    if (line.find(" DE_Riruza: Connecting to hub attempt=0 url=" + url) != std::string::npos) return true;
  }
  return false;
}

// Waits until the program shows its window, or ends.
std::optional<test::Screen::WindowId> wait_for_window(test::Screen& screen, BackgroundProcess& program) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Checking that the program still runs ends the wait at once when it exits early, instead of
  // after the full 60 seconds.
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    if (auto w = screen.window_of(program.pid())) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// What one run left behind. Without a window the title stays empty and the size stays 0 by 0, so
// later comparisons fail instead of reading garbage.
struct Run {
  ProcessResult result;
  std::string title;
  std::pair<int, int> size;
};

// Starts the program, waits for its window, closes it as a user would and collects what it wrote.
Run run_until_closed(const std::vector<std::string>& args, const Env& env) {
  test::Screen screen;
  // EXPECT and not ASSERT, because ASSERT macros can only be used in functions that return void.
  EXPECT_TRUE(screen.open()) << "no X server: run under tests/support/with-desktop.sh";
  std::vector<std::string> argv{RIRUZA_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  BackgroundProcess program(argv, env);
  Run run;
  // Without a display there is nothing to poll, so the wait is skipped and the missing window is
  // reported with the program's own output.
  auto window = screen.open() ? wait_for_window(screen, program) : std::nullopt;
  EXPECT_TRUE(window) << "no window appeared\n" << program.out() << program.err();
  if (window) {
    // The title and size have to be read before the close request, since the window is gone
    // afterwards.
    run.title = screen.title(*window);
    run.size = screen.size(*window);
    screen.close(*window);
  }
  // Collects the exit status and output, giving the program up to 60 seconds to end. The output is
  // complete only after this, so the complaints are searched for below it.
  run.result = program.wait(60000);
  // Closing leaves the toolkit nothing to complain about: nothing touches the page after GTK has
  // destroyed it.
  for (const char* complaint : {"CRITICAL", "GLib-GObject-WARNING"}) {
    EXPECT_EQ(run.result.err.find(complaint), std::string::npos) << run.result.err;
  }
  return run;
}

TEST(CommandLine, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // for status 2: the parser's message
  };
  // An option given twice is refused even when both values are equal, and the "=" and separate
  // forms count together. The last two cases are not UTF-8: \xff never occurs in it, and \xc3 must
  // be followed by a continuation byte, which \x28 is not.
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--config", "a.json", "--config=b.json"}, 2, "--config: At Most 1 required but received 2"},
      {{"--api-url=wss://h", "--api-url", "wss://h"}, 2, "--api-url: At Most 1 required but received 2"},
      {{"--agent-token"}, 2, "--agent-token: 1 required AGENT_TOKEN missing"},
      {{"--verbose"}, 2, "The following argument was not expected: --verbose"},
      {{"extra"}, 2, "The following argument was not expected: extra"},
      {{"--api-url", "wss://h\xff"}, 2, "invalid UTF-8 was detected in one or more arguments (--api-url)"},
      {{"--agent-token=t\xc3\x28"}, 2, "invalid UTF-8 was detected in one or more arguments (--agent-token)"},
  };
  User user;
  for (const auto& c : cases) {
    std::vector<std::string> argv{RIRUZA_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Env env = user.env();
    env["DISPLAY"] = std::nullopt;  // nothing here may get as far as the window
    auto r = run_process(argv, env);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    if (c.status == 0) {
      // rfind with position 0 looks only at the start of the text, so this is a prefix check; the
      // option list that follows may change freely.
      EXPECT_EQ(r.out.rfind("DE Riruza (Orvanta local workstation bridge)\nUsage: de-riruza [OPTIONS]\n", 0), 0u)
          << r.out;
      EXPECT_NE(r.out.find("--agent-token AGENT_TOKEN"), std::string::npos);
      EXPECT_EQ(r.err, "");
    } else {
      // Usage errors go to standard error alone, and the next check compares the whole text, so
      // any additional output fails.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + c.err + "\n\nUsage: de-riruza [OPTIONS]\n\nFor more information, try '--help'.\n");
    }
  }
  // Checked after all cases: neither the help nor a usage error may get as far as creating the
  // configuration folder.
  EXPECT_FALSE(std::filesystem::exists(user.config_home));
}

TEST(Window, FreshStartOpensOfflineAndClosingEndsWithStatus0) {
  User user;
  auto run = run_until_closed({}, user.env());
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.title, "DE Riruza");
  EXPECT_EQ(run.size, std::make_pair(760, 640));
  // The exact list also shows what is absent: with no --api-url and no token there is neither a
  // connection attempt nor the warning about a missing token.
  EXPECT_EQ(main_lines(run.result.out),
            std::vector<std::string>{" INFO DE_Riruza: Resolved activity log path path=Some(\"" +
                                     (user.config_dir / "activity.jsonl").string() + "\")"})
      << run.result.out;
  // Nothing is written at start: the policy and hub files appear only when the user saves them.
  EXPECT_FALSE(std::filesystem::exists(user.config_dir / "device-policy.json"));
  EXPECT_FALSE(std::filesystem::exists(user.config_dir / "qx-bridge.json"));
}

TEST(Window, BrokenFilesAreLoggedInColourAndAnApiUrlWithoutTokenWarns) {
  User user;
  // The parser's position is the end of the offending value: "null" takes columns 17 to 20 of this
  // line, hence "column 20" in the expected message.
  write_file(user.config_dir / "device-policy.json", "{\"capabilities\":null}");
  write_file(user.config_dir / "qx-bridge.json", "{\"mode\":\"local\",\n\"mode\":\"remote\"}");
  auto run = run_until_closed({"--api-url", "wss://hub.example.com/api/v1/ws/norl"}, user.env(/*colour=*/true));
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  // Builds a line as the coloured log writes it: the level with its own colour, the target and its
  // colon dimmed, the field name in italics. An empty field leaves the message alone, as in the
  // warning.
  auto styled = [](std::string level, std::string message, std::string field, std::string value) {
    std::string line = level + " \x1b[2mDE_Riruza\x1b[0m\x1b[2m:\x1b[0m " + message;
    if (!field.empty()) line += " \x1b[3m" + field + "\x1b[0m\x1b[2m=\x1b[0m" + value;
    return line;
  };
  // The order is part of the check: policy, activity path, hub file, then token. Neither broken
  // file stops the start, and without a token no "Connecting to hub" line may follow.
  EXPECT_EQ(main_lines(run.result.out, true),
            (std::vector<std::string>{
                styled("\x1b[31mERROR\x1b[0m", "Failed to load device policy; using empty (default) ceiling", "error",
                       "Failed to parse device policy file: invalid type: null, expected a sequence at line 1 column "
                       "20"),
                styled("\x1b[32m INFO\x1b[0m", "Resolved activity log path", "path",
                       "Some(\"" + (user.config_dir / "activity.jsonl").string() + "\")"),
                styled("\x1b[31mERROR\x1b[0m", "Failed to load default hub config; using Cloud default", "error",
                       "Failed to parse config file: duplicate field `mode` at line 2 column 6"),
                styled("\x1b[33m WARN\x1b[0m",
                       "No --agent-token provided and no stored token found for this hub; skipping auto-connect to "
                       "avoid reconnect spam. Pair a device or supply --agent-token.",
                       "", ""),
            }))
      << run.result.out;
  // The files are left as they were.
  EXPECT_EQ(test::read_file(user.config_dir / "device-policy.json"), "{\"capabilities\":null}");
}

TEST(Window, UnreadableConfigOptionFallsBackAndTheGivenTokenConnectsQuietly) {
  User user;
  // The byte \xe9 followed by "-" is not valid UTF-8. Unlike the URL and the token, which are
  // refused for this, a path is accepted and fails only when the file is opened.
  std::string missing = (user.dir / "caf\xe9-hub.json").string();  // a path need not be UTF-8
  auto run = run_until_closed({"--config", missing, "--agent-token", "tok"}, user.env());
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  auto all = main_lines(run.result.out);
  // With the given file unreadable, the connection goes to the default cloud hub, using the token
  // from the command line.
  EXPECT_TRUE(connects_to(all, "wss://" RIRUZA_CLOUD_HOST ":3162/api/v1/ws/norl")) << run.result.out;
  auto lines = startup_lines(all);
  // The two lines are the activity log path and the load error. A third would be the missing-token
  // warning, which the given token must prevent.
  ASSERT_EQ(lines.size(), 2u) << run.result.out;
  EXPECT_EQ(lines[1],
            "ERROR DE_Riruza: Failed to load --config; using default hub config error=Failed to read config file: No "
            "such file or directory (os error 2)");
}

TEST(Window, UnreachableKeychainIsLoggedOnceAndStartUpGoesOn) {
  User user;
  Env env = user.env();
  // Names a socket that does not exist, so the keychain cannot be reached and the attempt fails at
  // once.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (user.dir / "no-bus").string();
  auto run = run_until_closed({"--api-url", "wss://h/api/v1/ws/norl"}, env);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  auto lines = main_lines(run.result.out);
  // The activity path, the keychain error and the warning. The exact count is what shows that the
  // error is logged only once.
  ASSERT_EQ(lines.size(), 3u) << run.result.out;
  EXPECT_EQ(lines[1],
            "ERROR DE_Riruza: Failed to read stored token from OS keychain; proceeding without one error=Credential "
            "store error: Failed to read token from OS keychain for hub 'Cloud': Could not connect: No such file or "
            "directory");
  // 22 characters cover the level, the target and the start of the message; the full wording is
  // checked in the coloured test.
  EXPECT_EQ(lines[2].substr(0, 22), " WARN DE_Riruza: No --");
}

// The token stored for the hub of the default file (by another keychain client) counts as known.
TEST(Window, StoredTokenOfTheChosenHubSilencesTheWarning) {
  User user;
  write_file(user.config_dir / "qx-bridge.json",
             R"({"mode":"local","hostname":"127.0.0.1","port":9,"useTls":false,"hubName":"Lab e2e"})");
  // secret-tool reads the secret from its standard input. The entry goes to the keychain of the
  // test's own session, not into the folders of User.
  auto stored = run_process({"secret-tool", "store", "--label=x", "service", "qx-bridge", "account", "Lab e2e"}, {},
                            30000, "stored-token");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto run = run_until_closed({"--api-url", "wss://h/api/v1/ws/norl"}, user.env());
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  auto all = main_lines(run.result.out);
  // The URL comes from the stored hub file and not from --api-url, which names another host.
  EXPECT_TRUE(connects_to(all, "ws://127.0.0.1:9/api/v1/ws/norl")) << run.result.out;
  auto lines = startup_lines(all);
  // Only the activity path is left: a stored token must silence the warning just as one from the
  // command line does.
  ASSERT_EQ(lines.size(), 1u) << run.result.out;
  EXPECT_EQ(lines[0].substr(0, 44), " INFO DE_Riruza: Resolved activity log path ");
  // The keychain outlives User's temporary folder, so the entry is removed here or a later run
  // would find it.
  run_process({"secret-tool", "clear", "service", "qx-bridge", "account", "Lab e2e"});
}

}  // namespace
}  // namespace riruza
