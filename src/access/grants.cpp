#include "access/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "access/containment.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::filesystem::path current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

DatasourceEntry entry_from_grant(NorlGrantSyncEntry& grant) {
  DatasourceEntry e;
  e.root_path = std::filesystem::path(std::move(grant.root_path));
  e.allowed_commands = std::move(grant.allowed_commands);
  e.capabilities = std::move(grant.capabilities);
  e.ds_id = std::move(grant.ds_id);
  e.ds_name = std::move(grant.ds_name);
  e.workspace_id = std::move(grant.workspace_id);
  e.workspace_name = std::move(grant.workspace_name);
  e.project_id = std::move(grant.project_id);
  e.project_name = std::move(grant.project_name);
  e.disabled = grant.disabled;
  e.disabled_reason = std::move(grant.reason);
  return e;
}

void disable(DatasourceEntry& entry, std::string_view reason) {
  entry.disabled = true;
  entry.disabled_reason = std::string(reason);
}

}  // namespace

std::vector<std::string> effective_capabilities(const DevicePolicy& policy,
                                                const std::vector<std::string>& grant_capabilities, bool read_only) {
  std::vector<std::string> out;
  for (const auto& word : grant_capabilities) {
    if (!contains(policy.capabilities, word)) continue;
    if (read_only && word != "read" && word != "list" && word != "search") continue;
    out.push_back(word);
  }
  return out;
}

std::optional<std::filesystem::path> find_executable(std::string_view command,
                                                     const std::optional<std::string>& search_path,
                                                     const std::filesystem::path& cwd) {
  if (command.empty()) return std::nullopt;
  const std::filesystem::path name{std::string(command)};
  if (command.find('/') != std::string_view::npos) {
    auto candidate = name.is_absolute() ? name : cwd / name;
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path dir{std::string(folder)};
      auto candidate = (dir.is_absolute() ? dir : cwd / dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ResolvedCommands resolve_commands(const std::vector<std::string>& allowed_commands,
                                  const std::vector<std::string>& path_additions) {
  ResolvedCommands out;
  for (const auto& command : allowed_commands) {
    const auto cwd = current_folder();
    const char* env_path = std::getenv("PATH");
    std::optional<std::string> search_path;
    if (env_path) search_path = env_path;
    if (!path_additions.empty()) {
      bool joinable = true;
      std::string joined;
      for (std::size_t i = 0; i < path_additions.size(); ++i) {
        if (path_additions[i].find(':') != std::string::npos) joinable = false;
        if (i > 0) joined += ':';
        joined += path_additions[i];
      }
      if (!joinable) {
        out[command] = std::nullopt;
        continue;
      }
      if (env_path) joined += std::string(":") + env_path;
      search_path = std::move(joined);
    }
    out[command] = find_executable(command, search_path, cwd);
  }
  return out;
}

void AllowList::replace_all_from_grants_sync(std::vector<NorlGrantSyncEntry> grants, const DevicePolicy& policy) {
  std::unordered_map<std::string, DatasourceEntry> fresh;
  for (auto& grant : grants) {
    if (grant.revoked) continue;
    std::string id = std::move(grant.ds_connection_id);
    DatasourceEntry entry = entry_from_grant(grant);
    if (auto ceiling = ceiling_root_for(policy, entry.root_path)) {
      if (effective_capabilities(policy, entry.capabilities, ceiling->read_only).empty()) {
        disable(entry, kNoCapabilityLeft);
      }
    } else {
      log::warn(log::target::kAllowlist, "grant disabled: root is outside the device's rootPaths ceiling",
                {log::display("ds_connection_id", id), log::display("root", utf8::lossy(entry.root_path.native()))});
      disable(entry, kRootOutsideCeiling);
    }
    entry.resolved_commands = resolve_commands(entry.allowed_commands, policy.path_additions);
    fresh.insert_or_assign(std::move(id), std::move(entry));
  }
  entries = std::move(fresh);
}

void AllowList::reconcile_with_ceiling(const DevicePolicy& policy) {
  for (auto& [id, entry] : entries) {
    if (auto ceiling = ceiling_root_for(policy, entry.root_path)) {
      if (effective_capabilities(policy, entry.capabilities, ceiling->read_only).empty()) {
        disable(entry, kNoCapabilityLeft);
      } else {
        entry.disabled = false;
        entry.disabled_reason.reset();
      }
    } else {
      disable(entry, kRootNoLongerInCeiling);
    }
    entry.resolved_commands = resolve_commands(entry.allowed_commands, policy.path_additions);
  }
}

Status<AllowListError> AllowList::check_request_allowed(const std::string& ds_connection_id,
                                                        std::optional<std::string_view> command,
                                                        std::string_view capability,
                                                        const DevicePolicy& policy) const {
  auto found = get(ds_connection_id);
  if (!found) return fail(std::move(found).error());
  const DatasourceEntry& entry = **found;
  if (entry.disabled) {
    return fail(AllowListError{AllowListError::Disabled{ds_connection_id, entry.disabled_reason.value_or("disabled")}});
  }
  auto ceiling = ceiling_root_for(policy, entry.root_path);
  if (!ceiling) return fail(AllowListError{AllowListError::OutsideCeiling{ds_connection_id}});
  if (!contains(effective_capabilities(policy, entry.capabilities, ceiling->read_only), capability)) {
    return fail(AllowListError{AllowListError::CapabilityNotAllowed{std::string(capability), ds_connection_id}});
  }
  if (command && !(contains(entry.allowed_commands, *command) && policy.command_allowed(*command))) {
    return fail(AllowListError{AllowListError::CommandNotAllowed{std::string(*command), ds_connection_id}});
  }
  return Unit{};
}

Status<AllowListError> AllowList::check_command_allowed(const std::string& ds_connection_id,
                                                        std::string_view command) const {
  auto found = get(ds_connection_id);
  if (!found) return fail(std::move(found).error());
  if (!contains((*found)->allowed_commands, command)) {
    return fail(AllowListError{AllowListError::CommandNotAllowed{std::string(command), ds_connection_id}});
  }
  return Unit{};
}

}  // namespace riruza
