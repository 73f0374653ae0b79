/*
 * Runs BackgroundWriter on real pipes to check that it keeps the order of writes and drops those
 * over its limit without holding up the caller. In one test a thread drains the pipe all along; in
 * the other the pipe stays full until the test itself empties it.
 */
#include "util/background_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace riruza {
namespace {

using namespace std::chrono_literals;

struct DrainablePipe {
  int read_end = -1;
  int write_end = -1;
  DrainablePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~DrainablePipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything now in the pipe, without waiting for more.
  std::string take() {
    std::string out;
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    char buf[65536];
    // Once the pipe is empty the non-blocking read returns -1 and ends the loop. The flag applies
    // to this end only, so the writer still blocks.
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(BackgroundWriter, WritesEverythingInOrder) {
  DrainablePipe pipe;
  std::string all;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe.read_end, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  });
  std::string expected;
  {
    // The lines come to 208,890 bytes, well under the limit of 1 << 20, so none may be dropped
    // even if the reader lags.
    BackgroundWriter writer(pipe.write_end, 1 << 20, "test-writer");
    for (int i = 0; i < 20000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      writer.write(line);
    }
    EXPECT_TRUE(writer.flush(30s));
  }
  ::close(pipe.write_end);
  // Keeps the destructor from closing the number a second time. The close itself must come before
  // the join, because the reader stops only at end of file.
  pipe.write_end = -1;
  reader.join();
  EXPECT_EQ(all, expected);
}

TEST(BackgroundWriter, AFullDescriptorDropsWritesAndSaysSoOnceItDrains) {
  DrainablePipe pipe;
  const int capacity = ::fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_EQ(::write(pipe.write_end, std::string(static_cast<std::size_t>(capacity), '-').data(),
                    static_cast<std::size_t>(capacity)),
            capacity);  // nothing more fits: the writer's thread now waits in its first write
  BackgroundWriter writer(pipe.write_end, 100, "test-writer");
  writer.write(std::string(60, 'a'));
  writer.write(std::string(60, 'b'));  // 120 bytes would wait: dropped, at once
  writer.write(std::string(50, 'c'));  // also too many
  // The first 60 bytes still count while their write is stuck, so 50 more would make 110, over the
  // limit of 100. Nothing can leave, and the flush times out.
  EXPECT_FALSE(writer.flush(50ms));

  std::string seen = pipe.take();
  ASSERT_TRUE(writer.flush(30s));
  seen += pipe.take();
  writer.write("d\n");
  ASSERT_TRUE(writer.flush(30s));
  seen += pipe.take();
  EXPECT_EQ(seen, std::string(static_cast<std::size_t>(capacity), '-') + std::string(60, 'a') +
                      "(2 writes dropped: nobody was reading)\nd\n");
}

}  // namespace
}  // namespace riruza
