#include "ops/git_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "access/containment.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

namespace fs = std::filesystem;

// libgit2 keeps process-wide state; it is set up on first use, whichever thread gets there first, and
// torn down when the process exits.
void ensure_library() {
  static const struct Library {
    Library() { git_libgit2_init(); }
    ~Library() { git_libgit2_shutdown(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
  } library;
}

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, Freer<git_index, git_index_free>>;
using Tree = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using Signature = std::unique_ptr<git_signature, Freer<git_signature, git_signature_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;

// The library's error for the call that just returned `code` on this thread.
GitOpError git_failure(int code) {
  const git_error* e = git_error_last();
  GitOpError::Git git{code, e != nullptr ? e->klass : GIT_ERROR_NONE,
                      e != nullptr && e->message != nullptr ? e->message : "unknown git error"};
  return {std::move(git)};
}

std::string_view class_name(int klass) {
  static constexpr std::array<std::string_view, 36> kNames = {
      "GIT_ERROR_NONE",     "GIT_ERROR_NOMEMORY",   "GIT_ERROR_OS",         "GIT_ERROR_INVALID",
      "GIT_ERROR_REFERENCE", "GIT_ERROR_ZLIB",      "GIT_ERROR_REPOSITORY", "GIT_ERROR_CONFIG",
      "GIT_ERROR_REGEX",    "GIT_ERROR_ODB",        "GIT_ERROR_INDEX",      "GIT_ERROR_OBJECT",
      "GIT_ERROR_NET",      "GIT_ERROR_TAG",        "GIT_ERROR_TREE",       "GIT_ERROR_INDEXER",
      "GIT_ERROR_SSL",      "GIT_ERROR_SUBMODULE",  "GIT_ERROR_THREAD",     "GIT_ERROR_STASH",
      "GIT_ERROR_CHECKOUT", "GIT_ERROR_FETCHHEAD",  "GIT_ERROR_MERGE",      "GIT_ERROR_SSH",
      "GIT_ERROR_FILTER",   "GIT_ERROR_REVERT",     "GIT_ERROR_CALLBACK",   "GIT_ERROR_CHERRYPICK",
      "GIT_ERROR_DESCRIBE", "GIT_ERROR_REBASE",     "GIT_ERROR_FILESYSTEM", "GIT_ERROR_PATCH",
      "GIT_ERROR_WORKTREE", "GIT_ERROR_SHA",        "GIT_ERROR_HTTP",       "GIT_ERROR_INTERNAL",
  };
  if (klass < 0 || static_cast<std::size_t>(klass) >= kNames.size()) return "GIT_ERROR_UNKNOWN";
  return kNames[static_cast<std::size_t>(klass)];
}

std::string_view code_name(int code) {
  switch (code) {
    case GIT_OK: return "GIT_OK";
    case GIT_ERROR: return "GIT_ERROR";
    case GIT_ENOTFOUND: return "GIT_ENOTFOUND";
    case GIT_EEXISTS: return "GIT_EEXISTS";
    case GIT_EAMBIGUOUS: return "GIT_EAMBIGUOUS";
    case GIT_EBUFS: return "GIT_EBUFS";
    case GIT_EUSER: return "GIT_EUSER";
    case GIT_EBAREREPO: return "GIT_EBAREREPO";
    case GIT_EUNBORNBRANCH: return "GIT_EUNBORNBRANCH";
    case GIT_EUNMERGED: return "GIT_EUNMERGED";
    case GIT_ENONFASTFORWARD: return "GIT_ENONFASTFORWARD";
    case GIT_EINVALIDSPEC: return "GIT_EINVALIDSPEC";
    case GIT_ECONFLICT: return "GIT_ECONFLICT";
    case GIT_ELOCKED: return "GIT_ELOCKED";
    case GIT_EMODIFIED: return "GIT_EMODIFIED";
    case GIT_EAUTH: return "GIT_EAUTH";
    case GIT_ECERTIFICATE: return "GIT_ECERTIFICATE";
    case GIT_EAPPLIED: return "GIT_EAPPLIED";
    case GIT_EPEEL: return "GIT_EPEEL";
    case GIT_EEOF: return "GIT_EEOF";
    case GIT_EINVALID: return "GIT_EINVALID";
    case GIT_EUNCOMMITTED: return "GIT_EUNCOMMITTED";
    case GIT_EDIRECTORY: return "GIT_EDIRECTORY";
    case GIT_EMERGECONFLICT: return "GIT_EMERGECONFLICT";
    case GIT_PASSTHROUGH: return "GIT_PASSTHROUGH";
    case GIT_ITEROVER: return "GIT_ITEROVER";
    case GIT_RETRY: return "GIT_RETRY";
    case GIT_EMISMATCH: return "GIT_EMISMATCH";
    case GIT_EINDEXDIRTY: return "GIT_EINDEXDIRTY";
    case GIT_EAPPLYFAIL: return "GIT_EAPPLYFAIL";
    case GIT_EOWNER: return "GIT_EOWNER";
    default: return "GIT_EUNKNOWN";
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The path with every link and ".." resolved by the system; it must exist.
std::optional<fs::path> resolved_path(const fs::path& path, std::error_code* error = nullptr) {
  if (has_nul(path.native())) {
    if (error != nullptr) *error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (error != nullptr) *error = {errno, std::system_category()};
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_without_following(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The nearest existing folder at or above `path`, canonical.
std::optional<fs::path> start_folder(fs::path path) {
  while (true) {
    if (auto folder = resolved_path(path); folder && is_folder(*folder)) return folder;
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

void warn_not_staged(const std::string& path, std::string_view why) {
  log::warn(log::target::kGitOps, "git_ops::stage_files: could not read path; leaving its index entry as it is (continuing)",
            {log::str("path", path), log::display("error", why)});
}

// Removes the entry of a path that no longer exists, and those below it when it was a folder.
void remove_from_index(git_index* index, const std::string& path) {
  int rc = git_index_remove_bypath(index, path.c_str());
  if (rc == 0 && !path.empty()) rc = git_index_remove_directory(index, path.c_str(), 0);
  if (rc < 0) {
    log::warn(log::target::kGitOps, "git_ops::stage_files: could not remove untracked path from index (continuing)",
              {log::str("path", path), log::display("error", git_failure(rc).raw_detail())});
  }
}

bool plain_names_only(std::string_view path) {
  for (const auto& c : split_path(path)) {
    if (c.kind != PathComponent::Kind::Name) return false;
  }
  return true;
}

// Why an existing path must not be handed to libgit2, which would follow a link in its folders and
// read the target's content, block forever reading a FIFO, or fail the whole commit on an unreadable
// file that the user simply keeps private.
std::optional<std::string> reason_not_to_stage(const fs::path& real_root, const std::string& path,
                                               const std::string& full, const struct stat& st) {
  if (auto slash = path.rfind('/'); slash != std::string::npos && plain_names_only(path)) {
    fs::path folder = real_root / path.substr(0, slash);
    auto real = resolved_path(folder);
    if (!real || !path_starts_with(*real, folder) || !path_starts_with(folder, *real)) {
      return "a folder on its way is a symbolic link";
    }
  }
  if (S_ISREG(st.st_mode)) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      int e = errno;
      if (e == EACCES || e == EPERM) return files::error_text(e);
    } else {
      ::close(fd);
    }
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return "not a regular file, symbolic link or folder";
}

Status<GitOpError> stage_files(const fs::path& repo_root, git_index* index, const std::vector<std::string>& paths) {
  std::error_code error;
  auto real_root = resolved_path(repo_root, &error);
  if (!real_root) return fail(GitOpError{GitOpError::Io{IoError::from(error)}});
  for (const auto& path : paths) {
    if (has_nul(path)) {
      warn_not_staged(path, "the path holds a NUL byte");
      continue;
    }
    // Concatenated, not joined: an absolute `path` stays below the repository (and libgit2 refuses it).
    std::string full = repo_root.native() + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) {
        remove_from_index(index, path);
      } else {
        warn_not_staged(path, files::error_text(e));
      }
      continue;
    }
    if (auto why = reason_not_to_stage(*real_root, path, full, st)) {
      warn_not_staged(path, *why);
      continue;
    }
    if (int rc = git_index_add_bypath(index, path.c_str()); rc < 0) return fail(git_failure(rc));
  }
  return Unit{};
}

Result<std::string, GitOpError> commit_staged(git_repository* repo, const std::string& message) {
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo); rc < 0) return fail(git_failure(rc));
  Index index(raw_index);
  git_oid tree_id;
  if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) return fail(git_failure(rc));
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return fail(git_failure(rc));
  Tree tree(raw_tree);

  static const std::string kEmail = RIRUZA_GIT_EMAIL;
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_now(&raw_sig, std::string(kGitCommitName).c_str(), kEmail.c_str()); rc < 0) {
    return fail(git_failure(rc));
  }
  Signature signature(raw_sig);

  // An unborn branch has no commit to build on. Any other HEAD that does not peel also gives none, and
  // libgit2 then refuses to move an existing branch to a commit that does not descend from its tip.
  Object parent;
  git_reference* raw_head = nullptr;
  if (git_repository_head(&raw_head, repo) == 0) {
    Reference head(raw_head);
    git_object* raw_parent = nullptr;
    if (git_reference_peel(&raw_parent, head.get(), GIT_OBJECT_COMMIT) == 0) parent.reset(raw_parent);
  }
  const git_commit* parents[1] = {reinterpret_cast<const git_commit*>(parent.get())};

  git_oid commit_id;
  if (int rc = git_commit_create(&commit_id, repo, "HEAD", signature.get(), signature.get(), nullptr,
                                 message.c_str(), tree.get(), parent ? 1 : 0, parents);
      rc < 0) {
    return fail(git_failure(rc));
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit_id);
  return std::string(hex);
}

}  // namespace

std::string GitOpError::to_string() const {
  if (const auto* git = std::get_if<Git>(&value)) return git->message;
  return plain_io_error(std::get<Io>(value).error);
}

std::string GitOpError::raw_detail() const {
  if (const auto* git = std::get_if<Git>(&value)) {
    std::string out = git->message;
    out += "; class=";
    out += class_name(git->klass);
    out += " (" + std::to_string(git->klass) + "); code=";
    out += code_name(git->code);
    out += " (" + std::to_string(git->code) + ")";
    return out;
  }
  return std::get<Io>(value).error.standard_text();
}

Result<std::optional<fs::path>, GitOpError> find_git_root_within(const fs::path& path, const fs::path& root) {
  ensure_library();
  std::error_code error;
  auto root_form = resolved_path(root, &error);
  if (!root_form) return fail(GitOpError{GitOpError::Io{IoError::from(error)}});
  auto start = start_folder(path);
  if (!start) return std::optional<fs::path>();
  for (fs::path folder = *start; path_starts_with(folder, *root_form); folder = folder.parent_path()) {
    if (exists_without_following(folder / ".git")) {
      git_repository* raw = nullptr;
      int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      Repository repo(raw);
      if (rc < 0 && rc != GIT_ENOTFOUND) return fail(git_failure(rc));
      // A bare repository has no files to commit; the search goes on above it.
      if (rc == 0 && git_repository_workdir(repo.get()) != nullptr) {
        return work_folder_inside(repo.get(), folder, *root_form);
      }
    }
    if (folder.parent_path() == folder) break;
  }
  return std::optional<fs::path>();
}

Result<std::string, GitOpError> stage_and_commit(const fs::path& repo_root, const std::vector<std::string>& paths,
                                                 const std::string& message) {
  ensure_library();
  git_repository* raw_repo = nullptr;
  if (int rc = git_repository_open(&raw_repo, repo_root.c_str()); rc < 0) return fail(git_failure(rc));
  Repository repo(raw_repo);
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo.get()); rc < 0) return fail(git_failure(rc));
  Index index(raw_index);

  if (auto staged = stage_files(repo_root, index.get(), paths); !staged) return fail(std::move(staged).error());
  // Without this the index file on disk keeps the old staging and `git status` disagrees with the commit.
  if (int rc = git_index_write(index.get()); rc < 0) return fail(git_failure(rc));
  return commit_staged(repo.get(), message);
}

