#pragma once
// The hub the agent connects to, its file "qx-bridge.json", and the per-user configuration folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza {

enum class ConnectionMode : std::uint8_t { Local = 0, Remote = 1 };

struct HubConfig {
  ConnectionMode mode = ConnectionMode::Remote;
  std::string hostname;
  std::uint16_t port = 0;
  bool use_tls = true;
  std::string hub_name;

  // The hosted hub: its host is a build setting.
  static HubConfig default_config();
  bool operator==(const HubConfig&) const = default;
};

struct ConfigError {
  enum class Kind : std::uint8_t { Io, Parse } kind;
  std::string detail;
  std::string to_string() const;
};

inline constexpr std::string_view kHubConfigFileName = "qx-bridge.json";
inline constexpr std::string_view kDevicePolicyFileName = "device-policy.json";

// $XDG_CONFIG_HOME/qx-bridge, else $HOME/.config/qx-bridge, else ".".
std::filesystem::path default_config_dir();

Result<HubConfig, ConfigError> load_hub_config(const std::filesystem::path& path);
// The configuration a file's bytes hold, as load_hub_config reads them.
Result<HubConfig, ConfigError> hub_config_from_bytes(std::string_view bytes);
// A file there that does not load is first kept beside it (files::keep_if_unloadable), with a WARN.
Status<ConfigError> save_hub_config(const std::filesystem::path& path, const HubConfig& config);
std::string hub_config_to_json(const HubConfig& config);

// True for a JSON object whose "status" is the string "ok" in any ASCII case.
bool status_response_is_ok(std::string_view body);

}  // namespace riruza
