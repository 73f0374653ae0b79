#include "util/lifo_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace riruza {

namespace {

// The pool and the worker whose job the calling thread is running.
thread_local LifoPool* current_pool = nullptr;
thread_local void* current_worker = nullptr;
thread_local int may_block_depth = 0;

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

bool LifoPool::Parker::park_for(std::chrono::milliseconds timeout) noexcept {
  int expected = kAwake;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    do {
      long rc = ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, &wait, nullptr, 0);
      if (rc != 0 && errno == ETIMEDOUT) {
        // Unless an unpark came meanwhile, the wait is given up.
        int sleeping = kSleeping;
        if (state_.compare_exchange_strong(sleeping, kAwake, std::memory_order_acquire)) return false;
        break;
      }
    } while (state_.load(std::memory_order_acquire) == kSleeping);
  }
  state_.store(kAwake, std::memory_order_relaxed);
  return true;
}

void LifoPool::Parker::unpark() noexcept {
  if (state_.exchange(kReleased, std::memory_order_release) == kSleeping) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

LifoPool::LifoPool(std::size_t threads, const char* name, std::size_t max_threads,
                   std::chrono::milliseconds keep_idle)
    : base_threads_(threads),
      max_threads_(std::max(threads, max_threads)),
      keep_idle_(keep_idle),
      name_(std::string(name).substr(0, 15)) {
  try {
    // The threads wait for the lock until every one of them exists.
    std::lock_guard lock(mutex_);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      start_thread(false);
      // Until it first looks at the jobs, as if busy outside MayBlock: jobs queued meanwhile wait
      // for it rather than start more threads.
      running_free_.fetch_add(1);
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

LifoPool::MayBlock::MayBlock() noexcept {
  if (current_pool == nullptr || may_block_depth++ > 0) return;
  pool_ = current_pool;
  if (pool_->running_free_.fetch_sub(1) == 1 && pool_->queued_.load() > 0) pool_->lend_thread();
}

LifoPool::MayBlock::~MayBlock() {
  if (current_pool == nullptr) return;
  --may_block_depth;
  if (pool_) pool_->running_free_.fetch_add(1);
}

void LifoPool::lend_thread() {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!jobs_.empty() && !stopped_) woken = take_idle_to_wake();
  }
  if (woken) woken->wake.unpark();
}

bool LifoPool::executor_type::running_in_this_thread() const noexcept { return current_pool == pool_; }

std::size_t LifoPool::idle_threads() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t LifoPool::threads() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void LifoPool::start_thread(bool on_its_way) {
  workers_.push_back(std::make_unique<Worker>());
  Worker* worker = workers_.back().get();
  try {
    worker->thread = std::thread([this, worker, on_its_way] {
      pthread_setname_np(pthread_self(), name_.c_str());
      // As in Asio's pools: signals go to the threads that expect them, not to a job.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      work(*worker, on_its_way);
    });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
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
      queued_.store(jobs_.size());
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
  if (waking_) return nullptr;
  if (!idle_.empty()) {
    Worker* woken = idle_.back();
    idle_.pop_back();
    waking_ = true;
    return woken;
  }
  // A busy thread outside MayBlock comes back for the jobs soon.
  if (running_free_.load() > 0) return nullptr;
  // Every busy thread may be blocked for good: a new one takes the jobs. It starts on its way, with
  // no wake-up to wait for.
  if (stopped_ || workers_.size() >= max_threads_) return nullptr;
  waking_ = true;
  try {
    start_thread(true);
  } catch (const std::exception&) {
    waking_ = false;  // the jobs wait for a busy thread, as in a pool at its largest
  }
  return nullptr;
}

bool LifoPool::wait_for_wake(Worker& self, std::unique_lock<std::mutex>& lock) {
  while (true) {
    const bool may_leave = workers_.size() > base_threads_;
    lock.unlock();
    bool woken = true;
    if (may_leave) {
      woken = self.wake.park_for(keep_idle_);
    } else {
      self.wake.park();
    }
    lock.lock();
    if (woken) return true;
    auto on_stack = std::find(idle_.begin(), idle_.end(), &self);
    if (on_stack == idle_.end()) {
      // Taken off the stack just now (or by stop()): the wake-up is on its way.
      lock.unlock();
      self.wake.park();
      lock.lock();
      return true;
    }
    if (idle_.size() > base_threads_) {
      idle_.erase(on_stack);
      return false;
    }
  }
}

void LifoPool::leave(Worker& self, std::unique_lock<std::mutex>& lock) {
  auto mine = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
  // This thread's own std::thread waits in left_ for whoever leaves next (or join()).
  std::unique_ptr<Worker> previous = std::exchange(left_, std::move(*mine));
  workers_.erase(mine);
  lock.unlock();
  // The thread that left before has returned from work() or is about to.
  if (previous) previous->thread.join();
  current_pool = nullptr;
  current_worker = nullptr;
}

void LifoPool::work(Worker& self, bool on_its_way) {
  current_pool = this;
  current_worker = &self;
  std::unique_lock lock(mutex_);
  if (on_its_way) {
    waking_ = false;
  } else {
    running_free_.fetch_sub(1);
  }
  while (!stopped_) {
    if (jobs_.empty()) {
      idle_.push_back(&self);
      if (!wait_for_wake(self, lock)) {
        leave(self, lock);
        return;
      }
      waking_ = false;  // only the thread on its way is ever woken (or every thread, when stopping)
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size());
    running_free_.fetch_add(1);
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
    running_free_.fetch_sub(1);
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
  // Once stopped, no thread starts or leaves: the lists no longer change.
  const auto here = std::this_thread::get_id();
  for (auto& worker : workers_) {
    if (worker->thread.joinable() && worker->thread.get_id() != here) worker->thread.join();
  }
  if (left_ && left_->thread.joinable() && left_->thread.get_id() != here) left_->thread.join();
}

}  // namespace riruza
