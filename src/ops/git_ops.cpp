#include "ops/git_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include <git2/sys/index.h>
#include <git2/sys/repository.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "access/containment.hpp"
#include "access/safe_path.hpp"
#include "util/fd.hpp"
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
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using Odb = std::unique_ptr<git_odb, Freer<git_odb, git_odb_free>>;
using FilterList = std::unique_ptr<git_filter_list, Freer<git_filter_list, git_filter_list_free>>;

// A buffer the library fills, given back when it goes.
struct Buffer {
  git_buf buf = GIT_BUF_INIT;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { git_buf_dispose(&buf); }
  std::string_view view() const { return {buf.ptr, buf.size}; }
};

// Runs one library call with the thread's error and errno cleared first, so that a failure is told by
// what this call reported (never by an earlier call's leftover message) or, when the library reported
// nothing, by the system error behind it. git_failure must come right after.
template <class Call>
int git_call(Call&& call) {
  git_error_clear();
  errno = 0;
  return call();
}

// The failure of the library call that just returned `code` on this thread.
GitOpError git_failure(int code) {
  const int errnum = errno;
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') {
    return {GitOpError::Git{code, e->klass, e->message}};
  }
  // Some of the library's write paths fail without a word (a full disk among them); the system still
  // knows why.
  if (errnum != 0) return {GitOpError::Io{IoError::os(errnum)}};
  return {GitOpError::Git{code, e != nullptr ? e->klass : GIT_ERROR_NONE, "unknown git error"}};
}

Failure<GitOpError> fail_errno(int errnum) { return fail(GitOpError{GitOpError::Io{IoError::os(errnum)}}); }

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
  int rc = git_call([&] { return git_index_remove_bypath(index, path.c_str()); });
  if (rc == 0 && !path.empty()) rc = git_call([&] { return git_index_remove_directory(index, path.c_str(), 0); });
  if (rc < 0) {
    log::warn(log::target::kGitOps, "git_ops::stage_files: could not remove untracked path from index (continuing)",
              {log::str("path", path), log::display("error", git_failure(rc).raw_detail())});
  }
}

