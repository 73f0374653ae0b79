/*
 * Checks the log writer, the shared state and the snapshots that the UI reads, mostly by comparing
 * two views after a write: the ring's own copy and the log lines in the latest UiSnapshot. Bytes
 * enter through RingBufferWriter::write_all, which feeds standard output, the ring and the sender;
 * output can lag behind the write, so flush_standard_output comes before captured text is taken.
 * The SharedState tests check that publishing gathers the ring, the grant table and the activity
 * history into one snapshot. Two stress tests run several publishers at once and compare the final
 * snapshot with its source.
 */
#include "core/app_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "../support/memory_credential_store.hpp"

namespace riruza {
namespace {

// Returns the lines by value, so the result stays as it was while later writes change the ring.
std::vector<std::string> ring_lines(LogRing& ring) { return *ring.copy().first; }
std::vector<std::string> snapshot_lines(const UiSender& sender) { return *sender.get().log_lines; }

// One writer with a ring and a channel of its own. Members are initialised in the order of
// declaration and writer is built from the other two, so it has to stay last.
struct Writer {
  std::shared_ptr<LogRing> ring = new_log_buffer();
  UiSender sender{UiSnapshot{}};
  RingBufferWriter writer{ring, sender};

  // Writes and returns what reached standard output.
  std::string write(std::string_view bytes) {
    // The capture starts before the write and the flush ends before the capture is taken; bytes
    // still on their way would otherwise be missing from the result. A flush that runs out of its
    // 30 seconds fails the test but still returns what arrived.
    testing::internal::CaptureStdout();
    writer.write_all(bytes);
    EXPECT_TRUE(flush_standard_output(std::chrono::seconds(30)));
    return testing::internal::GetCapturedStdout();
  }
};

TEST(RingBufferWriter, SplitsEventsIntoLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A line ends at a line feed, and a carriage return directly before it goes too: "a\r\nb\n"
  // gives a and b. A return elsewhere is ordinary text, so "trailing return\r", with no line feed
  // after it, keeps it. Empty lines are dropped, while a last piece without a line feed still
  // counts as a line.
  const Case cases[] = {
      {"one\n", {"one"}},
      {"a\r\nb\n", {"a", "b"}},
      {"\n\n", {}},
      {"last piece\nwithout line feed", {"last piece", "without line feed"}},
      {"bare\rreturn\n", {"bare\rreturn"}},
      {"trailing return\r", {"trailing return\r"}},
      {"\r\n", {}},
      {"x\n\r\n\ny\r\n", {"x", "y"}},
  };
  for (const auto& c : cases) {
    // A new ring per case keeps earlier lines out of the comparison. Standard output must get the
    // bytes unchanged, blank lines and returns included.
    Writer w;
    EXPECT_EQ(w.write(c.bytes), c.bytes);
    EXPECT_EQ(ring_lines(*w.ring), c.lines) << c.bytes;
    EXPECT_EQ(snapshot_lines(w.sender), c.lines) << c.bytes;
  }
}

TEST(RingBufferWriter, EmptyLinesStillRepublishAndEmptyInputDoesNothing) {
  Writer w;
  // The version tells publication apart from content: "\n\n" adds no line and must still raise it,
  // while an empty write must leave it alone.
  std::uint64_t before = w.sender.version();
  EXPECT_EQ(w.write(""), "");
  EXPECT_EQ(w.sender.version(), before);
  w.write("\n\n");
  EXPECT_GT(w.sender.version(), before);
  EXPECT_TRUE(snapshot_lines(w.sender).empty());
}

TEST(RingBufferWriter, The501stLineDropsTheFirst) {
  Writer w;
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 500; ++i) w.writer.write_all("line " + std::to_string(i) + "\n");
  EXPECT_TRUE(flush_standard_output(std::chrono::seconds(30)));
  testing::internal::GetCapturedStdout();
  auto full = ring_lines(*w.ring);
  ASSERT_EQ(full.size(), 500u);
  EXPECT_EQ(full.front(), "line 1");
  w.write("line 501\n");
  std::vector<std::string> expected;
  for (int i = 2; i <= 501; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(ring_lines(*w.ring), expected);
  EXPECT_EQ(snapshot_lines(w.sender), expected);
  // One write of several lines keeps only the newest 500 as well.
  w.write("a\nb\n");
  auto after = ring_lines(*w.ring);
  ASSERT_EQ(after.size(), 500u);
  EXPECT_EQ(after.front(), "line 4");
  EXPECT_EQ(after.back(), "b");
}

TEST(RingBufferWriter, InvalidUtf8ReachesOnlyStandardOutput) {
  Writer w;
  w.write("kept\n");
  // Taken after the valid write, so that an equal version later shows the invalid write published
  // nothing. Standard output gets the replacement character, EF BF BD, once for each of the two
  // bad bytes.
  std::uint64_t version = w.sender.version();
  EXPECT_EQ(w.write("bad \xff\xfe line\n"), "bad \xEF\xBF\xBD\xEF\xBF\xBD line\n");
  EXPECT_EQ(ring_lines(*w.ring), std::vector<std::string>{"kept"});
  EXPECT_EQ(w.sender.version(), version);
  EXPECT_EQ(snapshot_lines(w.sender), std::vector<std::string>{"kept"});
}

// The session's own thread logs: a standard output nobody reads must not stop it.
TEST(RingBufferWriter, AStandardOutputNobodyReadsHoldsUpNoWriter) {
  Writer w;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Keeps the real standard output so that it can be put back after the pipe has taken its place
  // on descriptor 1.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  // Logs on a thread of its own, so that a write_all stuck on the full pipe shows as a timeout and
  // does not hang the test.
  auto logging = std::async(std::launch::async, [&] {
    const std::string line = std::string(200, 'x') + "\n";
    for (int i = 0; i < 1000; ++i) w.writer.write_all(line);  // 200 KB: more than the pipe holds
  });
  // Checked only after the cleanup: leaving the test here would keep descriptor 1 on the pipe, and
  // the future's destructor would wait for the stuck thread.
  const bool finished = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  // Unblocks whatever writes to the pipe: standard output now goes nowhere, and the pipe is drained.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  ::close(fds[1]);
  // read returns 0 once no write end is left. That takes both the redirect of descriptor 1 and the
  // close of fds[1] above; with either still open, the join below would not return.
  std::thread drain([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  // Flushed while descriptor 1 still leads to /dev/null, so that waiting lines do not end up in
  // the test run's own output.
  EXPECT_TRUE(flush_standard_output(std::chrono::seconds(30)));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  logging.wait();
  drain.join();
  ::close(fds[0]);

  EXPECT_TRUE(finished);
  auto lines = ring_lines(*w.ring);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), std::string(200, 'x'));
}

TEST(RingBufferWriter, OnlyLogLinesOfTheSnapshotChange) {
  Writer w;
  // The final check compares shared pointers, so it passes only if the write left this very vector
  // in the snapshot, not an equal copy.
  auto rows = std::make_shared<const std::vector<DatasourceStatusRow>>(1);
  w.sender.modify([&](UiSnapshot& s) { s.data_sources = rows; });
  w.write("x\n");
  EXPECT_EQ(w.sender.get().data_sources, rows);
}

TEST(RingBufferWriter, SetUiSenderMovesPublicationToTheNewChannel) {
  Writer w;
  w.write("before\n");
  // The old channel keeps its last snapshot. The new one gets both lines, because a publication
  // carries the whole ring and not just the newest line.
  UiSender shared{UiSnapshot{}};
  w.writer.set_ui_sender(shared);
  w.write("after\n");
  EXPECT_EQ(snapshot_lines(w.sender), std::vector<std::string>{"before"});
  EXPECT_EQ(snapshot_lines(shared), (std::vector<std::string>{"before", "after"}));
}

// Two threads that log at once: the snapshot must end with the newest ring copy, never an older one
// that was published late.
TEST(RingBufferWriter, ConcurrentWritersNeverLeaveAnOlderCopyPublished) {
  for (int round = 0; round < 20; ++round) {
    auto ring = new_log_buffer();
    auto shared = SharedState::create(ring, AllowList{}, DevicePolicy{}, std::nullopt,
                                      std::make_unique<test::MemoryCredentialStore>());
    RingBufferWriter writer(ring, shared.ui_snapshot);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    std::vector<std::thread> threads;
    // Six threads write 900 lines, more than the 500 the ring keeps, so old lines are being
    // dropped while the seventh thread republishes through the same channel.
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) writer.write_all("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) shared.publish_ui_snapshot();
    });
    for (auto& t : threads) t.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    ASSERT_EQ(*shared.ui_snapshot.get().log_lines, ring_lines(*ring)) << "round " << round;
  }
}

