#pragma once
// Staging: each changed path's bytes and metadata read beneath the data source's root, without
// following a link on the way, and put into the index as git would record them.
#include <filesystem>
#include <string>
#include <vector>

#include "ops/git_handles.hpp"

namespace riruza::git {

// What the paths are staged into and read from.
struct Staging {
  git_repository* repo;
  git_index* index;
  int work_fd;                   // the work folder, pinned beneath the data source's root
  const std::filesystem::path& repo_root;
  const std::filesystem::path& root;
};

// Stages each path ("/"-separated, relative to the work folder) in turn, as stage_and_commit
// describes; stops at the first failure.
Status<GitOpError> stage_files(const Staging& s, const std::vector<std::string>& paths);

}  // namespace riruza::git
