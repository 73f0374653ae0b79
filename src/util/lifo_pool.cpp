#include "util/lifo_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace riruza {

namespace {

// The pool and the worker whose job the calling thread is running.
thread_local LifoPool* current_pool = nullptr;
thread_local void* current_worker = nullptr;

}  // namespace

void LifoPool::Parker::park() noexcept {
  int expected = kAwake;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    // Returns at once when the word is no longer kSleeping.
    do {
      ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    } while (state_.load(std::memory_order_acquire) == kSleeping);
  }
  state_.store(kAwake, std::memory_order_relaxed);
}

void LifoPool::Parker::unpark() noexcept {
  if (state_.exchange(kReleased, std::memory_order_release) == kSleeping) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

LifoPool::LifoPool(std::size_t threads, const char* name) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  const std::string shortened = std::string(name).substr(0, 15);
  // Started once every worker exists: a worker never sees the list change.
  try {
    for (auto& worker : workers_) {
      worker->thread = std::thread([this, w = worker.get(), shortened] {
        pthread_setname_np(pthread_self(), shortened.c_str());
        // As in Asio's pools: signals go to the threads that expect them, not to a job.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        work(*w);
      });
    }
  } catch (...) {
    stop();
    join();
    throw;
  }
}

LifoPool::~LifoPool() {
  stop();
  join();
}

bool LifoPool::on_pool_thread() noexcept { return current_pool != nullptr; }

bool LifoPool::executor_type::running_in_this_thread() const noexcept { return current_pool == pool_; }

std::size_t LifoPool::idle_threads() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void LifoPool::submit(std::unique_ptr<Job> job) {
  if (current_pool == this) {
    static_cast<Worker*>(current_worker)->handed_over.push_back(std::move(job));
    return;
  }
  Worker* woken = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (!stopped_) {
      jobs_.push_back(std::move(job));
      woken = take_idle_to_wake();
    }
  }
  // A job refused by a stopped pool is destroyed here, outside the lock: destroying a suspended
  // coroutine may hand work to the pool again.
  job.reset();
  if (woken) woken->wake.unpark();
}

void LifoPool::drop(std::deque<std::unique_ptr<Job>>& jobs) {
  // Destroying a job may add another (see submit): take them out one at a time.
  while (!jobs.empty()) {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job.reset();
  }
}

LifoPool::Worker* LifoPool::take_idle_to_wake() {
  // One thread on its way is enough: it wakes the next one if it leaves jobs behind. The thread
  // that queues a burst of jobs (the session's) then pays for one wake-up, not one per job.
  if (waking_ || idle_.empty()) return nullptr;
  Worker* woken = idle_.back();
  idle_.pop_back();
  waking_ = true;
  return woken;
}

void LifoPool::work(Worker& self) {
  current_pool = this;
  current_worker = &self;
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (jobs_.empty()) {
      idle_.push_back(&self);
      lock.unlock();
      self.wake.park();
      lock.lock();
      waking_ = false;  // only the thread on its way is ever woken (or every thread, when stopping)
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs left behind must not wait for this one to end: it may block.
    Worker* helper = jobs_.empty() ? nullptr : take_idle_to_wake();
    lock.unlock();
    if (helper) helper->wake.unpark();
    job->run();
    job.reset();
    while (!self.handed_over.empty() && !stopped_.load(std::memory_order_relaxed)) {
      auto next = std::move(self.handed_over.front());
      self.handed_over.pop_front();
      next->run();
    }
    lock.lock();
  }
  lock.unlock();
  drop(self.handed_over);
  current_pool = nullptr;
  current_worker = nullptr;
}

void LifoPool::stop() {
  std::deque<std::unique_ptr<Job>> unstarted;
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    unstarted.swap(jobs_);
    idle.swap(idle_);
  }
  for (Worker* worker : idle) worker->wake.unpark();
  drop(unstarted);
}

void LifoPool::join() {
  for (auto& worker : workers_) {
    if (worker->thread.joinable() && worker->thread.get_id() != std::this_thread::get_id()) worker->thread.join();
  }
}

}  // namespace riruza
