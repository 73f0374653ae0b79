#include "util/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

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

}  // namespace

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
