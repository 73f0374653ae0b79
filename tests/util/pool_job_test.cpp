#include "util/pool_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace riruza {
namespace {

namespace asio = boost::asio;

// Jobs that come one at a time keep going to the same thread: the one that went idle last.
TEST(LifoPool, TheThreadThatWentIdleLastTakesTheNextJob) {
  LifoPool pool(4, "test-lifo");
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    while (pool.idle_threads() != 4) std::this_thread::yield();
    std::promise<std::thread::id> ran;
    asio::post(pool.get_executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ran_on.insert(id.get());
  }
  EXPECT_EQ(ran_on.size(), 1u);
}

// Work a job hands over never runs inside the call that hands it over (a sender holding a lock
// would otherwise run the receiver's code under it), and runs next on the same thread, once the job
// has returned: which is why a job must never wait for work it hands over to its own pool.
TEST(LifoPool, WorkHandedOverFromAJobRunsAfterItOnTheSameThread) {
  LifoPool pool(4, "test-lifo");
  const asio::any_io_executor executor = pool.get_executor();
  std::promise<std::pair<bool, bool>> seen;
  asio::post(pool.get_executor(), [&] {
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
}

// A task spawned on the pool from outside runs on it to its end, and does its blocking work where
// it runs instead of handing it to the blocking pool.
TEST(LifoPool, ATaskSpawnedFromOutsideDoesItsBlockingWorkWhereItRuns) {
  LifoPool pool(2, "test-lifo");
  asio::thread_pool blocking(2);
  std::promise<std::pair<bool, int>> ended;
  auto task = [&]() -> asio::awaitable<std::pair<bool, int>> {
    const auto here = std::this_thread::get_id();
    auto value = co_await try_on_pool(blocking, [&] {
      return std::this_thread::get_id() == here && may_block_here(blocking) ? 42 : 0;
    });
    co_return std::pair{pool.get_executor().running_in_this_thread(), value ? *value : -1};
  };
  asio::co_spawn(pool.get_executor(), task(), [&](std::exception_ptr e, std::pair<bool, int> result) {
    if (e) result.second = -2;
    ended.set_value(result);
  });
  auto answer = ended.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), (std::pair{true, 42}));
  EXPECT_FALSE(may_block_here(blocking));  // this thread is neither pool's
  blocking.join();
}

// Jobs queued together each get a thread of their own while the ones before them block: here every
// job waits until all of them run at once, whether they are queued at one go or one by one.
TEST(LifoPool, JobsQueuedBehindBlockingOnesStillGetThreads) {
  constexpr int kThreads = 4;
  for (bool one_at_a_time : {false, true}) {
    SCOPED_TRACE(one_at_a_time ? "one at a time" : "at one go");
    LifoPool pool(kThreads, "test-lifo");
    while (pool.idle_threads() != kThreads) std::this_thread::yield();
    std::atomic<int> running{0}, met{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kThreads; ++i) {
      asio::post(pool.get_executor(), [&] {
        running.fetch_add(1);
        // Gives up after a while, so that a failing pool can still be stopped.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (running.load() == kThreads) met.fetch_add(1);
        done.fetch_add(1);
      });
      if (one_at_a_time) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (done.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(met.load(), kThreads) << "jobs left waiting behind blocked ones";
  }
}

// Jobs from many threads, some handing work over, each run once: in a pool of fixed size, and in
// one whose threads come and go all the time.
TEST(LifoPool, JobsFromManyThreadsEachRunOnce) {
  struct Shape {
    std::size_t threads, max_threads;
    std::chrono::milliseconds keep_idle;
  };
  for (Shape shape : {Shape{4, 4, LifoPool::kDefaultKeepIdle}, Shape{1, 16, std::chrono::milliseconds(1)}}) {
  SCOPED_TRACE(shape.max_threads);
  constexpr int kSenders = 6, kJobs = 2000;
  std::atomic<int> ran{0};
  {
    LifoPool pool(shape.threads, "test-lifo", shape.max_threads, shape.keep_idle);
    std::latch all_ran(kSenders * kJobs * 2);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&] {
        for (int i = 0; i < kJobs; ++i) {
          asio::post(pool.get_executor(), [&, executor = pool.get_executor()] {
            ran.fetch_add(1);
            all_ran.count_down();
            asio::post(executor, [&] {
              ran.fetch_add(1);
              all_ran.count_down();
            });
          });
        }
      });
    }
    for (auto& t : senders) t.join();
    all_ran.wait();
  }
  EXPECT_EQ(ran.load(), kSenders * kJobs * 2);
  }
}

