#pragma once
// Git stage-and-commit for the hub: a repository's changed files staged and committed on HEAD under
// the agent's own identity, one commit per repository of a request.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/git_error.hpp"
#include "ops/git_repository.hpp"
#include "util/result.hpp"

namespace riruza {

// The name of the author and committer of every commit; the e-mail is the build setting RIRUZA_GIT_EMAIL.
inline constexpr std::string_view kGitCommitName = "Orvanta";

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

// Commits each repository's files in the groups' order with one message, going on after a failure
// (each one is handed to `on_failure`). Gives the last repository's commit id, or the first failure;
// none for empty groups. `root` is the data source's root that holds every repository.
Result<std::optional<std::string>, GitOpError> commit_groups(const RepositoryGroups& groups,
                                                             const std::string& message,
                                                             const std::filesystem::path& root,
                                                             const std::function<void(const GitOpError&)>& on_failure);

}  // namespace riruza
