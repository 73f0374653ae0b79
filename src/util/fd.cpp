#include "util/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/no_wait.hpp"

namespace riruza {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() { return ::close(release()); }

namespace {

// A read(2) that, under NoWait, takes only what the page cache holds.
ssize_t read_some(int fd, char* into, std::size_t size) {
  if (!NoWait::active()) return ::read(fd, into, size);
  iovec span{into, size};
  const ssize_t n = ::preadv2(fd, &span, 1, -1, RWF_NOWAIT);
  // EOPNOTSUPP: a file system that cannot tell; it may wait.
  if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) throw WouldBlock{};
  return n;
}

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
  // Those whose calls on an open file never wait for a server, a daemon or a host.
  static bool local_type(std::string_view type) {
    for (std::string_view local : {"ext4", "ext3", "ext2", "xfs", "btrfs", "f2fs", "tmpfs"}) {
      if (type == local) return true;
    }
    return false;
  }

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
      if (local_type(type)) ids_.push_back(id);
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

Result<ReadToEnd, int> read_to_end(int fd, std::size_t max_bytes, std::size_t expected) {
  constexpr std::size_t kFirstChunk = 65536;
  if (NoWait::active() && (expected == 0 || expected > NoWait::kMaxBytes)) throw WouldBlock{};
  // One byte more than the limit tells a descriptor that ends there from one that goes on.
  const std::size_t ceiling = max_bytes == kNoReadLimit ? kNoReadLimit : max_bytes + 1;
  // One byte more than expected, so that the end of a file of that size is seen without growing.
  const std::size_t first = expected > 0 ? expected + 1 : kFirstChunk;
  ReadToEnd out;
  std::string& bytes = out.bytes;
  bytes.resize(std::min(first, ceiling));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() == ceiling) {
        out.over_limit = true;
        break;
      }
      bytes.resize(bytes.size() > ceiling / 2 ? ceiling : std::min(ceiling, std::max(bytes.size() * 2, kFirstChunk)));
    }
    ssize_t n = read_some(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(std::min(filled, max_bytes));
  return out;
}

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error;
}

int raw_openat2(int dirfd, const char* path, int flags, unsigned mode, std::uint64_t resolve) {
  if (NoWait::active()) {
    // Only a walk the kernel has cached, and no wait for a lease on the file opened.
    if ((flags & O_CREAT) != 0) throw WouldBlock{};
    resolve |= RESOLVE_CACHED;
    if ((flags & O_PATH) == 0) flags |= O_NONBLOCK;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  if (fd < 0 && errno == EAGAIN && NoWait::active()) throw WouldBlock{};
  return fd;
}

}  // namespace riruza
