#include "util/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace riruza {
namespace {

// Runs the io_context on `threads` threads until it runs out of work.
void run_on(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

TEST(Queue, PlainThreadsSendCoroutineReceivesEverythingInOrderThenEnd) {
  constexpr int kSenders = 4, kItems = 5000;
  auto [sender, receiver] = Queue<std::pair<int, int>>::make();
  asio::io_context io;
  std::map<int, std::vector<int>> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) got[item->first].push_back(item->second);
        ended = true;
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([tx = sender, s] {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(tx.send({s, i}));
    });
  }
  { auto gone = std::move(sender); }  // the last copies go with the threads
  run_on(io, 2);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [s, items] : got) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems)) << s;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i) << s;
  }
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = Queue<int>::make();
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(Queue, ItemsQueuedBeforeTheLastSenderLeavesAreStillReceived) {
  auto [sender, receiver] = Queue<int>::make();
  sender.send(7);
  { auto gone = std::move(sender); }
  asio::io_context io;
  std::vector<std::optional<int>> got;
  asio::co_spawn(
      io,
      [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        got.push_back(co_await rx.receive());
        got.push_back(co_await rx.receive());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

// A subscribed consumer hears of every send and of the last sender leaving, not of a copy of the
// sender coming and going.
TEST(Queue, SubscriberHearsOfSendsAndOfTheLastSenderLeavingOnly) {
  auto [sender, receiver] = Queue<int>::make();
  int heard = 0;
  receiver.subscribe([&heard] { ++heard; });
  std::optional<Queue<int>::Sender> copy(sender);
  copy->send(1);
  EXPECT_EQ(heard, 1);
  copy.reset();
  EXPECT_EQ(heard, 1);
  { auto gone = std::move(sender); }
  EXPECT_EQ(heard, 2);
}

TEST(Watch, CoroutineSeesTheLatestValueOfAPlainThread) {
  constexpr int kLast = 100000;
  Watch<int> watch(0);
  asio::io_context io;
  std::vector<int> seen_values;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::uint64_t seen = 0;
        int value = watch.get(seen);
        while (value != kLast) {
          co_await watch.changed(seen);
          int next = watch.get(seen);
          EXPECT_GT(next, value);
          value = next;
          seen_values.push_back(value);
        }
      },
      asio::detached);
  std::thread publisher([&] {
    for (int i = 1; i <= kLast; ++i) watch.send(i);
  });
  run_on(io, 2);
  publisher.join();
  ASSERT_FALSE(seen_values.empty());
  EXPECT_EQ(seen_values.back(), kLast);
  EXPECT_EQ(watch.get(), kLast);
}

TEST(Watch, ChangedReturnsAtOnceWhenTheReaderIsBehind) {
  Watch<std::string> watch("a");
  std::uint64_t seen = 0;
  watch.get(seen);
  watch.modify([](std::string& v) { v += "b"; });
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await watch.changed(seen);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(watch.get(), "ab");
}

// How the window's main thread follows a watch: a callback, run by whichever thread publishes.
TEST(Watch, SubscribedCallbackRunsOnEveryChangeUntilUnsubscribed) {
  Watch<int> watch(0);
  std::atomic<int> calls{0};
  auto id = watch.subscribe([&] { ++calls; });
  std::thread([&] {
    watch.send(1);
    watch.modify([](int& v) { ++v; });
  }).join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(watch.get(), 2);
  watch.unsubscribe(id);
  watch.send(3);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Watch, QuietModifyWakesOnlyOnWake) {
  Watch<int> watch(0);
  std::atomic<int> calls{0};
  watch.subscribe([&] { ++calls; });
  watch.modify_quietly([](int& v) { v = 5; });
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(watch.get(), 5);
  watch.wake();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Notify, WakesEveryCurrentWaiterAndIsNotRemembered) {
  Notify notify;
  notify.notify_waiters();  // nobody waits: forgotten
  asio::io_context io;
  int registered = 0, woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await notify.wait([&] {
            ++registered;
            return false;
          });
          ++woken;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(registered, 3);
  EXPECT_EQ(woken, 0);
  std::thread([&] { notify.notify_waiters(); }).join();
  io.run();
  EXPECT_EQ(woken, 3);
}

// A condition that became true between the check and the wait is seen by `registered`.
TEST(Notify, RegisteredCheckAvoidsALostWakeUp) {
  Notify notify;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await notify.wait([] { return true; });
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

// A notifier may still hold a waiter's callback after the waiter has left (a notification in
// flight); by then the waiter's context may be gone too, and the callback must reach nothing of it.
TEST(Notify, CallbackHeldAfterTheWaitersContextWentTouchesNothingOfIt) {
  Notify notify;
  auto io = std::make_unique<asio::io_context>();
  bool woken = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        co_await notify.wait();
        woken = true;
      },
      asio::detached);
  io->poll();  // the waiter has subscribed

  // A later subscriber that blocks keeps the notifier inside notify_waiters(), holding its copies.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  notify.subscribe([&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::thread notifier([&] { notify.notify_waiters(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  io->run();  // the waiter wakes and leaves
  EXPECT_TRUE(woken);
  io.reset();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  notifier.join();  // drops the copies
}

}  // namespace
// A shared copy is taken once per change: readers share it, every kind of change gives the next
// reader a fresh one, and a copy already handed out never changes under its reader.
TEST(Locked, ASharedCopyLastsUntilTheNextChange) {
  Locked<std::vector<int>> value(std::vector<int>{1});
  auto first = value.share();
  EXPECT_EQ(value.share(), first);
  value.with([](std::vector<int>& v) { v.push_back(2); });
  auto second = value.share();
  EXPECT_NE(second, first);
  EXPECT_EQ(*first, std::vector<int>{1});
  EXPECT_EQ(*second, (std::vector<int>{1, 2}));
  value.set({3});
  EXPECT_EQ(*value.share(), std::vector<int>{3});
  EXPECT_EQ(*second, (std::vector<int>{1, 2}));
  std::as_const(value).with([](const std::vector<int>&) {});
  EXPECT_EQ(value.share(), value.share());
}

}  // namespace riruza
