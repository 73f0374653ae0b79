#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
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

// Whether a read under NoWait can take what the page cache holds in `dir`'s file system: tmpfs and
// overlayfs, among others, cannot tell, and every such read has to go where it may wait.
bool reads_cache_without_waiting(const std::filesystem::path& dir) {
  write_file(dir / "probe", "probe");
  UniqueFd fd(::open((dir / "probe").c_str(), O_RDONLY | O_CLOEXEC));
  char c;
  if (!fd || ::read(fd.get(), &c, 1) != 1) return false;
  NoWait scope;
  return !throws_would_block([&] { (void)read_to_end(fd.get(), kNoReadLimit, 5); });
}

// Every call that cannot finish without waiting throws under NoWait, and does its usual work
// outside it; what the cache holds is read the same either way.
TEST(NoWait, CallsThatWouldWaitThrowAndTheRestGiveWhatTheyGiveOutside) {
  TempDir temp;
  std::unique_ptr<test::ScratchMount> ext4;
  std::filesystem::path dir = temp.path();
  if (!reads_cache_without_waiting(dir)) {
    std::string why_not;
    ext4 = test::ScratchMount::make("ext4", &why_not);
    if (!ext4) GTEST_SKIP() << "the temporary folder's file system cannot read without waiting, and " << why_not;
    dir = ext4->path();
    ASSERT_TRUE(reads_cache_without_waiting(dir));
  }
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

TEST(NoWait, LocalFileSystemsAreThoseThatNeverWaitForAServer) {
  for (const char* local : {"ext4", "ext3", "ext2", "xfs", "btrfs", "f2fs", "tmpfs", "overlay", "zfs", "vfat", "exfat",
                            "ntfs3"}) {
    EXPECT_TRUE(is_local_file_system(local)) << local;
  }
  for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "fuse", "fuseblk", "fuse.sshfs", "proc",
                             "sysfs", "overlayfs", "", "ext"}) {
    EXPECT_FALSE(is_local_file_system(remote)) << remote;
  }
}

// Where the temporary folder is in a container or a RAM disk: the files there count as local, and a
// read under NoWait gives what the file holds or goes where it may wait, never anything else.
TEST(NoWait, ContainerAndMemoryFileSystemsCountAsLocal) {
  std::string skipped;
  for (const char* kind : {"overlay", "tmpfs"}) {
    std::string why_not;
    auto mount = test::ScratchMount::make(kind, &why_not);
    if (!mount) {
      skipped += why_not + "; ";
      continue;
    }
    write_file(mount->path() / "a.txt", "contents");
    UniqueFd fd(::open((mount->path() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << kind;
    NoWait scope;
    EXPECT_FALSE(throws_would_block([&] { require_local_file_under_no_wait(fd.get()); })) << kind;
    std::string read = "(went where it may wait)";
    (void)throws_would_block([&] { read = read_to_end(fd.get(), kNoReadLimit, 8)->bytes; });
    EXPECT_TRUE(read == "contents" || read == "(went where it may wait)") << kind << ": " << read;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace riruza
