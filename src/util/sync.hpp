#pragma once
// Small concurrency primitives shared by the runtime's coroutines and the window's main thread:
// a notification, a watch channel (latest value wins) and an unbounded multi-producer queue.
// Coroutines wait with co_await; other threads subscribe a callback that runs on the notifying thread.
// Callbacks only hand the wake-up over (post to a loop, signal a channel): they run outside every
// lock of the primitive, but the notifier may hold locks of its own, and a callback may still run
// once after unsubscribe() has returned.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace riruza {

namespace asio = boost::asio;

// Wakes everyone waiting at the moment it is raised; not remembered for later waiters.
class Notify {
 public:
  using Callback = std::function<void()>;

  // Every publication and every queued item notifies, while subscribers come and go far less often:
  // notifying shares the current list instead of copying it.
  void notify_waiters() {
    std::shared_ptr<const Callbacks> now;
    {
      std::lock_guard lock(mutex_);
      now = callbacks_;
    }
    for (const auto& [id, cb] : *now) cb();
  }

  std::uint64_t subscribe(Callback cb) {
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    auto next = std::make_shared<Callbacks>(*callbacks_);
    next->emplace(id, std::move(cb));
    callbacks_ = std::move(next);
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!callbacks_->contains(id)) return;
    auto next = std::make_shared<Callbacks>(*callbacks_);
    next->erase(id);
    callbacks_ = std::move(next);
  }

  // Waits for the next notify_waiters(); `registered` runs once the waiter is registered, so
  // a caller can re-check its condition without missing a wake-up.
  template <class F>
  asio::awaitable<void> wait(F registered) {
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // A notifier may still hold the callback after this waiter has left, and the waiter's context
    // may be gone by then: the callback reaches the channel only through a link that the waiter
    // cuts on leaving, and the channel itself dies with the waiter.
    struct Link {
      std::mutex mutex;
      Signal* signal = nullptr;
    };
    Signal signal(co_await asio::this_coro::executor, 1);
    auto link = std::make_shared<Link>();
    link->signal = &signal;
    auto id = subscribe([link] {
      std::lock_guard lock(link->mutex);
      if (link->signal) link->signal->try_send(boost::system::error_code{});
    });
    struct Guard {
      Notify* n;
      std::uint64_t id;
      Link* link;
      ~Guard() {
        n->unsubscribe(id);
        std::lock_guard lock(link->mutex);
        link->signal = nullptr;
      }
    } guard{this, id, link.get()};
    if (!registered()) {
      co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> wait() {
    co_await wait([] { return false; });
  }

 private:
  using Callbacks = std::map<std::uint64_t, Callback>;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();
};

// A value that many read and some replace; readers see the latest value and can wait for a change.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->notify.notify_waiters();
  }

  // Changes the value in place under the lock (e.g. one member of it), then wakes readers.
  template <class F>
  void modify(F&& change) const {
    modify_quietly(std::forward<F>(change));
    wake();
  }

  // Changes the value without waking readers yet: for a publisher that holds a lock of its own,
  // which calls wake() once it has released that lock.
  template <class F>
  void modify_quietly(F&& change) const {
    std::lock_guard lock(state_->mutex);
    change(state_->value);
    ++state_->version;
  }

  void wake() const { state_->notify.notify_waiters(); }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // The value with its version; `seen` remembers what a reader has seen.
  T get(std::uint64_t& seen) const {
    std::lock_guard lock(state_->mutex);
    seen = state_->version;
    return state_->value;
  }

  // Waits until the version differs from `seen`. A wake-up may belong to a change the reader has
  // already seen (its notification was still on its way), so the version is checked again.
  asio::awaitable<void> changed(std::uint64_t seen) const {
    auto state = state_;
    while (state->version_now() == seen) {
      co_await state->notify.wait([&] { return state->version_now() != seen; });
    }
  }

  std::uint64_t subscribe(Notify::Callback cb) const { return state_->notify.subscribe(std::move(cb)); }
  void unsubscribe(std::uint64_t id) const { state_->notify.unsubscribe(id); }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::uint64_t version_now() {
      std::lock_guard lock(mutex);
      return version;
    }
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    Notify notify;
  };
  std::shared_ptr<State> state_;
};

// Unbounded multi-producer, single-consumer queue. Sending never blocks; it fails once the
// receiver is gone. Receiving ends (empty optional) once every sender is gone and the queue is empty.
template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Notify ready;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    // A moved-from sender no longer counts: the queue can end while it still exists.
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        release();
        s_ = o.s_;
        add();
      }
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { release(); }

    bool send(T item) const {
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(item));
      }
      s_->ready.notify_waiters();
      return true;
    }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    void release() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lock(s_->mutex);
        last = --s_->senders == 0;
      }
      // Only the last one changes what the receiver sees: a copy dropped at the end of every
      // request would otherwise wake the consumer for nothing.
      if (last) s_->ready.notify_waiters();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->items.clear();
    }

    // `ready` runs on the sending thread after every send (and when the last sender goes), outside
    // the queue's lock: for a consumer that takes items with try_receive from a loop of its own.
    std::uint64_t subscribe(Notify::Callback ready) { return s_->ready.subscribe(std::move(ready)); }
    void unsubscribe(std::uint64_t id) { s_->ready.unsubscribe(id); }

    std::optional<T> try_receive() {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return item;
    }

    asio::awaitable<std::optional<T>> receive() {
      while (true) {
        if (auto item = try_receive()) co_return item;
        if (closed()) co_return std::nullopt;
        co_await s_->ready.wait([this] {
          std::lock_guard lock(s_->mutex);
          return !s_->items.empty() || s_->senders == 0;
        });
      }
    }

   private:
    bool closed() {
      std::lock_guard lock(s_->mutex);
      return s_->items.empty() && s_->senders == 0;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace riruza

namespace riruza {

// A value under its own mutex, locked only to read, copy or replace it.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value as one immutable copy that every reader shares until the next change: a reader that
  // keeps it for a while (a request) copies nothing.
  std::shared_ptr<const T> share() const {
    std::lock_guard lock(mutex_);
    if (!shared_) shared_ = std::make_shared<const T>(value_);
    return shared_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    shared_.reset();
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    shared_.reset();  // the change may be anything
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  mutable std::shared_ptr<const T> shared_;
};

}  // namespace riruza
