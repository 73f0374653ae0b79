#include "access/allowlist.hpp"

#include "access/containment.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool names_git_dir(const std::filesystem::path& path) {
  for (const auto& c : split_path(path.native())) {
    if (c.kind == PathComponent::Kind::Name && is_git_dir_name(c.name)) return true;
  }
  return false;
}

std::filesystem::path join_requested(const std::filesystem::path& root, std::string_view requested) {
  return root / std::filesystem::path(std::string(requested));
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
  if (ds_name) return *ds_name;
  if (ds_id) return *ds_id;
  return fallback;
}

std::optional<std::filesystem::path> DatasourceEntry::resolved_command_path(std::string_view command) const {
  auto it = resolved_commands.find(std::string(command));
  if (it == resolved_commands.end()) return std::nullopt;
  return it->second;
}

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
  if (form && path_starts_with(*form, root_form(root))) return joined;
  return fail(AllowListError{AllowListError::PathEscapesRoot{std::string(requested), utf8::lossy(root.native())}});
}

Result<std::filesystem::path, AllowListError> AllowList::resolve_for_change(const std::string& ds_connection_id,
                                                                            std::string_view requested) const {
  auto joined = resolve_within_root(ds_connection_id, requested);
  if (!joined) return joined;
  const auto& root = entries.find(ds_connection_id)->second.root_path;
  auto canonical = containment_path(*joined).value_or(*joined);
  auto below = path_below(canonical, root_form(root)).value_or(canonical);
  if (names_git_dir(std::filesystem::path(std::string(requested))) || names_git_dir(below)) {
    return fail(AllowListError{AllowListError::GitMetadataPath{std::string(requested)}});
  }
  return joined;
}

}  // namespace riruza
