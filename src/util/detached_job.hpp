#pragma once
// Blocking work handed away from a task (to a thread pool, or to a thread of its own) and awaited
// without tying the two together: an abort of the task ends the wait at once, and the work runs on
// to its end unobserved. Its end is reported by closing a pipe, which touches nothing of the
// waiting task, so the work may outlive the task and the context it ran on.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace riruza {

namespace detached_detail {

template <class T>
struct Outcome {
  std::mutex mutex;
  std::optional<Result<T, std::string>> value;
};

// The write end of the pipe: closed when the work has ended, or when it is dropped unrun.
class EndSignal {
 public:
  explicit EndSignal(int fd) : fd_(fd) {}
  EndSignal(EndSignal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  EndSignal& operator=(EndSignal&&) = delete;
  ~EndSignal() { raise(); }
  void raise() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

}  // namespace detached_detail

// Runs `work` through `launch` (which runs the callable it is given once, elsewhere, or throws)
// and awaits its value; what the work throws, or why it could not start, is the error text. The
// work must own everything it uses: it may still run after the awaiting task has gone.
template <class F, class Launch>
boost::asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> await_detached(F work, Launch launch) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "the work must give a value");
  namespace asio = boost::asio;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return fail(std::system_category().message(errno));
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, fds[0]);
  auto outcome = std::make_shared<detached_detail::Outcome<T>>();
  auto job = [outcome, work = std::move(work), signal = detached_detail::EndSignal(fds[1])]() mutable {
    std::optional<Result<T, std::string>> value;
    try {
      value.emplace(work());
    } catch (const std::exception& e) {
      value.emplace(fail(std::string(e.what())));
    } catch (...) {
      value.emplace(fail(std::string("unknown failure")));
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->value = std::move(value);
    }
    signal.raise();
  };
  std::string not_started;
  try {
    launch(std::move(job));
  } catch (const std::exception& e) {
    not_started = e.what();
  }
  if (!not_started.empty()) co_return fail(std::move(not_started));

  auto [ec] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return fail(ec.message());
  }
  std::lock_guard lock(outcome->mutex);
  if (!outcome->value) co_return fail(std::string("the job was dropped before it ran"));
  co_return std::move(*outcome->value);
}

// On the pool, among its other jobs.
template <class F>
auto await_on_pool(boost::asio::thread_pool& pool, F work) {
  return await_detached(std::move(work), [&pool](auto job) { boost::asio::post(pool, std::move(job)); });
}

// On a thread of its own: for work that may block without end, which must never hold up others.
template <class F>
auto await_on_own_thread(F work) {
  return await_detached(std::move(work), [](auto job) { std::thread(std::move(job)).detach(); });
}

// A coroutine run as a task of its own on `executor`, awaited the same way: an abort ends the wait,
// not the task. What escapes the task is the error text.
template <class Executor>
boost::asio::awaitable<Result<Unit, std::string>> await_spawned(Executor executor, boost::asio::awaitable<void> task) {
  auto failure = std::make_shared<std::exception_ptr>();
  // Runs on the task's thread once it has ended, so the failure it reads was set just before.
  auto report = [failure] {
    if (*failure) std::rethrow_exception(*failure);
    return Unit{};
  };
  auto launch = [executor, task = std::move(task), failure](auto job) mutable {
    boost::asio::co_spawn(executor, std::move(task), [job = std::move(job), failure](std::exception_ptr e) mutable {
      *failure = std::move(e);
      job();
    });
  };
  co_return co_await await_detached(std::move(report), std::move(launch));
}

}  // namespace riruza
