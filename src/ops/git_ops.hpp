#pragma once
// Git stage-and-commit for the hub: find the repository of a changed file without leaving the data
// source's root, stage a repository's files and commit them on HEAD under the agent's own identity.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/allowlist.hpp"
#include "ops/io_error.hpp"
#include "util/result.hpp"

namespace riruza {

// The failure of repository discovery or of staging and committing.
struct GitOpError {
  // An error of the git library.
  struct Git {
    int code = 0;   // git_error_code
    int klass = 0;  // git_error_t
    std::string message;
  };
  // A failure of the system outside the git library.
  struct Io {
    IoError error;
  };
  std::variant<Git, Io> value;

  // The sentence for the hub: the library's message, or the plain text of the system error.
  std::string to_string() const;
  // The technical text for the log: the message with the library's class and code, or the system's
  // text with its "(os error N)".
  std::string raw_detail() const;
};

// The name of the author and committer of every commit; the e-mail is the build setting RIRUZA_GIT_EMAIL.
inline constexpr std::string_view kGitCommitName = "Orvanta";

// The canonical work folder of the innermost non-bare repository that holds `path` (which need not
// exist), searching upward from its nearest existing folder but never above `root`. None when no
// repository holds it inside the root, or when the repository found keeps its git folder, common
// folder or work folder outside the root (logged; the search then stops).
Result<std::optional<std::filesystem::path>, GitOpError> find_git_root_within(const std::filesystem::path& path,
                                                                             const std::filesystem::path& root);

// Stages `paths` ("/"-separated, relative to `repo_root`) and commits the index on HEAD, with no
// parent when HEAD's branch is unborn. A path that no longer exists has its index entries removed (a
// folder's too); one that exists but cannot be read, or lies beyond a symbolic link, is left alone with
// a warning; a symbolic link is staged as the link. Every byte staged is read through descriptors
// pinned beneath `root` (the data source's root), so a folder swapped for a link meanwhile is never
// followed. The commit is made even when nothing changed. Gives the new commit's 40-digit id.
//
// Git's index lock is held from reading the index until HEAD has moved, and HEAD moves only if it
// still is the commit the index was read on: a commit never reverts one made meanwhile; it fails
// instead (as it does when another git holds the lock). Commits of this process to one repository
// take turns rather than meet each other's lock.
Result<std::string, GitOpError> stage_and_commit(const std::filesystem::path& repo_root,
                                                 const std::vector<std::string>& paths, const std::string& message,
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

// Commits each repository's files in the groups' order with one message, going on after a failure
// (each one is handed to `on_failure`). Gives the last repository's commit id, or the first failure;
// none for empty groups. `root` is the data source's root that holds every repository.
Result<std::optional<std::string>, GitOpError> commit_groups(const RepositoryGroups& groups,
                                                             const std::string& message,
                                                             const std::filesystem::path& root,
                                                             const std::function<void(const GitOpError&)>& on_failure);

}  // namespace riruza
