#include "util/pool_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace riruza {
namespace {

namespace asio = boost::asio;

// Work a pool task hands over never runs inside the call that hands it over (a sender holding a
// lock would otherwise run the receiver's code under it), and runs next on the same thread.
TEST(PoolTaskExecutor, WorkHandedOverFromThePoolRunsAfterItsSenderOnTheSameThread) {
  asio::thread_pool pool(4);
  const asio::any_io_executor executor = PoolTaskExecutor(pool);
  std::promise<std::pair<bool, bool>> seen;
  asio::post(pool, [&] {
    const auto sender = std::this_thread::get_id();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    asio::post(executor, [&seen, sender, returned] {
      seen.set_value({returned->load(), std::this_thread::get_id() == sender});
    });
    returned->store(true);
  });
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [after_sender, same_thread] = answer.get();
  EXPECT_TRUE(after_sender);
  EXPECT_TRUE(same_thread);
  pool.join();
}

// A task spawned from outside the pool runs on it, reaches the pool's jobs without handing them
// over again, and reports its end.
TEST(PoolTaskExecutor, ATaskSpawnedFromOutsideRunsOnThePoolToItsEnd) {
  asio::thread_pool pool(2);
  std::promise<std::pair<bool, int>> ended;
  auto task = [&pool]() -> asio::awaitable<std::pair<bool, int>> {
    const bool on_pool = pool.get_executor().running_in_this_thread();
    auto value = co_await try_on_pool(pool, [] { return 42; });
    co_return std::pair{on_pool, value ? *value : -1};
  };
  asio::co_spawn(PoolTaskExecutor(pool), task(), [&](std::exception_ptr e, std::pair<bool, int> result) {
    if (e) result.second = -2;
    ended.set_value(result);
  });
  auto answer = ended.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), (std::pair{true, 42}));
  pool.join();
}

}  // namespace
}  // namespace riruza
