#pragma once
// The grant table: the data sources the hub granted, keyed by dsConnectionId.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace riruza {

struct DatasourceEntry {
  std::filesystem::path root_path;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> capabilities;
  std::optional<std::string> ds_id;
  std::optional<std::string> ds_name;
  std::string workspace_id;
  std::string workspace_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  bool disabled = false;
  std::optional<std::string> disabled_reason;
  std::map<std::string, std::optional<std::filesystem::path>> resolved_commands;

  std::string display_name(const std::string& fallback) const;
};

struct AllowList {
  std::unordered_map<std::string, DatasourceEntry> entries;
};

}  // namespace riruza
