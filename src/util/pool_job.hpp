#pragma once
// One piece of blocking work handed to a thread pool and awaited from a coroutine.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/lifo_pool.hpp"
#include "util/no_wait.hpp"
#include "util/result.hpp"

namespace riruza {

// Whether blocking work may run on the calling thread as it is: it is one of `pool`'s, or one of a
// pool whose jobs do their blocking work where they run.
inline bool may_block_here(boost::asio::thread_pool& pool) {
  return pool.get_executor().running_in_this_thread() || LifoPool::on_pool_thread();
}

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
    if (may_block_here(pool) || NoWait::active()) {
      // Handing it over would only wake another thread; under NoWait the job's own file calls refuse
      // to wait. Requests queued meanwhile get a thread of their own, should this one never return.
      LifoPool::MayBlock blocking;
      value.emplace(job());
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