// A disabled grant with a different value in each text field set here, so that a swapped or lost
// field shows in the row.
DatasourceEntry entry(std::optional<std::string> project_name, std::optional<std::string> project_id) {
  DatasourceEntry e;
  e.root_path = "/srv/data";
  e.allowed_commands = {"git", "make"};
  e.disabled = true;
  e.disabled_reason = "outside the device ceiling";
  e.workspace_name = "Team";
  e.project_name = std::move(project_name);
  e.project_id = std::move(project_id);
  e.ds_name = "Data";
  return e;
}

TEST(DatasourceStatusRow, ProjectLabelAndDisplayName) {
  // The label falls back from project name to project id to a fixed text: no name and the id p-1
  // give p-1.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
      {"Apollo", "p-1", "Apollo"},
      {std::nullopt, "p-1", "p-1"},
      {std::nullopt, std::nullopt, "(unknown project)"},
  };
  for (const auto& [name, id, label] : cases) {
    auto row = datasource_status_row("ds-1", entry(name, id));
    EXPECT_EQ(row.project_label, label);
    EXPECT_EQ(row.ds_connection_id, "ds-1");
    EXPECT_EQ(row.root_path, "/srv/data");
    EXPECT_EQ(row.allowed_commands, (std::vector<std::string>{"git", "make"}));
    EXPECT_TRUE(row.disabled);
    EXPECT_EQ(row.disabled_reason, "outside the device ceiling");
    EXPECT_EQ(row.workspace_name, "Team");
    EXPECT_EQ(row.display_name, "Data");
  }
}

