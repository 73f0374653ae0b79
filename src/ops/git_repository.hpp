#pragma once
// Which repository a changed file belongs to: the repository that holds a path without leaving the
// data source's root, the path's name inside it, and a request's changed files grouped by repository.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "access/allowlist.hpp"
#include "ops/git_error.hpp"
#include "util/result.hpp"

namespace riruza {

// The canonical work folder of the innermost non-bare repository that holds `path` (which need not
// exist), searching upward from its nearest existing folder but never above `root`. None when no
// repository holds it inside the root, or when the repository found keeps its git folder, common
// folder or work folder outside the root (logged; the search then stops).
Result<std::optional<std::filesystem::path>, GitOpError> find_git_root_within(const std::filesystem::path& path,
                                                                             const std::filesystem::path& root);

// `path` relative to `repo_root`, by the real location of its folder (links on the way resolved) and
// its own last name (kept even when it is a link), "/"-separated, invalid UTF-8 replaced. None when the
// path has no last name, its folder cannot be judged, it lies outside the repository or is its root.
std::optional<std::string> relative_to_git_root(const std::filesystem::path& path,
                                                const std::filesystem::path& repo_root);

// Changed files per repository root; std::map orders the roots component by component.
using RepositoryGroups = std::map<std::filesystem::path, std::vector<std::string>>;

// Each changed path of the data source `ds_connection_id` placed in the repository that holds it inside
// `root` (the data source's root). Entries that cannot be placed (refused by the grant table, in no
// repository, or not a file inside one) are skipped with a warning. Fails only when a repository cannot
// be opened.
Result<RepositoryGroups, GitOpError> group_by_repository(const AllowList& allow_list,
                                                         const std::string& ds_connection_id,
                                                         const std::filesystem::path& root,
                                                         const std::vector<std::string>& changed_paths);

namespace git {

// For the git files of this folder: the path with every link and ".." resolved by the system; it must exist.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path,
                                                   std::error_code* error = nullptr);

}  // namespace git

}  // namespace riruza
