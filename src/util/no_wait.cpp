#include "util/no_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace riruza {

bool is_local_file_system(std::string_view type) {
  // Network and user-space file systems (nfs, cifs, fuse.*, 9p, ...) stay out: any call may wait
  // for a server or a daemon. An overlay's layers are local ones here.
  static constexpr std::string_view kLocal[] = {"ext4", "ext3", "ext2", "xfs",   "btrfs", "f2fs",
                                                "tmpfs", "overlay", "zfs", "vfat", "exfat", "ntfs3"};
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

namespace {

// The mounts of local file systems, by mount id, from /proc/self/mountinfo: read again whenever the
// kernel reports that the mount table changed, so that a mount made or undone since counts at the
// next look. Neither the table nor a descriptor's mount id costs a call into a file system.
class LocalMounts {
 public:
  bool holds(int mount_id) {
    std::lock_guard lock(mutex_);
    if (!table_) {
      table_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!table_) return false;
      stale_ = true;
    }
    pollfd changed{table_.get(), POLLPRI, 0};
    if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) stale_ = true;
    if (stale_ && !reload()) return false;
    return std::binary_search(ids_.begin(), ids_.end(), mount_id);
  }

 private:
  bool reload() {
    std::string text;
    char chunk[16384];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(table_.get(), chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    ids_.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::size_t dash = line.find(" - ");
      if (dash == std::string_view::npos) continue;
      std::string_view type = line.substr(dash + 3);
      type = type.substr(0, type.find(' '));
      int id = 0;
      if (std::from_chars(line.data(), line.data() + line.size(), id).ec != std::errc()) continue;
      if (is_local_file_system(type)) ids_.push_back(id);
    }
    std::sort(ids_.begin(), ids_.end());
    stale_ = false;
    return true;
  }

  std::mutex mutex_;
  UniqueFd table_;
  bool stale_ = true;
  std::vector<int> ids_;  // sorted
};

// The id of the mount that holds the descriptor's file; -1 when unknown. name_to_handle_at(2) gives
// it in one call (with room for no handle, it fails but names the mount); where a sandbox refuses
// that call, /proc/self/fdinfo tells it too.
int mount_id_of(int fd) {
  file_handle none{};
  int id = -1;
  if (::name_to_handle_at(fd, "", &none, &id, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) return id;
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return -1;
  char text[512];
  ssize_t n;
  do n = ::read(info.get(), text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  const std::string_view fields(text, static_cast<std::size_t>(n));
  constexpr std::string_view kKey = "mnt_id:";
  std::size_t at = fields.find(kKey);
  if (at == std::string_view::npos) return -1;
  at += kKey.size();
  while (at < fields.size() && (fields[at] == ' ' || fields[at] == '\t')) ++at;
  if (std::from_chars(fields.data() + at, fields.data() + fields.size(), id).ec != std::errc()) return -1;
  return id;
}

}  // namespace

void require_local_file_under_no_wait(int fd) {
  if (!NoWait::active()) return;
  // Not fstatfs(2) or fstat(2): on a network or user-space file system those ask the server.
  static LocalMounts* mounts = new LocalMounts;  // lives to the end of the process
  const int id = mount_id_of(fd);
  if (id < 0 || !mounts->holds(id)) throw WouldBlock{};
}

}  // namespace riruza
