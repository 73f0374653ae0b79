#pragma once
// One piece of blocking work handed to a thread pool and awaited from a coroutine, and the executor
// for tasks that live on the pool.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/result.hpp"

namespace riruza {

// The pool's executor for tasks that start and end on it. What such a task schedules from a pool
// thread runs next on that thread, as a continuation, instead of waking another one: Asio ends every
// coroutine that never had to wait (a request served at once) with a post, which on a plain pool
// executor woke an idle thread for nothing. Work handed over from elsewhere goes to the pool as usual.
class PoolTaskExecutor {
 public:
  explicit PoolTaskExecutor(boost::asio::thread_pool& pool)
      : inner_(boost::asio::require(pool.get_executor(), boost::asio::execution::blocking.never,
                                    boost::asio::execution::relationship.continuation)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  PoolTaskExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const PoolTaskExecutor& a, const PoolTaskExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const PoolTaskExecutor& a, const PoolTaskExecutor& b) noexcept { return !(a == b); }

 private:
  using Inner = decltype(boost::asio::require(std::declval<boost::asio::thread_pool::executor_type>(),
                                              boost::asio::execution::blocking.never,
                                              boost::asio::execution::relationship.continuation));
  Inner inner_;
};

// Runs `job` on the pool and resumes the caller on its own executor with the job's value, or with
// the description of what the job threw, so that a failed job is a value the caller reports like
// any other failure. The job may refer to the caller's locals: they live until it has finished.
template <class F>
auto try_on_pool(boost::asio::thread_pool& pool, F job)
    -> boost::asio::awaitable<Result<decltype(job()), std::string>> {
  using T = decltype(job());
  std::optional<T> value;
  std::string failure;
  try {
    if (pool.get_executor().running_in_this_thread()) {
      value.emplace(job());  // already on the pool: handing it over would only wake another thread
    } else {
      value = co_await boost::asio::co_spawn(
        pool, [&job]() -> boost::asio::awaitable<std::optional<T>> { co_return std::optional<T>(job()); },
        boost::asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!value) co_return fail(std::move(failure));
  co_return std::move(*value);
}

}  // namespace riruza
