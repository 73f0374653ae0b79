#pragma once
// A thread pool whose most recently idle thread takes the next job.
//
// Asio's pool wakes its threads in turn, so a stream of jobs arriving one at a time visits every
// thread, each with a cold cache and, on a virtual machine, a processor that has gone to sleep:
// waking it costs far more than the job. Here an idle thread waits on a stack, and a job wakes the
// one on top, the thread that ran the last job.
#include <atomic>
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

class LifoPool : public boost::asio::execution_context {
 public:
  class executor_type;

  // `name` names the threads (Linux keeps 15 bytes).
  LifoPool(std::size_t threads, const char* name);
  ~LifoPool();
  LifoPool(const LifoPool&) = delete;
  LifoPool& operator=(const LifoPool&) = delete;

  executor_type get_executor() noexcept;

  // Jobs not yet started are dropped; running ones end first.
  void stop();
  void join();

  // Whether the calling thread is one of any pool's own.
  static bool on_pool_thread() noexcept;
  // Threads now waiting for a job (for tests).
  std::size_t idle_threads();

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
  // Under the mutex: the idle thread to wake for the queued jobs, or none when one is already on its
  // way (or none is idle).
  Worker* take_idle_to_wake();
  void work(Worker& self);
  static void drop(std::deque<std::unique_ptr<Job>>& jobs);

  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<Worker*> idle_;  // the top is the thread that went idle last
  bool waking_ = false;        // a thread taken off idle_ has not yet looked at the jobs
  std::atomic<bool> stopped_{false};  // set under the mutex; read without it between handed-over jobs
  std::vector<std::unique_ptr<Worker>> workers_;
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
