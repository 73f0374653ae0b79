#include "util/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace riruza::heap {

namespace {

std::atomic<bool> trim_scheduled{false};
// Large blocks are mapped on their own: a mapping freed whole leaves no huge page behind for the
// kernel's collapsing thread to fill back in.
std::atomic<bool> large_blocks_mapped{false};

}  // namespace

void configure() {
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBytes)) == 1) large_blocks_mapped = true;
  // Pinning the threshold also pins the trim threshold at its 128 KiB default (glibc would raise
  // it with the other): every reply of a few hundred KiB then handed its pages back when freed and
  // faulted them in afresh for the next one. Free memory at the top of a heap is kept up to twice a
  // large block; what lies beyond goes back with the trim after large replies.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeBytes));
}

void prefer_huge_pages(void* data, std::size_t bytes) {
  if (bytes < kLargeBytes || !large_blocks_mapped) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the whole pages inside the buffer: the pages at its ends may hold other blocks.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  // A refusal (no transparent huge pages) leaves ordinary pages, which serve as well.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void release_after_reply(boost::asio::thread_pool& pool, std::size_t bytes) {
  if (bytes < kLargeBytes || trim_scheduled.exchange(true)) return;
  // Clears the flag when the wait ends, or when a stopping pool drops it unrun.
  struct Scheduled {
    ~Scheduled() { trim_scheduled = false; }
  };
  try {
    auto scheduled = std::make_shared<Scheduled>();
    auto timer = std::make_shared<boost::asio::steady_timer>(pool, std::chrono::seconds(1));
    timer->async_wait([timer, scheduled](const boost::system::error_code& ec) mutable {
      scheduled.reset();  // a reply that ends during the trim schedules the next one
      if (!ec) ::malloc_trim(0);
    });
  } catch (const std::exception&) {
    trim_scheduled = false;
  }
}

}  // namespace riruza::heap
