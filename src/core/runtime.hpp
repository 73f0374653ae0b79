#pragma once
// The background runtime: an io_context run by worker threads for tasks, a thread pool for the
// agent's own short blocking work, a pool that grows for the hub's requests (which do their blocking
// work where they run), and block_on for the one task that must never wait for the others.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/lifo_pool.hpp"

namespace riruza {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` threads run io(); a runtime that serves hub requests also has a pool for them.
  enum class Requests : bool { None, Served };
  static constexpr std::size_t kMaxRequestThreads = 256;
  explicit Runtime(unsigned workers = 1, Requests requests = Requests::None);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // None unless the runtime serves requests.
  LifoPool* request_pool() { return requests_ ? &*requests_ : nullptr; }

  // Runs `task` to its end on the calling thread, on a context of its own: whatever the workers are
  // busy with, it is served. What it spawns on io() runs on the workers. `name` must outlive it.
  void block_on(asio::awaitable<void> task, std::string_view name);
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // A fixed max(4, cores) threads, for work that ends: grant-table updates, memory trims, and the
  // requests of a runtime that serves none from the hub. A job must never wait without end (for a
  // file or folder a hub names: that work goes to requests_), nor for another job of this pool.
  asio::thread_pool blocking_;
  // max(4, cores) threads that stay, and more while every busy one is in a file call (or another
  // wait marked LifoPool::MayBlock), up to kMaxRequestThreads: a request blocked for good (a hung
  // network mount) holds one thread, never the others' turn. Its jobs keep LifoPool's contract.
  std::optional<LifoPool> requests_;
  std::vector<std::thread> threads_;
};

// Completion handler for detached tasks: an escaping exception is logged, never swallowed.
struct LogTaskFailure {
  std::string_view task;
  void operator()(std::exception_ptr e) const;
};

// Best-effort thread name; Linux keeps at most 15 bytes.
void set_current_thread_name(std::string_view name);

}  // namespace riruza
