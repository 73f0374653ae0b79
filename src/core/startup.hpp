#pragma once
// The start-up decisions, apart from main so that they can be tested.
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"

namespace riruza {

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> api_url;
  std::optional<std::string> agent_token;
};

struct CliOutcome {
  std::optional<Cli> cli;  // empty: exit with `exit_code` after printing
  int exit_code = 0;
};

// Parses the command line; usage errors print to standard error (status 2), help to standard output (0).
CliOutcome parse_cli(int argc, char** argv);

// The activity log sits beside the device policy file; none when that path has no parent.
std::optional<std::filesystem::path> activity_log_path_for(const std::filesystem::path& device_policy_path);

// The first hub configuration: --config, else the default file when it exists, else the built-in default.
HubConfig initial_hub_config_with_default_path(const Cli& cli, const std::filesystem::path& default_path);

enum class AutoConnect { Nothing, Connect, Warn };
AutoConnect auto_connect_decision(const Cli& cli, bool stored_token_read, bool initial_token_known);

inline constexpr const char* kNoTokenWarning =
    "No --agent-token provided and no stored token found for this hub; skipping auto-connect to avoid reconnect "
    "spam. Pair a device or supply --agent-token.";

}  // namespace riruza
