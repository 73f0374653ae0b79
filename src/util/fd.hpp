#pragma once
// File descriptors: the one owning handle, and the loops that read a descriptor to its end and
// write a buffer whole.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza {

// An owned file descriptor; -1 when it holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the held descriptor (its close(2) result ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and gives close(2)'s result: some file systems report a failed write only there.
  int close();

 private:
  int fd_ = -1;
};

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

struct ReadToEnd {
  std::string bytes;        // at most the limit's worth
  bool over_limit = false;  // the descriptor had more than the limit to give; reading stopped there
};

// Reads `fd` until end of file, through short reads and EINTR, keeping at most `max_bytes`: one
// byte past them ends the read with `over_limit` set (what that means is the caller's to say).
// `expected` (a regular file's size, or 0) sizes the buffer so that a file read whole needs one
// allocation. A failed read(2) gives its errno. Under NoWait it reads only what the page cache holds,
// of a file of known size up to NoWait::kMaxBytes, and throws WouldBlock otherwise.
Result<ReadToEnd, int> read_to_end(int fd, std::size_t max_bytes = kNoReadLimit, std::size_t expected = 0);

// Writes all of `bytes`, through short writes and EINTR. Gives 0, or the errno of the write that
// failed; `written`, when given, receives how many bytes went out in all.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// openat2(2), which the C library does not wrap: a descriptor, or -1 with errno set (ENOSYS where
// the kernel or a sandbox refuses the call). Under NoWait the walk must be in the kernel's cache, and
// WouldBlock is thrown where it is not.
int raw_openat2(int dirfd, const char* path, int flags, unsigned mode, std::uint64_t resolve);

}  // namespace riruza
