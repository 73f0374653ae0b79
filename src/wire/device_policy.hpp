#pragma once
// The local user's ceiling over what the hub may do, as it is kept and reported.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// A root as sent to the hub; the document sorts its members by key.
nlohmann::json root_path_to_json(const RootPathOption& root);

}  // namespace riruza
