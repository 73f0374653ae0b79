#pragma once
// The background runtime: an io_context run by a pool of worker threads for tasks, and a separate
// thread pool for blocking work (file system walks, reads, writes).
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace riruza {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs the io_context on the calling thread too, until stop().
  void run_here();
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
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