std::optional<std::string> relative_to_git_root(const fs::path& path, const fs::path& repo_root) {
  auto name = last_name(path);
  if (!name) return std::nullopt;
  auto components = split_path(path.native());
  components.pop_back();
  std::string parent;
  for (const auto& c : components) {
    if (c.kind == PathComponent::Kind::Root) {
      parent = "/";
      continue;
    }
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += c.kind == PathComponent::Kind::Name ? c.name : c.kind == PathComponent::Kind::ParentDir ? ".." : ".";
  }
  auto real_parent = containment_path(parent);
  if (!real_parent) return std::nullopt;
  auto below = path_below(*real_parent / *name, repo_root);
  if (!below || below->empty()) return std::nullopt;
  return utf8::lossy(below->native());
}

Result<std::optional<std::string>, GitOpError> commit_groups(const RepositoryGroups& groups, const std::string& message,
                                                             const std::function<void(const GitOpError&)>& on_failure) {
  std::optional<std::string> last_commit;
  std::optional<GitOpError> first_failure;
  for (const auto& [repo_root, paths] : groups) {
    auto commit = stage_and_commit(repo_root, paths, message);
    if (commit) {
      last_commit = std::move(commit).value();
      continue;
    }
    if (on_failure) on_failure(commit.error());
    if (!first_failure) first_failure = std::move(commit).error();
  }
  if (first_failure) return fail(std::move(*first_failure));
  return last_commit;
}

}  // namespace riruza
