/*
 * Produces file system faults on demand and clears them up again. One class lowers the process's
 * file size limit for as long as it lives; the other runs a thread that, after a time limit, frees
 * whoever is stuck on a FIFO.
 */
#include "file_faults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace riruza::test {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  // Ignored before the limit drops, because the signal's default action ends the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &old_action_) != 0 || ::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) {
    throw std::runtime_error("cannot limit file sizes");
  }
  struct rlimit limit = old_limit_;
  // Only the soft limit changes, so the destructor may raise it again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

FifoWatchdog::FifoWatchdog(std::filesystem::path fifo, std::chrono::seconds bound) : fifo_(std::move(fifo)) {
  thread_ = std::thread([this, bound] {
    std::unique_lock lock(mutex_);
    auto stopping = [this] { return stopping_; };
    if (wake_.wait_for(lock, bound, stopping)) return;
    fired_ = true;
    // Opened first: a non-blocking open for writing fails while the FIFO has no reader.
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    do {
      int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } while (!wake_.wait_for(lock, std::chrono::milliseconds(50), stopping));
  });
}

FifoWatchdog::~FifoWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Needs no lock, as the thread has been joined.
  if (reader_ >= 0) ::close(reader_);
}

bool FifoWatchdog::fired() {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace riruza::test
