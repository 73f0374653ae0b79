#pragma once
// What one grant may use under the local device policy: its effective capabilities, and the
// executable each of its allowed commands names.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/device_policy.hpp"

namespace riruza {

// The grant's capability words, in its order (repeats kept), that the policy also lists and, under a
// read-only root, that are "read", "list" or "search".
std::vector<std::string> effective_capabilities(const DevicePolicy& policy,
                                                const std::vector<std::string>& grant_capabilities, bool read_only);

using ResolvedCommands = std::map<std::string, std::optional<std::filesystem::path>>;

// Each command's executable, searched in the path additions first, then in PATH. Additions that
// cannot be joined into one search path (a folder containing ":") leave every command without one.
ResolvedCommands resolve_commands(const std::vector<std::string>& allowed_commands,
                                  const std::vector<std::string>& path_additions);

// The first executable regular file named `command` in the ":"-separated folders of `search_path`,
// relative folders taken from `cwd`. Empty entries are skipped rather than read as the current folder.
// A command containing "/" is not searched for: it names the file itself (relative to `cwd`).
std::optional<std::filesystem::path> find_executable(std::string_view command,
                                                     const std::optional<std::string>& search_path,
                                                     const std::filesystem::path& cwd);

}  // namespace riruza