// Jobs that block until the test lets them go, counted as they start. Must outlive the pool.
class Blockers {
 public:
  // `may_block`: held as a blocking file call is, else as work that only computes.
  void post(LifoPool& pool, bool may_block = true) {
    asio::post(pool.get_executor(), [this, may_block] {
      std::optional<LifoPool::MayBlock> marked;
      if (may_block) marked.emplace();
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  // Gives up after a while, so that a failing pool can still be stopped.
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Lets the blockers go before the pool, declared before it, waits for its threads.
  struct ReleaseAtExit {
    Blockers& blockers;
    ~ReleaseAtExit() { blockers.release(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

// True once `holds` does, polling; false after a generous while.
template <class F>
bool eventually(F holds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A job queued while every thread is blocked gets a thread of its own, up to the largest the pool
// may have; only then does a job wait for one to come free.
TEST(LifoPool, JobsQueuedWhileEveryThreadBlocksGetNewThreadsUpToTheLargest) {
  Blockers blockers;  // outlives the pool, whose threads may still be leaving a blocker
  LifoPool pool(2, "test-lifo", 6);
  Blockers::ReleaseAtExit let_go{blockers};
  for (int i = 0; i < 6; ++i) blockers.post(pool);
  ASSERT_TRUE(blockers.wait_started(6)) << "jobs waited behind blocked ones";
  EXPECT_EQ(pool.threads(), 6u);

  std::promise<void> ran;
  asio::post(pool.get_executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(pool.threads(), 6u);  // at its largest: the job waits for a thread
  blockers.release();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Behind threads blocked in work that may block, a job gets a thread of its own at once; behind
// threads that only compute, it waits for one of them to come back, as in a pool of fixed size,
// instead of crowding the processors with threads.
TEST(LifoPool, JobsWaitOnlyBehindThreadsThatOnlyCompute) {
  for (bool may_block : {true, false}) {
    SCOPED_TRACE(may_block ? "behind blocked threads" : "behind computing threads");
    Blockers blockers;
    LifoPool pool(2, "test-lifo", 6);
    Blockers::ReleaseAtExit let_go{blockers};
    for (int i = 0; i < 2; ++i) blockers.post(pool, may_block);
    ASSERT_TRUE(blockers.wait_started(2));
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(pool.get_executor(), [&ran] { ran.set_value(); });
    if (may_block) {
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(pool.threads(), 3u);
    } else {
      EXPECT_EQ(pool.threads(), 2u);
      blockers.release();
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
  }
}

// The threads started for a crowd leave once they have been idle a while; the first ones stay, and
// the next job still finds one.
TEST(LifoPool, ThreadsBeyondTheFirstLeaveOnceIdle) {
  Blockers blockers;
  LifoPool pool(2, "test-lifo", 8, std::chrono::milliseconds(5));
  Blockers::ReleaseAtExit let_go{blockers};
  for (int i = 0; i < 8; ++i) blockers.post(pool);
  ASSERT_TRUE(blockers.wait_started(8));
  EXPECT_EQ(pool.threads(), 8u);
  blockers.release();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.idle_threads() == 2; })) << pool.threads();
  std::promise<void> ran;
  asio::post(pool.get_executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 2u);
}

// Stopping drops the jobs not yet started, and whatever dropping them hands to the pool again
// (as a suspended coroutine does when destroyed), without running any of it.
TEST(LifoPool, StopDropsUnstartedJobsAndWhatTheirDestructionHandsOver) {
  LifoPool pool(1, "test-lifo");
  std::promise<void> started, release;
  auto released = release.get_future().share();
  asio::post(pool.get_executor(), [&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::atomic<int> ran{0}, destroyed{0};
  struct PostsOnDestruction {
    LifoPool* pool;
    std::atomic<int>* ran;
    std::atomic<int>* destroyed;
    std::shared_ptr<int> alive = std::make_shared<int>();
    void operator()() { ran->fetch_add(1); }
    PostsOnDestruction(LifoPool* p, std::atomic<int>* r, std::atomic<int>* d) : pool(p), ran(r), destroyed(d) {}
    PostsOnDestruction(PostsOnDestruction&&) = default;
    ~PostsOnDestruction() {
      if (alive.use_count() != 1) return;  // a moved-from or shared copy
      destroyed->fetch_add(1);
      asio::post(pool->get_executor(), [r = ran] { r->fetch_add(1); });
    }
  };
  for (int i = 0; i < 3; ++i) asio::post(pool.get_executor(), PostsOnDestruction(&pool, &ran, &destroyed));
  pool.stop();
  release.set_value();
  pool.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 3);
}

// What a running job hands over is not yet started either: once the pool stops, it is dropped.
TEST(LifoPool, WorkHandedOverBeforeAStopIsDropped) {
  LifoPool pool(1, "test-lifo");
  std::atomic<bool> ran{false};
  std::promise<void> stopped;
  asio::post(pool.get_executor(), [&] {
    asio::post(pool.get_executor(), [&ran] { ran = true; });
    pool.stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  pool.join();
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace riruza
