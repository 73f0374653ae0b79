#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/fd.hpp"
#include "util/no_wait.hpp"

namespace riruza {
namespace {

using test::TempDir;
using test::write_file;

std::string read_whole(const std::filesystem::path& path, std::size_t expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "(not opened)";
  auto read = read_to_end(fd.get(), kNoReadLimit, expected);
  return read ? read->bytes : "(failed)";
}

bool throws_would_block(const std::function<void()>& call) {
  try {
    call();
  } catch (const WouldBlock&) {
    return true;
  }
  return false;
}

// Every call that cannot finish without waiting throws under NoWait, and does its usual work
// outside it; what the cache holds is read the same either way.
TEST(NoWait, CallsThatWouldWaitThrowAndTheRestGiveWhatTheyGiveOutside) {
  TempDir dir;
  const std::string text(3000, 'x');
  write_file(dir / "cached.txt", text);
  write_file(dir / "large.txt", std::string(NoWait::kMaxBytes + 1, 'y'));
  write_file(dir / "cold.txt", text);
  const bool cold = test::drop_from_page_cache(dir / "cold.txt");
  UniqueFd proc(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(proc);

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> waits = {
      {"a file larger than the limit", [&] { read_whole(dir / "large.txt", NoWait::kMaxBytes + 1); }},
      {"a descriptor of unknown size", [&] { read_whole(dir / "cached.txt", 0); }},
      {"a file that may be created", [&] { raw_openat2(AT_FDCWD, (dir / "new.txt").c_str(), O_WRONLY | O_CREAT, 0600, 0); }},
      {"a file of a file system whose calls may wait", [&] { require_local_file_under_no_wait(proc.get()); }},
  };
  for (const auto& c : waits) {
    NoWait scope;
    EXPECT_TRUE(throws_would_block(c.call)) << c.what;
  }
  if (cold) {
    NoWait scope;
    EXPECT_TRUE(throws_would_block([&] { read_whole(dir / "cold.txt", text.size()); })) << "a file not in the cache";
  }
  for (const auto& c : waits) EXPECT_FALSE(throws_would_block(c.call)) << c.what << ", outside NoWait";
  EXPECT_TRUE(std::filesystem::exists(dir / "new.txt"));
  EXPECT_EQ(read_whole(dir / "cold.txt", text.size()), text);

  NoWait scope;
  EXPECT_EQ(read_whole(dir / "cached.txt", text.size()), text);
  EXPECT_EQ(read_whole(dir / "cold.txt", text.size()), text) << "read back into the cache above";
}

}  // namespace
}  // namespace riruza
