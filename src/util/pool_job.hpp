#pragma once
// One piece of blocking work handed to a thread pool and awaited from a coroutine.
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace riruza {

// Runs `job` on the pool and resumes the caller on its own executor with the job's value; none
// when the job threw, so that a failed job is a value the caller reports like any other failure.
// The job may refer to the caller's locals: they live until it has finished.
template <class F>
auto try_on_pool(boost::asio::thread_pool& pool, F job) -> boost::asio::awaitable<std::optional<decltype(job())>> {
  using T = decltype(job());
  try {
    co_return co_await boost::asio::co_spawn(
        pool, [&job]() -> boost::asio::awaitable<std::optional<T>> { co_return std::optional<T>(job()); },
        boost::asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace riruza
