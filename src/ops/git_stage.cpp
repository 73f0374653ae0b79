#include "ops/git_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "access/safe_path.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace riruza::git {

namespace {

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
  if (path.find('\0') != std::string::npos) {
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

}  // namespace

Status<GitOpError> stage_files(const Staging& s, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (auto staged = stage_path(s, path); !staged) return staged;
  }
  return Unit{};
}

}  // namespace riruza::git
