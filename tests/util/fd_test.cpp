/*
 * Checks reading a descriptor to its end, writing a whole buffer, and the handle that owns a
 * descriptor, using real pipes, files and signals. A second thread plays the other side of a pipe.
 * Since a reader finishes only at end of file, the write end has to be closed before such a thread
 * is joined. The tests that change a signal's handling put the old one back.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/fd.hpp"

namespace riruza {
namespace {

// If pipe2 fails, both handles stay empty, which the tests can check before they start a thread.
struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

bool write_whole(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // A write may take only part of the bytes or be interrupted by a signal, so the loop goes on
    // from what is already out.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes each piece once the reader has taken the one before, so that every read is a short one.
void deliver_in_pieces(int fd, const std::vector<std::string>& pieces, const std::atomic<bool>& reader_done) {
  for (const auto& piece : pieces) {
    if (!write_whole(fd, piece)) return;
    // Starts at 1 so that the pipe is asked at least once, unless the reader is done. The
    // reader_done flag is needed because a reader that stops at its limit can leave bytes behind,
    // and the count would then never reach zero.
    int pending = 1;
    while (!reader_done && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
  }
}

TEST(ReadToEnd, Cases) {
  const std::string big(200000, 'b');
  struct Case {
    const char* name;
    bool from_pipe;
    std::vector<std::string> pieces;
    std::size_t max_bytes;
    std::size_t expected;
    std::string bytes;
    bool over_limit;
  };
  // The expected size is only a hint: too small or too large, the bytes must be the same. The flag
  // over_limit is set only if there is data past max_bytes. With a limit of 6, "abc" and "def"
  // leave it false, while "abc" and "defg" give the first six bytes and true.
  const Case cases[] = {
      {"pipe in pieces", true, {"ab", "cd", "ef"}, kNoReadLimit, 0, "abcdef", false},
      {"pipe past the hint", true, {big.substr(0, 70000), big.substr(70000)}, kNoReadLimit, 10, big, false},
      {"pipe hint too large", true, {"abc"}, kNoReadLimit, 1000, "abc", false},
      {"pipe limit hit exactly", true, {"abc", "def"}, 6, 0, "abcdef", false},
      {"pipe one byte past the limit", true, {"abc", "defg"}, 6, 0, "abcdef", true},
      {"pipe empty", true, {}, kNoReadLimit, 0, "", false},
      {"pipe limit zero", true, {"x"}, 0, 0, "", true},
      {"file empty", false, {}, kNoReadLimit, 0, "", false},
      {"file empty with limit", false, {}, 0, 0, "", false},
      {"file limit hit exactly", false, {"abcd"}, 4, 4, "abcd", false},
      {"file one byte past the limit", false, {"abcde"}, 4, 4, "abcd", true},
      {"file larger than the hint", false, {big}, kNoReadLimit, 100, big, false},
      {"file sized exactly", false, {big}, kNoReadLimit, big.size(), big, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<ReadToEnd, int>> read;
    if (c.from_pipe) {
      Pipe pipe;
      // Checked before the thread exists: a failed ASSERT returns at once, and destroying a thread
      // that was not joined would end the process.
      ASSERT_TRUE(pipe.read_end);
      std::atomic<bool> reader_done{false};
      std::thread writer([&] {
        deliver_in_pieces(pipe.write_end.get(), c.pieces, reader_done);
        // Gives the reader its end of file; without it a read with no limit would wait forever.
        pipe.write_end.reset();
      });
      read.emplace(read_to_end(pipe.read_end.get(), c.max_bytes, c.expected));
      // Must be set before the join, as the writer may still be waiting for bytes that nobody will
      // take.
      reader_done = true;
      writer.join();
    } else {
      std::string all;
      for (const auto& piece : c.pieces) all += piece;
      test::write_file(dir / "f", all);
      UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      read.emplace(read_to_end(fd.get(), c.max_bytes, c.expected));
    }
    ASSERT_TRUE(*read) << read->error();
    EXPECT_EQ((*read)->bytes, c.bytes);
    EXPECT_EQ((*read)->over_limit, c.over_limit);
  }
}

TEST(ReadToEnd, FailedReadGivesErrno) {
  test::TempDir dir;
  // Opening a folder for reading works, but read on it fails, which gives a sure error without any
  // special setup.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto read = read_to_end(folder.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), EISDIR);
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) { ++g_interruptions; }

// The state letter of one of this process's threads ('S' while it sleeps in a system call).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread's name stands in parentheses and may contain a closing one itself, so the last one
  // is searched for. The state letter comes two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A signal handled without SA_RESTART makes a read that waits fail with EINTR; the read goes on.
TEST(ReadToEnd, ResumesAfterASignal) {
  struct sigaction action {}, old {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  g_interruptions = 0;

  Pipe pipe;
  ASSERT_TRUE(pipe.read_end);
  std::atomic<pid_t> reader_tid{0};
  std::optional<Result<ReadToEnd, int>> read;
  std::thread reader([&] {
    // Published before the read starts, so that the test can look up this thread's state; 0 means
    // not known yet.
    reader_tid = ::gettid();
    read.emplace(read_to_end(pipe.read_end.get()));
  });
  while (reader_tid == 0) std::this_thread::yield();
  // Each round waits until its signal has been counted. Ordinary signals do not queue, so two sent
  // close together could arrive as one and the count would never reach 3.
  for (int k = 1; k <= 3; ++k) {
    // Only a reader asleep in read(2) is interrupted; the reads the signal finds elsewhere count too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread_state(reader_tid) != 'S' && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    while (g_interruptions < k) std::this_thread::yield();
  }
  // Sent only after the third signal, so the read cannot have finished before all of them were
  // handled.
  ASSERT_TRUE(write_whole(pipe.write_end.get(), "after"));
  pipe.write_end.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(*read) << read->error();
  EXPECT_EQ((*read)->bytes, "after");
  EXPECT_FALSE((*read)->over_limit);
}

// A pipe takes a buffer's worth at a time: the write goes on through the short writes until all is
// out; when the reader goes midway, the failure and how much went out before it are both reported.
TEST(WriteAll, ThroughShortWritesAndAFailureMidway) {
  const std::string bytes(1 << 20, 'x');
  Pipe whole;
  std::string got;
  // The reader has to run alongside, because a pipe of ordinary size cannot hold the whole 1 MiB
  // and the write would block.
  std::thread reader([&] { got = read_to_end(whole.read_end.get())->bytes; });
  std::size_t written = 0;
  EXPECT_EQ(write_all(whole.write_end.get(), bytes, &written), 0);
  EXPECT_EQ(written, bytes.size());
  whole.write_end.reset();
  reader.join();
  EXPECT_EQ(got, bytes);

  struct sigaction ignore {}, old {};
  // By default SIGPIPE would end the process; when it is ignored, the write fails with EPIPE
  // instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Pipe cut;
  std::thread quitter([&] {
    char some[4096];
    // Returns only once something has been written, so the count is above zero when the read end
    // goes away. At most 4,096 bytes are taken, which leaves most of the data with nowhere to go.
    [[maybe_unused]] const ssize_t n = ::read(cut.read_end.get(), some, sizeof some);
    cut.read_end.reset();
  });
  written = 0;
  const int error = write_all(cut.write_end.get(), bytes, &written);
  quitter.join();
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(error, EPIPE);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, bytes.size());
}

TEST(UniqueFd, ClosesWhatItHolds) {
  Pipe pipe;
  // The plain number is kept so that the kernel can be asked about it later: F_GETFD gives -1 once
  // the descriptor is closed.
  const int first = pipe.read_end.get();
  UniqueFd moved(std::move(pipe.read_end));
  EXPECT_FALSE(pipe.read_end);
  EXPECT_EQ(moved.get(), first);
  moved = std::move(pipe.write_end);
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);  // the one it held is closed
  const int second = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_NE(::fcntl(second, F_GETFD), -1);  // released, not closed
  // After release() nobody would close the number, so the handle takes it back.
  moved.reset(second);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

}  // namespace
}  // namespace riruza
