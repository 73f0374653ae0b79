#pragma once
// The local user's ceiling over what the hub may do, and its file "device-policy.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace riruza {

struct RootPathOption {
  std::string path;
  bool follow_symlinks = false;
  bool read_only = false;
  bool operator==(const RootPathOption&) const = default;
};

std::vector<std::string> default_capabilities();

struct DevicePolicy {
  std::vector<RootPathOption> root_paths;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> capabilities = default_capabilities();
  std::vector<std::string> path_additions;

  static DevicePolicy default_policy() { return {}; }
  bool command_allowed(std::string_view command) const;
  bool operator==(const DevicePolicy&) const = default;
};

struct DevicePolicyError {
  enum class Kind : std::uint8_t { Read, Parse } kind;
  std::string detail;
  std::string to_string() const;
};

// A root as sent to the hub; the document sorts its members by key.
nlohmann::json root_path_to_json(const RootPathOption& root);

Result<DevicePolicy, DevicePolicyError> load_device_policy(const std::filesystem::path& path);
Status<DevicePolicyError> save_device_policy(const std::filesystem::path& path, const DevicePolicy& policy);
std::string device_policy_to_json(const DevicePolicy& policy);

}  // namespace riruza
