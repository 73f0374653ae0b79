#pragma once
// The use step: acting on a path inside a data source so that only what lies inside the root at the
// moment of use is read, written, created, listed, removed or renamed.
//
// Checking a path (AllowList::resolve_within_root / resolve_for_change) and then handing the joined
// path to open(2) leaves a window in which a folder on the path can be swapped for a link to
// somewhere else. Every operation here therefore re-runs the containment rule on the joined path
// and then reaches the canonical result through file descriptors pinned beneath the root:
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) (or, on kernels without it, a walk of openat calls
// with O_NOFOLLOW) on a path that, being canonical, has no link and no "..". A link that appears on
// the way fails the step instead of being followed; the step is retried a few times and then fails
// with SafePathErrc::escapes_root. Where nothing changes in between, the outcome is the one of the
// plain path operation: links inside the root (absolute ones too) are followed, errors are the
// system's own.
//
// How callers use it:
//   auto joined = allow_list.resolve_for_change(id, requested);        // refusal: FsOpError::AllowList
//   RootedPath target(entry.root_path, *joined);
//   if (auto ec = target.parent()->create_dirs()) ...                 // only when the path has a parent
//   auto written = target.write_all(bytes);
// and map a failure `ec`:
//   ec == SafePathErrc::escapes_root -> AllowListError::PathEscapesRoot{requested, root as displayed}
//   anything else                    -> FsOpError::from(ec): a system error number (std::system_category)
//                                       or SafePathErrc::nul_in_path / files::FileErrc::not_regular_file,
//                                       an invalid-input error whose text is its message().
// Operations act on the last component as the plain call does: stat, open_read, open_write,
// write_all, open_dir and create_dirs follow a final link (inside the root); lstat, remove_file,
// remove_dir_all and rename act on the link itself.
//
// Every descriptor is opened O_CLOEXEC. Nothing is cached: each call resolves afresh.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace riruza {

enum class SafePathErrc {
  // The path no longer resolves inside the data source's root (or the folder that holds its last
  // component lies outside it).
  escapes_root = 1,
  // A NUL byte in the path: no system call can take it.
  nul_in_path,
};

const std::error_category& safe_path_category();
std::error_code make_error_code(SafePathErrc e);

}  // namespace riruza

template <>
struct std::is_error_code_enum<riruza::SafePathErrc> : std::true_type {};

namespace riruza {

using FileStat = struct stat;

struct WriteMode {
  bool create = true;    // O_CREAT
  bool truncate = true;  // O_TRUNC
  bool exclusive = false;  // O_EXCL: fail when something is there already
  mode_t mode = 0666;    // for a new file, before the umask
};

// A path inside a data source, bound to the grant's root. Cheap to copy; resolves at each call.
class RootedPath {
 public:
  // `root`: the grant's root path as written (DatasourceEntry::root_path); `path`: the joined path
  // that resolve_within_root or resolve_for_change returned (or a path built from it).
  RootedPath(std::filesystem::path root, std::filesystem::path path);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }

  // The component-model parent of the path (see parent_of); none for "" and "/".
  std::optional<RootedPath> parent() const;
  // The path with one more name appended (for walking a folder's entries).
  RootedPath child(std::string_view name) const;

  // Metadata following a final link / of the last component itself.
  Result<FileStat, std::error_code> stat() const;
  Result<FileStat, std::error_code> lstat() const;

  // open_read and open_write never wait on a FIFO (the open is non-blocking, the descriptor blocking
  // again afterwards) and give only a regular file: a folder is EISDIR, anything else
  // files::FileErrc::not_regular_file, judged on the descriptor opened.
  Result<UniqueFd, std::error_code> open_read() const;
  // The whole file, read through one descriptor.
  Result<std::string, std::error_code> read_all() const;

  // In place: the file is created or truncated before anything is written.
  Result<UniqueFd, std::error_code> open_write(const WriteMode& mode) const;
  // Gives the file the bytes as files::replace_at does: through a temporary file, when a failure
  // leaves the old file whole and no new file behind, where the result is the same file to its
  // users; otherwise in place. A link inside the root is written through, the file it names written
  // and the link kept. Something there that is not a regular file is refused, never replaced. The
  // number of bytes written.
  Result<std::uint64_t, std::error_code> write_all(std::string_view bytes) const;

  // The folder with all its missing parents, like create_dir_all: an existing folder is success, an
  // existing file at the path is EEXIST. The empty path is success.
  Status<std::error_code> create_dirs() const;

  // A descriptor on the folder (O_RDONLY | O_DIRECTORY), for fdopendir and *at calls.
  Result<UniqueFd, std::error_code> open_dir() const;

  Status<std::error_code> remove_file() const;
  // A link is removed as a link; a folder with everything in it, never following links inside it,
  // every entry reached through the descriptor of its own folder. Stops at the first failure.
  Status<std::error_code> remove_dir_all() const;

  // rename(2) of this path to `to`, both within the same data source.
  Status<std::error_code> rename_to(const RootedPath& to) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

// The one-step way in for a read: `requested` (the request's path text) opened as an O_PATH
// descriptor beneath the grant's `root` by a single openat2(RESOLVE_BENEATH), links inside the root
// followed. Where it succeeds, it holds what resolve_within_root and then the use step would reach;
// where it fails, for whatever reason, nothing is decided: the caller takes the full rule, which
// gives every refusal and error. Absolute texts, and kernels without openat2, always take it.
std::optional<UniqueFd> open_beneath_root(const std::filesystem::path& root, std::string_view requested);

// A descriptor for reading the file that `pinned` (an O_PATH descriptor) names, the same inode.
Result<UniqueFd, std::error_code> reopen_for_reading(const UniqueFd& pinned);

namespace safe_path_testing {
// Forces the openat walk used on kernels without openat2, so that tests cover both.
void use_component_walk(bool on);
}  // namespace safe_path_testing

}  // namespace riruza
