#pragma once
// AllowList, the grant table: the data sources the hub granted, keyed by dsConnectionId; how a
// grants push rebuilds it and a new device policy re-decides it; the checks a request passes; and
// the table's refusals. Path decisions use the containment rule (access/containment.hpp); the
// operation that follows a resolution acts through the pinned use step (access/safe_path.hpp).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace riruza {

struct DevicePolicy;
struct NorlGrantSyncEntry;

// The seven refusals of the grant table; the dsConnectionId shown is always the one the request named.
struct AllowListError {
  struct UnknownDatasource {
    std::string ds_connection_id;
    bool operator==(const UnknownDatasource&) const = default;
  };
  // `root` is the grant's root as written, displayed with invalid UTF-8 replaced.
  struct PathEscapesRoot {
    std::string path;
    std::string root;
    bool operator==(const PathEscapesRoot&) const = default;
  };
  struct GitMetadataPath {
    std::string path;
    bool operator==(const GitMetadataPath&) const = default;
  };
  struct CommandNotAllowed {
    std::string command;
    std::string ds_connection_id;
    bool operator==(const CommandNotAllowed&) const = default;
  };
  struct CapabilityNotAllowed {
    std::string capability;
    std::string ds_connection_id;
    bool operator==(const CapabilityNotAllowed&) const = default;
  };
  struct OutsideCeiling {
    std::string ds_connection_id;
    bool operator==(const OutsideCeiling&) const = default;
  };
  struct Disabled {
    std::string ds_connection_id;
    std::string reason;
    bool operator==(const Disabled&) const = default;
  };
  using Variant = std::variant<UnknownDatasource, PathEscapesRoot, GitMetadataPath, CommandNotAllowed,
                               CapabilityNotAllowed, OutsideCeiling, Disabled>;

  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  AllowListError(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::string to_string() const;
  bool operator==(const AllowListError&) const = default;
};

// The reasons the table writes into DatasourceEntry::disabled_reason.
inline constexpr std::string_view kRootOutsideCeiling = "Grant root is outside the device's rootPaths ceiling";
inline constexpr std::string_view kRootNoLongerInCeiling = "Grant root is no longer within any device rootPaths entry";
inline constexpr std::string_view kNoCapabilityLeft = "Device ceiling no longer permits any of this grant's capabilities";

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

  // dsName when present (even empty), else dsId, else the fallback.
  std::string display_name(const std::string& fallback) const;
  // The executable found for an allowed command; none when it has no key or its lookup found nothing.
  std::optional<std::filesystem::path> resolved_command_path(std::string_view command) const;
};

struct AllowList {
  std::unordered_map<std::string, DatasourceEntry> entries;

  // The entry stored under exactly that id; the pointer is valid while the table is unchanged.
  Result<const DatasourceEntry*, AllowListError> get(const std::string& ds_connection_id) const;

  // The root joined with the requested text (an absolute text replaces the root), when its
  // containment path lies under the root's; else PathEscapesRoot. The joined path is returned as
  // joined, not canonicalised. Act on it only through RootedPath (access/safe_path.hpp).
  Result<std::filesystem::path, AllowListError> resolve_within_root(const std::string& ds_connection_id,
                                                                    std::string_view requested) const;

  // resolve_within_root, refusing also paths that name git's own data (GitMetadataPath), by the
  // requested text or by where its links lead below the root.
  Result<std::filesystem::path, AllowListError> resolve_for_change(const std::string& ds_connection_id,
                                                                   std::string_view requested) const;

  // Rebuilds the whole table from a grants push: revoked grants are left out, a later grant with
  // the same id replaces an earlier one, and each grant is held against the policy's ceiling.
  void replace_all_from_grants_sync(std::vector<NorlGrantSyncEntry> grants, const DevicePolicy& policy);
  // Re-decides every entry's disabled state and commands under a new policy; adds or removes nothing.
  void reconcile_with_ceiling(const DevicePolicy& policy);
  // Whether a request for `capability` (and `command`, for fs.execute) may run on the data source.
  Status<AllowListError> check_request_allowed(const std::string& ds_connection_id,
                                               std::optional<std::string_view> command, std::string_view capability,
                                               const DevicePolicy& policy) const;
  // Whether the grant lists the command; the policy is not consulted.
  Status<AllowListError> check_command_allowed(const std::string& ds_connection_id, std::string_view command) const;
};

}  // namespace riruza
