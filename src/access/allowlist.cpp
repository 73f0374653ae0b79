/*
 * Decides what a request may touch on this device. Grants arrive as a full set and become entries
 * keyed by connection id; each is judged against the device policy, and those that fail stay in
 * the map marked disabled, with a reason. Requests then look their entry up: one route checks
 * capability and command, the other joins the requested path to the entry's root and tests
 * containment. Entries keep the capabilities as granted, and the effective ones are worked out
 * anew from the policy at each check.
 */
#include "access/allowlist.hpp"

#include <algorithm>
#include <utility>

#include "access/containment.hpp"
#include "access/grants.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "wire/device_policy.hpp"
#include "wire/records.hpp"

namespace riruza {

namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks by the
// alternative's type; an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A match at any depth counts, not just in the last component.
bool names_git_dir(const std::filesystem::path& path) {
  for (const auto& c : split_path(path.native())) {
    if (c.kind == PathComponent::Kind::Name && is_git_dir_name(c.name)) return true;
  }
  return false;
}

// An absolute request replaces the root: "/srv/a" joined with "/etc" gives "/etc". The result must
// therefore pass the containment test before it is used.
std::filesystem::path join_requested(const std::filesystem::path& root, std::string_view requested) {
  return root / std::filesystem::path(std::string(requested));
}

bool listed(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Moves the texts out of the grant, which is spent afterwards. The connection id and the revoked
// flag are not carried over; the caller deals with both.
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

// Overwrites an earlier reason, the grant's own included.
void disable(DatasourceEntry& entry, std::string_view reason) {
  entry.disabled = true;
  entry.disabled_reason = std::string(reason);
}

}  // namespace

std::string AllowListError::to_string() const {
  return std::visit(
      Overloaded{
          [](const UnknownDatasource& e) { return "Unknown dsConnectionId: " + e.ds_connection_id; },
          [](const PathEscapesRoot& e) { return "Path '" + e.path + "' escapes datasource root '" + e.root + "'"; },
          [](const GitMetadataPath& e) {
            return "'" + e.path + "' is part of git's own data (.git), which cannot be changed";
          },
          [](const CommandNotAllowed& e) {
            return "Command '" + e.command + "' not allowed for datasource '" + e.ds_connection_id + "'";
          },
          [](const CapabilityNotAllowed& e) {
            return "Capability '" + e.capability + "' not allowed for datasource '" + e.ds_connection_id + "'";
          },
          [](const OutsideCeiling& e) {
            return "Datasource '" + e.ds_connection_id + "' root is outside the device's rootPaths ceiling";
          },
          [](const Disabled& e) { return "Datasource '" + e.ds_connection_id + "' is disabled: " + e.reason; },
      },
      value);
}

std::string DatasourceEntry::display_name(const std::string& fallback) const {
  // Presence decides, not content: a name that is set but empty is still used.
  if (ds_name) return *ds_name;
  if (ds_id) return *ds_id;
  return fallback;
}

std::optional<std::filesystem::path> DatasourceEntry::resolved_command_path(std::string_view command) const {
  auto it = resolved_commands.find(std::string(command));
  if (it == resolved_commands.end()) return std::nullopt;
  return it->second;
}

// The pointer leads into the map, so it must not be held across a call that replaces the entries.
Result<const DatasourceEntry*, AllowListError> AllowList::get(const std::string& ds_connection_id) const {
  auto it = entries.find(ds_connection_id);
  if (it == entries.end()) return fail(AllowListError{AllowListError::UnknownDatasource{ds_connection_id}});
  return &it->second;
}

Result<std::filesystem::path, AllowListError> AllowList::resolve_within_root(const std::string& ds_connection_id,
                                                                             std::string_view requested) const {
  auto entry = get(ds_connection_id);
  if (!entry) return fail(std::move(entry).error());
  const auto& root = (*entry)->root_path;
  auto joined = join_requested(root, requested);
  auto form = containment_path(joined);
  // The containment form serves the comparison only; the caller gets the path as joined. A path
  // that has no such form is refused like one outside the root.
  if (form && path_starts_with(*form, root_form(root))) return joined;
  return fail(AllowListError{AllowListError::PathEscapesRoot{std::string(requested), utf8::lossy(root.native())}});
}

Result<std::filesystem::path, AllowListError> AllowList::resolve_for_change(const std::string& ds_connection_id,
                                                                            std::string_view requested) const {
  auto joined = resolve_within_root(ds_connection_id, requested);
  if (!joined) return joined;
  // The lookup needs no test for end(), since resolve_within_root has just found this id.
  const auto& root = entries.find(ds_connection_id)->second.root_path;
  auto canonical = containment_path(*joined).value_or(*joined);
  // Without a part below the root the whole path is tested, which can only add components to the
  // search.
  auto below = path_below(canonical, root_form(root)).value_or(canonical);
  // The request as written and its containment form are both tested, since a git directory may be
  // named in just one of them.
  if (names_git_dir(std::filesystem::path(std::string(requested))) || names_git_dir(below)) {
    return fail(AllowListError{AllowListError::GitMetadataPath{std::string(requested)}});
  }
  return joined;
}

void AllowList::replace_all_from_grants_sync(std::vector<NorlGrantSyncEntry> grants, const DevicePolicy& policy) {
  // Built aside and moved in at the end, so an id absent from the new grants loses its entry, and
  // an exception on the way leaves the old entries in place.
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
    // When an id occurs twice among the grants that are not revoked, the later one wins.
    fresh.insert_or_assign(std::move(id), std::move(entry));
  }
  entries = std::move(fresh);
}

// Judges the existing entries again, in place, under the given policy. The granted capabilities
// and commands are left untouched, so the next policy can be applied to the same entries without a
// new sync.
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
    // Looked up again because the policy's path additions may differ from those used last time.
    entry.resolved_commands = resolve_commands(entry.allowed_commands, policy.path_additions);
  }
}

// The order of the tests sets which error is given when several apply: unknown, disabled, outside
// the ceiling, capability, command. The ceiling is worked out from the policy passed in, so a
// narrower one takes effect even before reconcile_with_ceiling has run.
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
  if (!listed(effective_capabilities(policy, entry.capabilities, ceiling->read_only), capability)) {
    return fail(AllowListError{AllowListError::CapabilityNotAllowed{std::string(capability), ds_connection_id}});
  }
  // Both the grant and the device policy must allow the command; a request without one skips this
  // test.
  if (command && !(listed(entry.allowed_commands, *command) && policy.command_allowed(*command))) {
    return fail(AllowListError{AllowListError::CommandNotAllowed{std::string(*command), ds_connection_id}});
  }
  return Unit{};
}

// Consults the grant's command list alone; the disabled flag, the ceiling and the device policy
// are tested in check_request_allowed.
Status<AllowListError> AllowList::check_command_allowed(const std::string& ds_connection_id,
                                                        std::string_view command) const {
  auto found = get(ds_connection_id);
  if (!found) return fail(std::move(found).error());
  if (!listed((*found)->allowed_commands, command)) {
    return fail(AllowListError{AllowListError::CommandNotAllowed{std::string(command), ds_connection_id}});
  }
  return Unit{};
}

}  // namespace riruza