// Names separated by single "/", none of them "." or "..": the only form git keeps in an index.
bool plain_names_only(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The folder that holds a path's last name, reached from the pinned work folder one name at a time
// and never through a link (ELOOP when one is on the way), and that last name.
struct HoldingFolder {
  UniqueFd owned;  // empty when the work folder itself holds the name
  int fd = -1;
  std::string name;
};

Result<HoldingFolder, int> open_holding_folder(int work_fd, std::string_view path) {
  HoldingFolder out;
  out.fd = work_fd;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string step(path.substr(start, slash - start));
    UniqueFd next(::openat(out.fd, step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    out.owned = std::move(next);
    out.fd = out.owned.get();
  }
  out.name = std::string(path.substr(start));
  return out;
}

// What one work-tree path is staged from: its own metadata (a link's, not its target's) and its bytes
// (a link's target text).
struct WorkFile {
  struct stat st {};
  std::string bytes;
};

// Why a path is left alone, or the failure that ends staging.
using Skipped = std::variant<std::string, GitOpError>;

// Reads what `path` stages from; a missing path gives none (its entry is removed).
Result<std::optional<WorkFile>, Skipped> read_work_file(int work_fd, const std::string& path) {
  auto missing_or_skipped = [&](int errnum) -> Result<std::optional<WorkFile>, Skipped> {
    if (errnum == ENOENT || errnum == ENOTDIR) return std::optional<WorkFile>();
    if (errnum == ELOOP) return fail(Skipped{std::string("a folder on its way is a symbolic link")});
    return fail(Skipped{files::error_text(errnum)});
  };
  auto folder = open_holding_folder(work_fd, path);
  if (!folder) return missing_or_skipped(folder.error());
  WorkFile file;
  if (::fstatat(folder->fd, folder->name.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0) return missing_or_skipped(errno);
  if (S_ISLNK(file.st.st_mode)) {
    file.bytes.resize(static_cast<std::size_t>(file.st.st_size) + 1);
    ssize_t n = ::readlinkat(folder->fd, folder->name.c_str(), file.bytes.data(), file.bytes.size());
    // One byte more than the link's size tells a link rewritten meanwhile.
    if (n < 0 || static_cast<std::size_t>(n) != file.bytes.size() - 1) {
      return fail(Skipped{GitOpError{GitOpError::Io{IoError::os(n < 0 ? errno : EAGAIN)}}});
    }
    file.bytes.resize(static_cast<std::size_t>(n));
    return std::optional<WorkFile>(std::move(file));
  }
  if (S_ISDIR(file.st.st_mode)) return std::optional<WorkFile>(std::move(file));
  if (!S_ISREG(file.st.st_mode)) return fail(Skipped{std::string("not a regular file, symbolic link or folder")});
  // Non-blocking: a FIFO put in the file's place meanwhile must not hold the commit.
  UniqueFd fd(::openat(folder->fd, folder->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    // A file the user keeps private is no reason to fail the whole commit.
    if (e == EACCES || e == EPERM) return fail(Skipped{files::error_text(e)});
    return fail(Skipped{GitOpError{GitOpError::Io{IoError::os(e)}}});
  }
  if (::fstat(fd.get(), &file.st) != 0) return fail(Skipped{GitOpError{GitOpError::Io{IoError::last_os_error()}}});
  if (!S_ISREG(file.st.st_mode)) return fail(Skipped{std::string("not a regular file, symbolic link or folder")});
  auto bytes = read_to_end(fd.get());
  if (!bytes) return fail(Skipped{GitOpError{GitOpError::Io{IoError::os(bytes.error())}}});
  file.bytes = std::move(bytes->bytes);
  return std::optional<WorkFile>(std::move(file));
}

// The mode libgit2 gives an entry when it stats the file itself: the executable bit only where the
// repository trusts file modes, and a link the repository cannot hold as a link keeps the mode the
// index has for it.
std::uint32_t staged_mode(git_index* index, const std::string& path, mode_t st_mode) {
  auto create_mode = [](std::uint32_t mode) -> std::uint32_t {
    if (S_ISLNK(mode)) return GIT_FILEMODE_LINK;
    return (mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  };
  const int caps = git_index_caps(index);
  const bool no_filemode = (caps & GIT_INDEX_CAPABILITY_NO_FILEMODE) != 0;
  std::uint32_t mode = no_filemode && S_ISREG(st_mode) ? create_mode(0666) : create_mode(st_mode);
  // The entry it would replace: the staged one, else the side of a conflict that counts.
  const git_index_entry* best = nullptr;
  for (int stage : {0, 2, 3, 1}) {
    if ((best = git_index_get_bypath(index, path.c_str(), stage)) != nullptr) break;
  }
  if ((caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS) != 0 && S_ISREG(mode) && best != nullptr && S_ISLNK(best->mode)) {
    return best->mode;
  }
  if (no_filemode && S_ISREG(mode)) return best != nullptr && S_ISREG(best->mode) ? best->mode : create_mode(0666);
  return mode;
}

// A file's bytes as the repository stores them (line endings and the like converted as its attributes
// ask); none when nothing converts them.
Result<std::optional<std::string>, GitOpError> to_odb_form(git_repository* repo, const std::string& path,
                                                           std::string_view bytes) {
  git_filter_list* raw = nullptr;
  if (int rc = git_call([&] { return git_filter_list_load(&raw, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                                          GIT_FILTER_DEFAULT); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  if (raw == nullptr) return std::optional<std::string>();
  FilterList filters(raw);
  Buffer out;
  if (int rc = git_call([&] { return git_filter_list_apply_to_buffer(&out.buf, filters.get(), bytes.data(), bytes.size()); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  return std::optional<std::string>(out.view());
}

struct Staging {
  git_repository* repo;
  git_index* index;
  int work_fd;                   // the work folder, pinned beneath the data source's root
  const fs::path& repo_root;
  const fs::path& root;
};

// Writes the blob and puts its entry in the index, with the file's own metadata as libgit2 would
// record it had it read the file itself.
Status<GitOpError> add_to_index(const Staging& s, const std::string& path, const WorkFile& file) {
  git_index_entry entry{};
  entry.path = path.c_str();
  entry.mode = staged_mode(s.index, path, file.st.st_mode);
  entry.ctime.seconds = static_cast<std::int32_t>(file.st.st_ctim.tv_sec);
  entry.ctime.nanoseconds = static_cast<std::uint32_t>(file.st.st_ctim.tv_nsec);
  entry.mtime.seconds = static_cast<std::int32_t>(file.st.st_mtim.tv_sec);
  entry.mtime.nanoseconds = static_cast<std::uint32_t>(file.st.st_mtim.tv_nsec);
  // libgit2 records st_rdev here when it stats a file; git itself does not compare the field.
  entry.dev = static_cast<std::uint32_t>(file.st.st_rdev);
  entry.ino = static_cast<std::uint32_t>(file.st.st_ino);
  entry.uid = file.st.st_uid;
  entry.gid = file.st.st_gid;
  entry.file_size = static_cast<std::uint32_t>(file.st.st_size);

  std::optional<std::string> converted;
  if (S_ISREG(file.st.st_mode)) {
    auto odb_form = to_odb_form(s.repo, path, file.bytes);
    if (!odb_form) return fail(std::move(odb_form).error());
    converted = std::move(*odb_form);
  }
  const std::string& blob = converted ? *converted : file.bytes;
  // It refuses a path git must not hold (".git/…", "a//b") before it writes anything.
  if (int rc = git_call([&] { return git_index_add_from_buffer(s.index, &entry, blob.data(), blob.size()); }); rc < 0) {
    return fail(git_failure(rc));
  }
  // The entry took the blob's size; the work tree's is what tells git later whether the file changed.
  const git_index_entry* added = git_index_get_bypath(s.index, path.c_str(), 0);
  if (added != nullptr && added->file_size != entry.file_size) {
    git_index_entry fixed = *added;
    fixed.path = path.c_str();
    fixed.file_size = entry.file_size;
    if (int rc = git_call([&] { return git_index_add(s.index, &fixed); }); rc < 0) return fail(git_failure(rc));
  }
  return Unit{};
}

// A path that is not plain names ("a/../b", "./a", "a//b", "/a", "a/"): git keeps no entry by such a
// name, so it cannot be staged; when nothing is there, the entry by that name is removed as for any
// deleted path. Looked at through the use step, never by the name alone.
Status<GitOpError> stage_unusual_path(const Staging& s, const std::string& path) {
  // Concatenated, not joined: an absolute `path` stays below the repository.
  auto st = RootedPath(s.root, s.repo_root.native() + "/" + path).lstat();
  if (st) return fail(GitOpError{GitOpError::Git{GIT_ERROR, GIT_ERROR_INDEX, "invalid path: '" + path + "'"}});
  const std::error_code& ec = st.error();
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    remove_from_index(s.index, path);
  } else {
    warn_not_staged(path, files::error_text(ec));
  }
  return Unit{};
}

Status<GitOpError> stage_path(const Staging& s, const std::string& path) {
  if (has_nul(path)) {
    warn_not_staged(path, "the path holds a NUL byte");
    return Unit{};
  }
  if (!plain_names_only(path)) return stage_unusual_path(s, path);
  auto file = read_work_file(s.work_fd, path);
  if (!file) {
    if (auto* failure = std::get_if<GitOpError>(&file.error())) return fail(std::move(*failure));
    warn_not_staged(path, std::get<std::string>(file.error()));
    return Unit{};
  }
  if (!*file) {
    remove_from_index(s.index, path);
    return Unit{};
  }
  if (S_ISDIR((*file)->st.st_mode)) {
    return fail(GitOpError{GitOpError::Git{GIT_EDIRECTORY, GIT_ERROR_ODB,
                                           "cannot create blob from '" + std::string(git_repository_workdir(s.repo)) +
                                               path + "': it is a directory"}});
  }
  return add_to_index(s, path, **file);
}

Status<GitOpError> stage_files(const Staging& s, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (auto staged = stage_path(s, path); !staged) return staged;
  }
  return Unit{};
}

// Git's lock on a work tree's index, taken before the index is read and held until HEAD has moved,
// as git holds it through a commit: no other git stages or commits in between, and one that tries
// meets the lock and fails, as this agent does when it meets theirs. The staging goes to a copy of the
// index that replaces the index when it is complete.
class IndexLock {
 public:
  static Result<IndexLock, GitOpError> take(git_repository* repo) {
    Buffer index_path;
    if (int rc = git_call([&] { return git_repository_item_path(&index_path.buf, repo, GIT_REPOSITORY_ITEM_INDEX); });
        rc < 0) {
      return fail(git_failure(rc));
    }
    IndexLock lock(std::string(index_path.view()));
    int fd = ::open(lock.lock_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        return fail(GitOpError{GitOpError::Git{GIT_ELOCKED, GIT_ERROR_INDEX,
                                               "the index is locked; this might be due to a concurrent or crashed process"}});
      }
      return fail_errno(errno);
    }
    ::close(fd);
    lock.held_ = true;
    return lock;
  }

  IndexLock(IndexLock&& other) noexcept : index_(std::move(other.index_)), held_(std::exchange(other.held_, false)) {}
  IndexLock& operator=(IndexLock&&) = delete;
  ~IndexLock() {
    if (!held_) return;
    ::unlink(staging_path().c_str());
    ::unlink((staging_path() + ".lock").c_str());
    ::unlink(lock_path().c_str());
  }

  // A copy of the index to stage into, bound to the repository; its writes go to the copy alone.
  Result<Index, GitOpError> open_copy(git_repository* repo) const {
    // Left by a crash: nobody else writes it while the lock is held.
    ::unlink((staging_path() + ".lock").c_str());
    if (auto copied = copy_index(); !copied) return fail(std::move(copied).error());
    git_index* raw = nullptr;
    if (int rc = git_call([&] { return git_index_open(&raw, staging_path().c_str()); }); rc < 0) return fail(git_failure(rc));
    Index index(raw);
    if (int rc = git_call([&] { return git_repository_set_index(repo, index.get()); }); rc < 0) return fail(git_failure(rc));
    if (int rc = git_call([&] { return git_index_set_caps(index.get(), GIT_INDEX_CAPABILITY_FROM_OWNER); }); rc < 0) {
      return fail(git_failure(rc));
    }
    return index;
  }

  // Writes the staged copy and puts it in the index's place; the lock stays held.
  Status<GitOpError> publish(git_index* index) const {
    if (int rc = git_call([&] { return git_index_write(index); }); rc < 0) return fail(git_failure(rc));
    if (::rename(staging_path().c_str(), index_.c_str()) != 0) return fail_errno(errno);
    return Unit{};
  }

 private:
  explicit IndexLock(std::string index_path) : index_(std::move(index_path)) {}
  std::string lock_path() const { return index_ + ".lock"; }
  std::string staging_path() const { return index_ + ".staging"; }

  Status<GitOpError> copy_index() const {
    UniqueFd from(::open(index_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
      // No index yet (a new repository): the copy starts empty too.
      if (errno != ENOENT) return fail_errno(errno);
      if (::unlink(staging_path().c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
      return Unit{};
    }
    auto copied = read_to_end(from.get());
    if (!copied) return fail_errno(copied.error());
    const std::string& bytes = copied->bytes;
    UniqueFd to(::open(staging_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to) return fail_errno(errno);
    if (int e = write_all(to.get(), bytes)) return fail_errno(e);
    return Unit{};
  }

  std::string index_;
  bool held_ = false;
};

// Requests of this process that commit to one repository take turns: each holds the index lock
// through its commit, and the next would otherwise only meet the lock and fail.
std::shared_ptr<std::mutex> turn_of(git_repository* repo) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> turns;
  // Worktrees of one repository share their branches, so they share a turn.
  std::string key = git_repository_commondir(repo);
  if (auto real = resolved_path(key)) key = real->native();
  std::lock_guard hold(guard);
  std::erase_if(turns, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = turns[key];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

// What HEAD stood on when the index was read: the reference a commit moves (HEAD's branch, or HEAD
// itself when detached), its value (none for an unborn branch) and that value peeled to a commit.
struct Tip {
  std::string ref_name;
  std::optional<git_oid> target;
  Object parent;
};

Result<Tip, GitOpError> read_tip(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_call([&] { return git_reference_lookup(&raw, repo, "HEAD"); }); rc < 0) return fail(git_failure(rc));
  Reference ref(raw);
  constexpr int kMaxSymbolicDepth = 10;
  for (int depth = 0; git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC; ++depth) {
    std::string name = git_reference_symbolic_target(ref.get());
    if (depth == kMaxSymbolicDepth) {
      return fail(GitOpError{GitOpError::Git{GIT_ENOTFOUND, GIT_ERROR_REFERENCE,
                                             "cannot resolve reference '" + name + "': too many symbolic links"}});
    }
    git_reference* next = nullptr;
    int rc = git_call([&] { return git_reference_lookup(&next, repo, name.c_str()); });
    if (rc == GIT_ENOTFOUND) return Tip{std::move(name), std::nullopt, {}};
    if (rc < 0) return fail(git_failure(rc));
    ref.reset(next);
  }
  Tip tip{git_reference_name(ref.get()), *git_reference_target(ref.get()), {}};
  git_object* peeled = nullptr;
  if (git_call([&] { return git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT); }) == 0) tip.parent.reset(peeled);
  return tip;
}

// Commits the staged index on the tip read before it, and moves the tip's reference only if it still
// holds that value: a commit made meanwhile is never reverted; this one fails instead.
Result<std::string, GitOpError> commit_staged(git_repository* repo, git_index* index, const Tip& tip,
                                              const std::string& message) {
  git_oid tree_id;
  if (int rc = git_call([&] { return git_index_write_tree(&tree_id, index); }); rc < 0) return fail(git_failure(rc));
  git_tree* raw_tree = nullptr;
  if (int rc = git_call([&] { return git_tree_lookup(&raw_tree, repo, &tree_id); }); rc < 0) return fail(git_failure(rc));
  Tree tree(raw_tree);

  static const std::string kEmail = RIRUZA_GIT_EMAIL;
  git_signature* raw_sig = nullptr;
  if (int rc = git_call([&] { return git_signature_now(&raw_sig, std::string(kGitCommitName).c_str(), kEmail.c_str()); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  Signature signature(raw_sig);

  // A branch whose value is no commit cannot be built on; libgit2 refuses to move it all the same.
  if (tip.target && !tip.parent) {
    return fail(GitOpError{GitOpError::Git{GIT_EMODIFIED, GIT_ERROR_OBJECT,
                                           "failed to create commit: current tip is not the first parent"}});
  }
  const git_commit* parents[1] = {reinterpret_cast<const git_commit*>(tip.parent.get())};
  const std::size_t parent_count = tip.parent ? 1 : 0;

  // Written through the object database, whose failures are reported; git_commit_create in libgit2
  // 1.5 answers success when writing the commit object fails, leaving a commit id that exists nowhere.
  Buffer content;
  if (int rc = git_call([&] { return git_commit_create_buffer(&content.buf, repo, signature.get(), signature.get(),
                                                               nullptr, message.c_str(), tree.get(), parent_count,
                                                               parents); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  git_odb* raw_odb = nullptr;
  if (int rc = git_call([&] { return git_repository_odb(&raw_odb, repo); }); rc < 0) return fail(git_failure(rc));
  Odb odb(raw_odb);
  git_oid commit_id;
  if (int rc = git_call([&] { return git_odb_write(&commit_id, odb.get(), content.buf.ptr, content.buf.size,
                                                   GIT_OBJECT_COMMIT); });
      rc < 0) {
    return fail(git_failure(rc));
  }

  git_commit* raw_commit = nullptr;
  if (int rc = git_call([&] { return git_commit_lookup(&raw_commit, repo, &commit_id); }); rc < 0) {
    return fail(git_failure(rc));
  }
  Commit commit(raw_commit);
  // The reflog line git_commit_create writes.
  const char* summary = git_commit_summary(commit.get());
  std::string reflog = std::string(parent_count == 0 ? "commit (initial): " : "commit: ") + (summary ? summary : "");

  git_reference* raw_moved = nullptr;
  int rc = git_call([&] {
    return tip.target ? git_reference_create_matching(&raw_moved, repo, tip.ref_name.c_str(), &commit_id, 1,
                                                      &*tip.target, reflog.c_str())
                      : git_reference_create(&raw_moved, repo, tip.ref_name.c_str(), &commit_id, 0, reflog.c_str());
  });
  Reference moved(raw_moved);
  if (rc < 0) return fail(git_failure(rc));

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
      int rc = git_call([&] { return git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); });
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
                                                 const std::string& message, const fs::path& root) {
  ensure_library();
  git_repository* raw_repo = nullptr;
  if (int rc = git_call([&] { return git_repository_open(&raw_repo, repo_root.c_str()); }); rc < 0) {
    return fail(git_failure(rc));
  }
  Repository repo(raw_repo);
  // Every file is read below this descriptor: a folder on the way that turns into a link meanwhile is
  // refused, never followed out of the root.
  auto work = RootedPath(root, repo_root).open_dir();
  if (!work) return fail(GitOpError{GitOpError::Io{IoError::from(work.error())}});

  auto turn = turn_of(repo.get());
  std::lock_guard taking_turns(*turn);
  auto lock = IndexLock::take(repo.get());
  if (!lock) return fail(std::move(lock).error());
  auto tip = read_tip(repo.get());
  if (!tip) return fail(std::move(tip).error());
  auto index = lock->open_copy(repo.get());
  if (!index) return fail(std::move(index).error());

  const Staging staging{repo.get(), index->get(), work->get(), repo_root, root};
  if (auto staged = stage_files(staging, paths); !staged) return fail(std::move(staged).error());
  // Without this the index file on disk keeps the old staging and `git status` disagrees with the commit.
  if (auto published = lock->publish(index->get()); !published) return fail(std::move(published).error());
  return commit_staged(repo.get(), index->get(), *tip, message);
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
                                                             const fs::path& root,
                                                             const std::function<void(const GitOpError&)>& on_failure) {
  std::optional<std::string> last_commit;
  std::optional<GitOpError> first_failure;
  for (const auto& [repo_root, paths] : groups) {
    auto commit = stage_and_commit(repo_root, paths, message, root);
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
    groups[**repository].push_back(std::move(*relative));
  }
  return groups;
}

}  // namespace riruza
