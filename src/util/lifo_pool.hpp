#pragma once
// A thread pool whose most recently idle thread takes the next job, and which grows while its jobs
// block.
//
// Asio's pool wakes its threads in turn, so a stream of jobs arriving one at a time visits every
// thread, each with a cold cache and, on a virtual machine, a processor that has gone to sleep:
// waking it costs far more than the job. Here an idle thread waits on a stack, and a job wakes the
// one on top, the thread that ran the last job.
//
// Jobs may block (a read of a file on a hung network mount never returns): a job that finds every
// thread busy in work that may block starts one more, so a blocked job never holds up those behind
// it. A thread busy with anything else soon comes back for the queue: jobs that only compute wait
// for it, as they would in a pool of fixed size, instead of crowding the processors with threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace riruza {

// What the pool guarantees:
// - a job never runs inside the call that queues it;
// - work that a job hands over (queues from its own thread) runs on that thread once the job has
//   returned, waking no other thread;
// - a job queued while no thread is idle and every busy one is inside MayBlock gets a new thread,
//   up to `max_threads`: a job waits only for a thread that is busy outside MayBlock, or when the
//   pool is at its largest;
// - `threads` threads are there from the start and stay; those beyond them leave once they have
//   been idle for `keep_idle` while at least `threads` others are idle too.
// What a job must never do:
// - wait for anything that may not come (a file, the network, another thread) outside MayBlock;
// - wait for work it has handed over to the same pool (it runs only after the job has returned, so
//   the job would wait forever); hand it to another executor, or return and let it run;
// - stop or join the pool it runs on and then wait for the pool's other jobs.
class LifoPool : public boost::asio::execution_context {
 public:
  class executor_type;

  static constexpr std::chrono::seconds kDefaultKeepIdle{10};

  // `name` names the threads (Linux keeps 15 bytes). `max_threads` below `threads` counts as
  // `threads`: a pool that never grows.
  LifoPool(std::size_t threads, const char* name, std::size_t max_threads = 0,
           std::chrono::milliseconds keep_idle = kDefaultKeepIdle);
  ~LifoPool();
  LifoPool(const LifoPool&) = delete;
  LifoPool& operator=(const LifoPool&) = delete;

  executor_type get_executor() noexcept;

  // Jobs not yet started are dropped; running ones end first.
  void stop();
  // Waits for every thread of a stopped pool to end.
  void join();

  // Whether the calling thread is one of any pool's own.
  static bool on_pool_thread() noexcept;

  // While one lives on a pool's thread, the thread's work may block (a file call): should no other
  // busy thread of the pool be outside such work, the queued jobs get another thread. Nests; does
  // nothing elsewhere.
  class MayBlock {
   public:
    MayBlock() noexcept;
    ~MayBlock();
    MayBlock(const MayBlock&) = delete;
    MayBlock& operator=(const MayBlock&) = delete;

   private:
    LifoPool* pool_ = nullptr;
  };

  // Threads now waiting for a job, and threads in all (for tests).
  std::size_t idle_threads();
  std::size_t threads();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  // A thread's own wake-up, on a futex: std::binary_semaphore yields the processor again and again
  // before it sleeps, which costs an idle pool more than the wake-ups it saves.
  class Parker {
   public:
    void park() noexcept;
    // False when `timeout` passed first (a later unpark still counts for the next park).
    bool park_for(std::chrono::milliseconds timeout) noexcept;
    void unpark() noexcept;

   private:
    static constexpr int kAwake = 0, kReleased = 1, kSleeping = 2;
    std::atomic<int> state_{kAwake};
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
  };
  struct Worker {
    Parker wake;
    std::deque<std::unique_ptr<Job>> handed_over;  // by the job now running here
    std::thread thread;
  };

  void submit(std::unique_ptr<Job> job);
  // Under the mutex: the idle thread to wake for the queued jobs (or a new one, started on its way),
  // or none when one is already on its way (or the pool is at its largest).
  Worker* take_idle_to_wake();
  // Under the mutex: starts one more thread; throws when the system refuses.
  void start_thread(bool on_its_way);
  void work(Worker& self, bool on_its_way);
  // Under the mutex, with `self` on idle_: false when the thread is to leave the pool.
  bool wait_for_wake(Worker& self, std::unique_lock<std::mutex>& lock);
  void leave(Worker& self, std::unique_lock<std::mutex>& lock);
  // A thread has just begun work that may block, and none of the busy ones is outside such work.
  void lend_thread();
  static void drop(std::deque<std::unique_ptr<Job>>& jobs);

  const std::size_t base_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  const std::string name_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<Worker*> idle_;  // the top is the thread that went idle last
  bool waking_ = false;        // a thread taken off idle_ (or just started) has not yet looked at the jobs
  // Busy threads outside MayBlock, and jobs_.size(): each written before the other is read, so
  // that of a job queued and a thread entering MayBlock at once, one sees the other.
  std::atomic<std::size_t> running_free_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopped_{false};  // set under the mutex; read without it between handed-over jobs
  std::vector<std::unique_ptr<Worker>> workers_;
  // The last thread to leave: joined by the next one that leaves, or by join().
  std::unique_ptr<Worker> left_;
};

class LifoPool::executor_type {
 public:
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  // Never runs `f` inside the call. Work handed over by one of this pool's jobs runs on the same
  // thread once that job has returned, waking no other thread.
  template <class F>
  void execute(F&& f) const {
    pool_->submit(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
  }

  bool running_in_this_thread() const noexcept;

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  friend class LifoPool;
  explicit executor_type(LifoPool* pool) : pool_(pool) {}
  LifoPool* pool_;
};

inline LifoPool::executor_type LifoPool::get_executor() noexcept { return executor_type(this); }

}  // namespace riruza
