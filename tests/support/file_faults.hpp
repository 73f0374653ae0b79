#pragma once
// Faults of the file system for tests: a disk that fills up, and a FIFO that nobody opens.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace riruza::test {

// While it lives, no regular file that this process writes can grow past `bytes`: the write that
// would is refused with EFBIG (SIGXFSZ ignored), as a full disk refuses it with ENOSPC. It holds
// for every thread of the process, the pool's included.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_ {};
  struct sigaction old_action_ {};
};

// Once `bound` has passed, plays the FIFO's other end until it goes: it holds the FIFO open for
// reading and keeps opening and closing it for writing, so that an open(2) that waits for the
// other end (the fault under test) returns, a read after it ends, and the test fails instead of
// hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo, std::chrono::seconds bound = std::chrono::seconds(60));
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Whether the bound passed and the FIFO had to be opened.
  bool fired();

 private:
  std::filesystem::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool fired_ = false;
  int reader_ = -1;
  std::thread thread_;
};

// The names in a folder (not below it).
std::set<std::string> names_in(const std::filesystem::path& folder);

}  // namespace riruza::test
