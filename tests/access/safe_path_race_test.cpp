#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "access/allowlist.hpp"
#include "access/safe_path.hpp"
#include "containment_tree.hpp"
#include "ops/git_commit.hpp"

namespace riruza {
namespace {

constexpr int kRounds = 20000;

// R/sw is a folder inside the root, R/sw_swap a link to the folder outside; a second thread keeps
// exchanging the two names while requests go through the check and the use.
class SwapRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const auto& t = tree_.base();
    test::write_file(t / "R/sw/f", "in");
    test::write_file(t / "outside/f", "secret!");
    test::write_file(t / "outside/keep/k", "keep");
    test::make_link((t / "outside").string(), t / "R/sw_swap");
    list_.entries["ds"].root_path = tree_.root();
    outside_before_ = listing(t / "outside");
  }

  void TearDown() override {
    stop_swapping();
    safe_path_testing::use_component_walk(false);
  }

  void start_swapping() {
    swapper_ = std::thread([this] {
      const std::string a = (tree_.root() / "sw").string(), b = (tree_.root() / "sw_swap").string();
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
      }
    });
  }

  void stop_swapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }

  // Every entry below `dir` with its bytes, links not followed.
  static std::string listing(const std::filesystem::path& dir) {
    std::set<std::string> lines;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_symlink()) {
        lines.insert(e.path().string() + " -> " + std::filesystem::read_symlink(e.path()).string());
      } else if (e.is_directory()) {
        lines.insert(e.path().string() + "/\n" + listing(e.path()));
      } else {
        lines.insert(e.path().string() + " = " + test::read_file(e.path()));
      }
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::optional<RootedPath> checked(std::string_view requested, bool change) {
    auto joined = change ? list_.resolve_for_change("ds", requested) : list_.resolve_within_root("ds", requested);
    if (!joined) return std::nullopt;
    return RootedPath(tree_.root(), *joined);
  }

  test::ContainmentTree tree_;
  AllowList list_;
  std::string outside_before_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread swapper_;
};

TEST_P(SwapRace, NothingOutsideIsEverReadWrittenOrRemoved) {
  safe_path_testing::use_component_walk(GetParam());
  start_swapping();
  int secret_reads = 0, reads = 0, writes = 0, removals = 0;
  for (int round = 0; round < kRounds; ++round) {
    switch (round % 6) {
      case 0:
        if (auto p = checked("sw/f", false)) {
          if (auto bytes = p->read_all()) {
            ++reads;
            if (*bytes == "secret!") ++secret_reads;
          }
        }
        break;
      case 1:
        if (auto p = checked("sw/f", true); p && p->write_all("w")) ++writes;
        break;
      case 2:
        if (auto p = checked("sw/keep", true); p && p->remove_dir_all()) ++removals;
        break;
      case 3:
        if (auto p = checked("sw/new/dir", true); p && p->create_dirs()) ++writes;
        break;
      case 4:
        if (auto p = checked("sw/new", true); p && p->remove_dir_all()) ++removals;
        break;
      case 5:
        if (auto from = checked("sw/f", true), to = checked("sw/moved", true); from && to && from->rename_to(*to)) {
          (void)to->rename_to(*from);
        }
        break;
    }
  }
  stop_swapping();
  EXPECT_EQ(secret_reads, 0);
  EXPECT_EQ(listing(tree_.base() / "outside"), outside_before_);
  // The race was real and the guarded operations still did their work inside.
  EXPECT_GT(swaps_.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(removals, 0);
}

// The root is a git work tree; committing sw/f over and over never puts the outside file's bytes in
// the repository's objects, where the hub could read them back.
TEST_P(SwapRace, GitNeverStagesTheOutside) {
  constexpr int kCommits = 600;
  safe_path_testing::use_component_walk(GetParam());
  const std::filesystem::path repo = tree_.root();
  std::filesystem::remove_all(repo / ".git");  // the tree's stand-in for git's data
  ASSERT_EQ(test::run_process({"git", "init", "-q", repo.string()}).exit_code, 0);
  auto stored = [&](const std::string& bytes) {
    auto hashed = test::run_process({"git", "-C", repo.string(), "hash-object", "--stdin"}, {}, 30000, bytes);
    std::string id = hashed.out.substr(0, hashed.out.find('\n'));
    return test::run_process({"git", "-C", repo.string(), "cat-file", "-e", id}).exit_code == 0;
  };
  start_swapping();
  int commits = 0;
  for (int round = 0; round < kCommits; ++round) {
    if (stage_and_commit(repo, {"sw/f"}, "round", tree_.root()).ok()) ++commits;
  }
  stop_swapping();
  EXPECT_FALSE(stored("secret!"));
  EXPECT_TRUE(stored("in"));
  EXPECT_GT(commits, 0);
  EXPECT_GT(swaps_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SwapRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openat_walk" : "openat2"; });

// The same race against the plain check-then-use: the checked path is opened as it is.
using CheckThenUse = SwapRace;
TEST_F(CheckThenUse, ReadsOutsideTheRoot) {
  start_swapping();
  int secret_reads = 0;
  for (int round = 0; round < 10 * kRounds && secret_reads == 0; ++round) {
    auto joined = list_.resolve_within_root("ds", "sw/f");
    if (!joined) continue;
    int fd = ::open(joined->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "secret!") ++secret_reads;
  }
  EXPECT_GT(secret_reads, 0);
}

}  // namespace
}  // namespace riruza
