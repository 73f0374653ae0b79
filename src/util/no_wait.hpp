#pragma once
// Work done on a thread that must not wait for a disk or the network: while a NoWait scope is open
// on a thread, the file calls that can fail fast instead of waiting do so, and those that cannot
// refuse to start. Either way they throw WouldBlock, and the scope's owner hands the whole piece of
// work to a thread that may wait, which does it again from the start. Work done under NoWait must
// therefore change nothing before its last file call.
#include <cstddef>
#include <string_view>

namespace riruza {

// Deliberately not a std::exception: nothing between the file call and the scope's owner may take
// it for a failure of the work and answer with it.
struct WouldBlock {};

class NoWait {
 public:
  NoWait() noexcept { ++depth(); }
  ~NoWait() { --depth(); }
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;

  static bool active() noexcept { return depth() > 0; }
  // Throws WouldBlock under NoWait: for a call that has no way to fail instead of waiting.
  static void refuse_here() {
    if (active()) throw WouldBlock{};
  }

  // Files read whole, and texts written out, under NoWait are at most this large: more would hold up
  // a thread that must not wait for more than a fraction of a millisecond.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

 private:
  static int& depth() noexcept {
    thread_local int d = 0;
    return d;
  }
};

// Under NoWait: throws WouldBlock unless the open descriptor's file lives on a local file system,
// whose metadata calls on an open file never wait for a server.
void require_local_file_under_no_wait(int fd);

// Whether a file system of this type (as /proc/self/mountinfo names it) answers calls on an open
// file without waiting for a server or a daemon.
bool is_local_file_system(std::string_view type);

}  // namespace riruza
