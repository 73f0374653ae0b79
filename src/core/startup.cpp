/*
 * Turns the command line and the files on disk into the first decisions of a run: which options
 * were given, where the activity log goes, which hub configuration to start with and whether to
 * connect at once. The Cli filled by parse_cli() feeds the configuration and connection choices,
 * so it comes first. A bad command line yields an exit code; a configuration that does not load is
 * logged and replaced by the built-in default.
 */
#include "core/startup.hpp"

#include <sys/stat.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

// The program as the user invoked it, for the usage line.
std::string program_name(int argc, char** argv) {
  // argv[0] may be absent or empty, and a path ending in a slash has no file name; these cases get
  // the fixed name. "/opt/bin/agent" gives "agent".
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "de-riruza";
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "de-riruza" : utf8::lossy(name);
}

void usage_error(const std::string& program, const std::string& message) {
  std::cerr << "error: " << message << "\n\nUsage: " << program
            << " [OPTIONS]\n\nFor more information, try '--help'.\n"
            << std::flush;
}

// The arguments for the parser, last first; "--option=value" becomes two arguments so that an empty
// value joined by "=" counts as a value, as it does when given separately.
std::vector<std::string> parser_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool split = false;
    for (std::string_view name : {"--config=", "--api-url=", "--agent-token="}) {
      if (arg.starts_with(name)) {
        // Cuts at the option's own "=", so later ones stay in the value: "--agent-token=a=b"
        // becomes "--agent-token" and "a=b".
        args.emplace_back(arg.substr(0, name.size() - 1));
        args.emplace_back(arg.substr(name.size()));
        split = true;
        break;
      }
    }
    if (!split) args.emplace_back(arg);
  }
  // CLI11 takes a vector's arguments from the back, so "--config a.json" is passed as {"a.json",
  // "--config"}.
  return {args.rbegin(), args.rend()};
}

}  // namespace

CliOutcome parse_cli(int argc, char** argv) {
  CLI::App app{"DE Riruza (Orvanta local workstation bridge)", "DE Riruza"};
  std::string config, api_url, agent_token;
  auto* config_opt =
      app.add_option("--config", config,
                     "Path to a JSON hub config file (mode/hostname/port/useTls/hubName). See `config::HubConfig`. "
                     "When omitted, falls back to --api-url/--agent-token and a default local hub config the UI's "
                     "hub-picker screen can edit and save")
          ->type_name("CONFIG");
  auto* api_opt = app.add_option("--api-url", api_url,
                                 "WebSocket URL of the QX API's bridge endpoint, used when --config is not provided "
                                 "(e.g. wss://hub.example.com/api/v1/ws/norl). Informational only once the UI is "
                                 "driving the hub config; kept for CLI compatibility")
                      ->type_name("API_URL");
  auto* token_opt = app.add_option("--agent-token", agent_token,
                                   "Connection-level auth token, sent once at connect time via the "
                                   "Sec-WebSocket-Protocol subprotocol header (see TODO above). Used as the UI's "
                                   "initial token value")
                        ->type_name("AGENT_TOKEN");
  for (auto* opt : {config_opt, api_opt, token_opt}) {
    // Exactly one value each; giving an option twice is a usage error, not a silent choice between
    // the two.
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw)->expected(1)->allow_extra_args(false);
  }
  const std::string program = program_name(argc, argv);
  try {
    std::vector<std::string> args = parser_arguments(argc, argv);
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal) << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    usage_error(program, e.what());
    return {std::nullopt, 2};
  }
  Cli cli;
  // count() tells an option given with an empty value from one left out, which stays nullopt. The
  // path is kept as given, while the two text options below must be valid UTF-8.
  if (config_opt->count() > 0) cli.config = std::filesystem::path(config);
  if (api_opt->count() > 0) {
    if (!utf8::is_valid(api_url)) {
      usage_error(program, "invalid UTF-8 was detected in one or more arguments (--api-url)");
      return {std::nullopt, 2};
    }
    cli.api_url = api_url;
  }
  if (token_opt->count() > 0) {
    if (!utf8::is_valid(agent_token)) {
      usage_error(program, "invalid UTF-8 was detected in one or more arguments (--agent-token)");
      return {std::nullopt, 2};
    }
    cli.agent_token = agent_token;
  }
  return {cli, 0};
}

std::optional<std::filesystem::path> activity_log_path_for(const std::filesystem::path& device_policy_path) {
  // "/home/u/policy.json" gives "/home/u/activity.jsonl"; a bare "policy.json" has an empty parent
  // path, so the result is "activity.jsonl", relative to the working directory.
  if (device_policy_path.empty() || device_policy_path == device_policy_path.root_path()) return std::nullopt;
  return device_policy_path.parent_path() / "activity.jsonl";
}

HubConfig initial_hub_config_with_default_path(const Cli& cli, const std::filesystem::path& default_path) {
  if (cli.config) {
    auto loaded = load_hub_config(*cli.config);
    if (loaded) return *loaded;
    log::error(log::target::kMain, "Failed to load --config; using default hub config",
               {log::display("error", loaded.error().to_string())});
    // A --config file that fails to load does not fall through to the file at `default_path`.
    return HubConfig::default_config();
  }
  struct stat st;
  // Any stat() failure counts as no file and is not logged; a file that exists but does not load
  // is logged below.
  if (::stat(default_path.c_str(), &st) != 0) return HubConfig::default_config();
  auto loaded = load_hub_config(default_path);
  if (loaded) return *loaded;
  log::error(log::target::kMain, "Failed to load default hub config; using Cloud default",
             {log::display("error", loaded.error().to_string())});
  return HubConfig::default_config();
}

AutoConnect auto_connect_decision(const Cli& cli, bool stored_token_read, bool initial_token_known) {
  // A known token alone is no reason to connect: it takes --config, --api-url or a stored token
  // that was read. With --api-url but no known token the answer is Warn.
  if (!cli.config && !cli.api_url && !stored_token_read) return AutoConnect::Nothing;
  return initial_token_known ? AutoConnect::Connect : AutoConnect::Warn;
}

}  // namespace riruza