TEST(SharedState, StartsOfflineAndEmptyThenPublishesWhatIsThere) {
  auto ring = new_log_buffer();
  // Gives the writer a channel before the shared state exists. The early line lands in ring but is
  // published here, not in the state created later.
  Writer provisional;
  RingBufferWriter writer(ring, provisional.sender);
  testing::internal::CaptureStdout();
  writer.write_all("early line\n");
  EXPECT_TRUE(flush_standard_output(std::chrono::seconds(30)));
  testing::internal::GetCapturedStdout();
  AllowList grants;
  grants.entries.emplace("ds-1", entry("Apollo", std::nullopt));
  auto shared = SharedState::create(ring, std::move(grants), DevicePolicy{}, std::nullopt,
                                    std::make_unique<test::MemoryCredentialStore>());
  EXPECT_EQ(shared.connection_status.get(), ConnectionStatus::Offline);
  // The ring already holds a line and the table a grant, yet the new snapshot shows neither until
  // publish_ui_snapshot runs. Its lists are empty but not null.
  EXPECT_TRUE(shared.ui_snapshot.get().log_lines->empty());
  EXPECT_TRUE(shared.ui_snapshot.get().data_sources->empty());
  EXPECT_TRUE(shared.ui_snapshot.get().activity->empty());

  shared.activity_log->record(ActivityLogEntry{});
  shared.publish_ui_snapshot();
  auto snap = shared.ui_snapshot.get();
  EXPECT_EQ(*snap.log_lines, std::vector<std::string>{"early line"});
  ASSERT_EQ(snap.data_sources->size(), 1u);
  EXPECT_EQ(snap.data_sources->front().project_label, "Apollo");
  EXPECT_EQ(snap.activity->size(), 1u);

  auto copy = shared;  // copies reach the same objects
  copy.publish_status(ConnectionStatus::Connecting);
  EXPECT_EQ(shared.connection_status.get(), ConnectionStatus::Connecting);
  copy.device_policy->set(DevicePolicy{{}, {"git"}, {}, {}});
  EXPECT_EQ(shared.snapshot_device_policy().allowed_commands, std::vector<std::string>{"git"});
}

// Publishers that change the grant table and publish at once: the last snapshot shows every grant.
TEST(SharedState, ConcurrentPublishersNeverLeaveAnOlderTablePublished) {
  for (int round = 0; round < 10; ++round) {
    auto shared = SharedState::create(new_log_buffer(), AllowList{}, DevicePolicy{}, std::nullopt,
                                      std::make_unique<test::MemoryCredentialStore>());
    // A full history makes each publication slow enough for publishers to overlap.
    for (int i = 0; i < 500; ++i) shared.activity_log->record(ActivityLogEntry{});
    // Grants are only added, so a published table that shrinks was replaced by an older one.
    std::atomic<bool> publishing{true}, shrank{false};
    // Samples the table size while the publishers run. A drop reveals an older table that a later
    // publication covered up again, which the final size check would miss.
    std::thread reader([&] {
      std::size_t last = 0;
      while (publishing) {
        std::size_t now = shared.ui_snapshot.get().data_sources->size();
        if (now < last) shrank = true;
        last = now;
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // The ids combine thread and index, so the 4 times 50 inserts do not collide and the
          // last table holds 200 entries.
          shared.allow_list->with([&](AllowList& list) {
            list.entries.emplace("ds-" + std::to_string(t) + "-" + std::to_string(i), DatasourceEntry{});
          });
          shared.publish_ui_snapshot();
        }
      });
    }
    for (auto& t : threads) t.join();
    publishing = false;
    reader.join();
    ASSERT_FALSE(shrank) << "round " << round;
    ASSERT_EQ(shared.ui_snapshot.get().data_sources->size(), 200u) << "round " << round;
  }
}

}  // namespace
}  // namespace riruza
