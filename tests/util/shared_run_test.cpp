/*
 * Checks a run of shared items by making the same pushes and pops on a std::deque and comparing
 * the two. The items are shared pointers to ints, so values() turns both containers into plain
 * vectors first. The later tests copy a run, change either side, and look at whether item pointers
 * survive the copy and whether readers can use their copies while a writer carries on.
 */
#include "util/shared_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace riruza {
namespace {

using IntRun = SharedRun<const int>;

std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }

std::vector<int> values(const IntRun& run) {
  std::vector<int> out;
  for (const auto& p : run) out.push_back(*p);
  return out;
}

std::vector<int> values(const std::deque<int>& d) { return {d.begin(), d.end()}; }

TEST(SharedRun, KeepsOrderAcrossBlocksWhileGrowingAtTheBackAndShrinkingAtTheFront) {
  IntRun run;
  std::deque<int> oracle;
  for (int i = 0; i < 1000; ++i) {
    run.push_back(item(i));
    oracle.push_back(i);
    // The push comes before the pop, so from i = 150 on the size stays at 150 and the front is i -
    // 149. The loop ends with 850 to 999 in both containers.
    if (oracle.size() > 150) {
      run.pop_front();
      oracle.pop_front();
    }
    ASSERT_EQ(run.size(), oracle.size());
    ASSERT_EQ(*run.front(), oracle.front());
    ASSERT_EQ(*run.back(), oracle.back());
  }
  EXPECT_EQ(values(run), values(oracle));
  for (std::size_t i = 0; i < oracle.size(); ++i) EXPECT_EQ(*run[i], oracle[i]);
  EXPECT_EQ(*run.at(0), oracle.front());
  EXPECT_THROW(run.at(run.size()), std::out_of_range);
  EXPECT_EQ(run.end() - run.begin(), static_cast<std::ptrdiff_t>(oracle.size()));

  while (!run.empty()) run.pop_front();
  run.push_back(item(7));
  EXPECT_EQ(values(run), std::vector<int>{7});
}

// A copy is a value: whatever either side does afterwards, the other keeps what it had, also where
// both append into the block they share.
TEST(SharedRun, CopiesNeverSeeEachOthersChanges) {
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    IntRun a;
    std::deque<int> oracle_a;
    // Both sides draw from this one counter after the copy, so no number is pushed twice and an
    // item leaking into the other side shows up.
    int next = 0;
    int length = static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) {
      a.push_back(item(next));
      oracle_a.push_back(next++);
    }
    for (int i = static_cast<int>(random() % 70); i > 0 && !oracle_a.empty(); --i) {
      a.pop_front();
      oracle_a.pop_front();
    }
    IntRun b = a;
    std::deque<int> oracle_b = oracle_a;
    // Interleaved changes on both sides.
    for (int step = 0; step < 150; ++step) {
      bool on_a = random() % 2 == 0;
      IntRun& run = on_a ? a : b;
      std::deque<int>& oracle = on_a ? oracle_a : oracle_b;
      if (random() % 4 == 0 && !oracle.empty()) {
        run.pop_front();
        oracle.pop_front();
      } else {
        run.push_back(item(next));
        oracle.push_back(next++);
      }
    }
    ASSERT_EQ(values(a), values(oracle_a)) << "round " << round;
    ASSERT_EQ(values(b), values(oracle_b)) << "round " << round;
  }
}

TEST(SharedRun, CopiesShareItems) {
  IntRun run{item(1), item(2)};
  IntRun copy = run;
  EXPECT_EQ(run[0].get(), copy[0].get());
  EXPECT_EQ(values(copy), (std::vector<int>{1, 2}));
}

// The history's use: one writer under its lock hands copies to readers on other threads.
TEST(SharedRun, ReadersOfCopiesRunBesideTheWriter) {
  std::mutex mutex;
  IntRun history;
  std::atomic<bool> writing{true};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        IntRun copy;
        {
          // The lock covers just the copying. The copy is read, and later destroyed, with the
          // mutex free, which is what lets the writer run at the same time.
          std::lock_guard lock(mutex);
          copy = history;
        }
        // Entries are consecutive numbers, whatever the writer did since.
        for (std::size_t i = 1; i < copy.size(); ++i) {
          if (*copy[i] != *copy[i - 1] + 1) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    std::lock_guard lock(mutex);
    // Popping first keeps the size at 500 or less whenever a reader can copy; after the last push
    // the run holds 19500 to 19999.
    if (history.size() >= 500) history.pop_front();
    history.push_back(item(i));
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(history.size(), 500u);
  EXPECT_EQ(*history.front(), 19500);
}

}  // namespace
}  // namespace riruza
