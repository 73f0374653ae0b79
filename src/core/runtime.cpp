/*
 * Starts and ends the threads behind the agent's background work. Workers run the shared
 * io_context until stop(), while block_on drives a single task on the calling thread.
 */
#include "core/runtime.hpp"

#include <pthread.h>

#include <string>

#include "util/log.hpp"

namespace riruza {

Runtime::Runtime(unsigned workers, Requests requests)
    : io_(static_cast<int>(std::max(1u, workers))),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::max(4u, std::thread::hardware_concurrency())) {
  // hardware_concurrency() may return 0 when the count is unknown; the pool then starts with 4
  // threads.
  if (requests == Requests::Served) {
    requests_.emplace(std::max(4u, std::thread::hardware_concurrency()), "riruza-request", kMaxRequestThreads);
  }
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    threads_.emplace_back([this] {
      set_current_thread_name("riruza-worker");
      io_.run();
    });
  }
}

// Workers are joined before the pools are stopped, so no task still running on them meets a pool
// that has ended.
Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) t.join();
  if (requests_) {
    requests_->stop();
    requests_->join();
  }
  blocking_.stop();
  blocking_.join();
}

// Returns once the task ends; an exception from it is logged, not passed to the caller.
void Runtime::block_on(asio::awaitable<void> task, std::string_view name) {
  asio::io_context own(1);
  asio::co_spawn(own, std::move(task), LogTaskFailure{name});
  own.run();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
}

void LogTaskFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(log::target::kMain, "Background task failed", {log::str("task", task), log::display("error", ex.what())});
  } catch (...) {
    log::error(log::target::kMain, "Background task failed", {log::str("task", task), log::display("error", "unknown exception")});
  }
}

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses a longer name outright instead of cutting it.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace riruza
