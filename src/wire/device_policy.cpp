/*
 * Supplies the policy's default capabilities, its command check and the JSON form of a root path.
 */
#include "wire/device_policy.hpp"

namespace riruza {

std::vector<std::string> default_capabilities() { return {"read", "list", "search"}; }

bool DevicePolicy::command_allowed(std::string_view command) const {
  // Matches whole names, case included; an empty list allows nothing.
  for (const auto& c : allowed_commands) {
    if (c == command) return true;
  }
  return false;
}

nlohmann::json root_path_to_json(const RootPathOption& root) {
  return nlohmann::json{{"path", root.path}, {"followSymlinks", root.follow_symlinks}, {"readOnly", root.read_only}};
}

}  // namespace riruza
