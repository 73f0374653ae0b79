#include "ops/walk_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace riruza {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::optional<struct stat> stat_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

std::optional<OpenedFile> regular(UniqueFd fd) {
  if (!fd) return std::nullopt;
  auto st = stat_of(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return OpenedFile{std::move(fd), *st};
}

}  // namespace

SourceWalk::SourceWalk(std::filesystem::path root, std::filesystem::path start,
                       const std::filesystem::path& rules_root, bool follow_symlinks,
                       std::shared_ptr<fs_filter::WalkStats> stats, std::optional<std::size_t> max_depth)
    : root_(std::move(root)), follow_(follow_symlinks) {
  fs_filter::WalkStart from{start, -1};
  if (!follow_) {
    auto dir = RootedPath(root_, start).open_dir();
    if (dir) {
      start_fd_ = std::move(*dir);
      from.fd = start_fd_.get();
    } else if (dir.error() != std::error_code(ENOTDIR, std::system_category())) {
      // Missing, unreadable, or no longer inside the root: nothing to walk. A file is walked as itself.
      return;
    }
  }
  walker_.emplace(fs_filter::build_walker_instrumented(from, rules_root, follow_, std::move(stats), max_depth));
}

std::optional<EntryMetadata> SourceWalk::metadata(const fs_filter::WalkEntry& entry) const {
  struct stat st;
  if (entry.dir_fd >= 0) {
    if (::fstatat(entry.dir_fd, entry.file_name.c_str(), &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return entry_metadata_from(st);
  }
  if (follow_) {
    if (::stat(entry.path.c_str(), &st) != 0) return std::nullopt;
    return entry_metadata_from(st);
  }
  auto pinned = RootedPath(root_, entry.path).lstat();
  if (!pinned) return std::nullopt;
  return entry_metadata_from(*pinned);
}

std::optional<OpenedFile> SourceWalk::open_file(const fs_filter::WalkEntry& entry) const {
  if (entry.dir_fd >= 0 && (follow_ || !entry.is_symlink)) {
    const int flags = follow_ ? kReadFlags : kReadFlags | O_NOFOLLOW;
    return regular(UniqueFd(::openat(entry.dir_fd, entry.file_name.c_str(), flags)));
  }
  if (follow_) return regular(UniqueFd(::open(entry.path.c_str(), kReadFlags)));
  // Through the use step, which follows a link only to a target inside the root. It opens without
  // O_NONBLOCK, so look first: only a regular file may be opened.
  const RootedPath target(root_, entry.path);
  auto st = target.stat();
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto fd = target.open_read();
  return fd ? regular(std::move(*fd)) : std::nullopt;
}

}  // namespace riruza
