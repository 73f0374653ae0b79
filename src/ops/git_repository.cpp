/*
 * Works out which repository each changed file belongs to and the name it is staged under.
 * group_by_repository passes each path through the grant table, then find_git_root_within, then
 * relative_to_git_root, and collects the names by work folder. The upward search compares
 * canonical paths, so a link cannot make an outside folder look as if it lay inside the root.
 */
#include "ops/git_repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "access/containment.hpp"
#include "ops/git_handles.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace fs = std::filesystem;

namespace git {

std::optional<fs::path> resolved_path(const fs::path& path, std::error_code* error) {
  // A C string ends at its first NUL, so without this test realpath would resolve only the part
  // before it and answer for a different path.
  if (path.native().find('\0') != std::string::npos) {
    if (error != nullptr) *error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  // With a null buffer realpath allocates the result itself, hence the release through free. It
  // fails unless the whole path exists.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (error != nullptr) *error = {errno, std::system_category()};
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

namespace {

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling link counts as existing here. Failures of lstat other than absence, such as a denied
// folder, also give false.
bool exists_without_following(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The nearest existing folder at or above `path`, canonical.
std::optional<fs::path> start_folder(fs::path path) {
  while (true) {
    // An existing file resolves but is no folder, so the climb goes on from the path as given: a
    // link to a file leads to the folder holding the link, not to the target's folder.
    if (auto folder = resolved_path(path); folder && is_folder(*folder)) return folder;
    // Ends the climb at "/", which is its own parent, and at a relative path of one name, which
    // has none.
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

// The folder holding a linked work tree's shared data: "commondir" read from the git folder, or the git
// folder itself when there is no such file. None when the file exists but cannot be read.
std::optional<fs::path> common_folder(const fs::path& git_dir) {
  fs::path file = git_dir / "commondir";
  if (!exists_without_following(file)) return git_dir;
  auto text = files::read_all(file);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty() && std::string_view(" \t\n\r\v\f").find(rest.back()) != std::string_view::npos) {
    rest.remove_suffix(1);
  }
  // An absolute right side replaces git_dir and a relative one is appended: "../.." read in
  // /r/.git/worktrees/w leads to /r/.git once resolved.
  return git_dir / fs::path(std::string(rest));
}

// The repository's canonical work folder when its git folder, common folder and work folder all lie
// inside `root_form`; a repository that reaches outside could make libgit2 read or write there.
std::optional<fs::path> work_folder_inside(git_repository* repo, const fs::path& folder, const fs::path& root_form) {
  auto inside = [&](const fs::path& path) -> std::optional<fs::path> {
    auto resolved = resolved_path(path);
    if (resolved && path_starts_with(*resolved, root_form)) return resolved;
    return std::nullopt;
  };
  const char* git_dir = git_repository_path(repo);
  std::optional<fs::path> work;
  // The git folder is tested first, so commondir is read only from a folder inside the root. The
  // caller has already ruled out a null work folder.
  if (inside(git_dir)) {
    auto common = common_folder(git_dir);
    if (common && inside(*common)) work = inside(git_repository_workdir(repo));
  }
  if (!work) {
    log::warn(log::target::kGitOps,
              "git repository keeps its files or git data outside the datasource root; not committing to it",
              {log::str("folder", folder.native()), log::str("git_dir", git_dir)});
  }
  return work;
}

}  // namespace

}  // namespace git

Result<std::optional<fs::path>, GitOpError> find_git_root_within(const fs::path& path, const fs::path& root) {
  git::ensure_library();
  std::error_code error;
  auto root_form = git::resolved_path(root, &error);
  if (!root_form) return fail(GitOpError{GitOpError::Io{IoError::from(error)}});
  auto start = git::start_folder(path);
  if (!start) return std::optional<fs::path>();
  // With root /r and start /r/a/b the folders tried are /r/a/b, /r/a and /r; "/" then fails the
  // prefix test.
  for (fs::path folder = *start; path_starts_with(folder, *root_form); folder = folder.parent_path()) {
    if (git::exists_without_following(folder / ".git")) {
      git_repository* raw = nullptr;
      // NO_SEARCH keeps libgit2 from climbing by itself, which could open a repository above the
      // root.
      int rc = git::git_call(
          [&] { return git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); });
      git::Repository repo(raw);
      // GIT_ENOTFOUND means that this .git is no repository, so the search continues above it;
      // other errors end it.
      if (rc < 0 && rc != GIT_ENOTFOUND) return fail(git::git_failure(rc));
      // A bare repository has no files to commit; the search goes on above it.
      if (rc == 0 && git_repository_workdir(repo.get()) != nullptr) {
        return git::work_folder_inside(repo.get(), folder, *root_form);
      }
    }
    // Needed when the root is "/": its parent is itself and still passes the loop's test.
    if (folder.parent_path() == folder) break;
  }
  return std::optional<fs::path>();
}

std::optional<std::string> relative_to_git_root(const fs::path& path, const fs::path& repo_root) {
  auto name = last_name(path);
  if (!name) return std::nullopt;
  auto components = split_path(path.native());
  // The last name is set aside and only the folder is resolved, so a link is staged under its own
  // name instead of its target's.
  components.pop_back();
  std::string parent;
  for (const auto& c : components) {
    if (c.kind == PathComponent::Kind::Root) {
      parent = "/";
      continue;
    }
    if (!parent.empty() && parent.back() != '/') parent += '/';
    // ".." stays in the text because after a link it means the parent of the link's target, which
    // cutting the text would miss.
    parent += c.kind == PathComponent::Kind::Name ? c.name : c.kind == PathComponent::Kind::ParentDir ? ".." : ".";
  }
  auto real_parent = containment_path(parent);
  if (!real_parent) return std::nullopt;
  auto below = path_below(*real_parent / *name, repo_root);
  if (!below || below->empty()) return std::nullopt;
  return utf8::lossy(below->native());
}

Result<RepositoryGroups, GitOpError> group_by_repository(const AllowList& allow_list,
                                                         const std::string& ds_connection_id,
                                                         const std::filesystem::path& root,
                                                         const std::vector<std::string>& changed_paths) {
  RepositoryGroups groups;
  for (const std::string& changed : changed_paths) {
    auto resolved = allow_list.resolve_within_root(ds_connection_id, changed);
    if (!resolved) {
      log::warn(log::target::kDispatch, "git.stageAndCommit: skipping unresolvable path",
                {log::display("error", resolved.error().to_string()), log::display("path", changed)});
      continue;
    }
    auto repository = find_git_root_within(*resolved, root);
    // One repository that fails to open ends the whole call, and the groups collected so far are
    // dropped.
    if (!repository) return fail(std::move(repository).error());
    if (!*repository) {
      log::warn(log::target::kDispatch,
                "git.stageAndCommit: no git repository inside the datasource root for this path; skipping",
                {log::display("path", changed)});
      continue;
    }
    auto relative = relative_to_git_root(*resolved, **repository);
    if (!relative) {
      log::warn(log::target::kDispatch, "git.stageAndCommit: path is not a file inside its repository; skipping",
                {log::display("path", changed)});
      continue;
    }
    // Names keep the order of changed_paths within their group, and a path given twice is listed
    // twice.
    groups[**repository].push_back(std::move(*relative));
  }
  return groups;
}

}  // namespace riruza
