#include "util/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace riruza::heap {

namespace {

std::atomic<bool> trim_scheduled{false};

}  // namespace

void configure() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBytes)); }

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
