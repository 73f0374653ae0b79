// A write replaces the file through a temporary one only where the result is the same file to
// everyone who uses it; otherwise it rewrites the file in place. Stale temporaries of a killed
// write go at the next write of the same file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/file_faults.hpp"
#include "../support/test_support.hpp"
#include "access/safe_path.hpp"

namespace riruza {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr int kCannotSetUp = 77;

std::string outcome(const Result<std::uint64_t, std::error_code>& written) {
  return written.ok() ? "ok" : "error: " + written.error().message();
}

// Runs `body` in a forked child (the test program has threads; a child has one, and may leave the
// mount namespace or drop its user). Its report, or how it ended; kCannotSetUp when it could not
// set up what the case needs.
struct ChildEnd {
  std::string report;
  int exit_code = -1;
};

ChildEnd in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int code = 0;
    std::string report;
    try {
      report = body();
    } catch (int c) {
      code = c;
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(code);
  }
  auto [report, status] = test::child_report(pid, out);
  return {report, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    throw kCannotSetUp;
  }
}

// What a user of the file sees of it: its bytes, owner, group, permission bits, link count and every
// extended attribute (POSIX ACLs are two of them).
std::string looks(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "missing";
  std::string out = test::read_file(file);
  out += " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out += std::string(" mode=") + mode + " links=" + std::to_string(st.st_nlink);
  std::string names(65536, '\0');
  ssize_t n = ::llistxattr(file.c_str(), names.data(), names.size());
  std::set<std::string> sorted;
  for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    sorted.insert(names.data() + at);
  }
  for (const auto& name : sorted) {
    std::string value(65536, '\0');
    ssize_t len = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
    value.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
    std::string hex;
    for (unsigned char c : value) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    out += " " + name + "=" + hex;
  }
  return out;
}

// A POSIX ACL as the kernel stores it: the file's owner, group and others plus one named user and
// the mask, all rw- except others r--.
std::string acl_with_named_user(uid_t named) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 6, named}, {0x04, 6, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
  std::string bytes;
  const std::uint32_t version = 2;
  bytes.append(reinterpret_cast<const char*>(&version), sizeof version);
  for (const auto& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  return bytes;
}

// Sets an attribute for a case; false when the file system cannot hold it.
bool set_attribute(const fs::path& path, const char* name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return false;
  ADD_FAILURE() << "setting " << name << " on " << path << ": " << std::strerror(errno);
  return false;
}

// Every other name of the file sees what was written; the file keeps its names and link count.
TEST(ReplacingWrite, AHardLinkedFileIsRewrittenForAllItsNames) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  test::write_file(root / "notes.txt", "old");
  ASSERT_EQ(::link((root / "notes.txt").c_str(), (root / "notes-link.txt").c_str()), 0);
  ASSERT_EQ(::link((root / "notes.txt").c_str(), (dir.path() / "outside.txt").c_str()), 0);
  auto written = RootedPath(root, root / "notes.txt").write_all("new");
  ASSERT_EQ(outcome(written), "ok");
  for (const auto& name : {root / "notes.txt", root / "notes-link.txt", dir.path() / "outside.txt"}) {
    EXPECT_EQ(test::read_file(name), "new") << name;
    EXPECT_EQ(fs::hard_link_count(name), 3u) << name;
  }
  EXPECT_EQ(test::names_in(root), (std::set<std::string>{"notes-link.txt", "notes.txt"}));
}

// Extended attributes and ACLs stay as they were, and a replaced file picks up nothing the new one
// was born with (its folder's default ACL).
TEST(ReplacingWrite, AttributesAndAclsStayAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> on_file, on_folder;
  };
  const std::string acl = acl_with_named_user(kNobody);
  const std::vector<Case> cases = {
      {"user attribute", {{"user.origin", "scan-7"}}, {}},
      {"access ACL", {{"system.posix_acl_access", acl}}, {}},
      {"both", {{"user.origin", "scan-7"}, {"system.posix_acl_access", acl}}, {}},
      {"folder's default ACL, none on the file", {}, {{"system.posix_acl_default", acl}}},
      {"default ACL on the folder, another on the file",
       {{"system.posix_acl_access", acl_with_named_user(1234)}},
       {{"system.posix_acl_default", acl}}},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto root = dir.path() / "root";
    test::write_file(root / "a/file.txt", "old");
    ASSERT_EQ(::chmod((root / "a/file.txt").c_str(), 0640), 0);
    bool held = true;
    for (const auto& [name, value] : c.on_file) held = held && set_attribute(root / "a/file.txt", name, value);
    for (const auto& [name, value] : c.on_folder) held = held && set_attribute(root / "a", name, value);
    if (!held) {
      std::printf("[  SKIPPED ] %s: the temporary folder's file system holds no such attribute\n", c.name);
      continue;
    }
    ++ran;
    std::string before = looks(root / "a/file.txt");
    ASSERT_EQ(before.substr(0, 4), "old ");
    auto written = RootedPath(root, root / "a/file.txt").write_all("new");
    ASSERT_EQ(outcome(written), "ok");
    EXPECT_EQ(looks(root / "a/file.txt"), "new " + before.substr(4));
    EXPECT_EQ(test::names_in(root / "a"), std::set<std::string>{"file.txt"});
  }
  if (ran == 0) GTEST_SKIP() << "the temporary folder's file system holds neither user attributes nor ACLs";
}

// An agent running as an ordinary user: a file it may write stays whose it was, also where it could
// not be replaced (another user's file in a sticky folder). Its own file is replaced as ever.
TEST(ReplacingWrite, AsAnOrdinaryUserTheFileStaysWhoseItWas) {
  test::TempDir dir;
  const auto root = dir.path();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Case {
    const char* folder;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t file_owner;
    gid_t file_group;
    mode_t file_mode;
  };
  const Case cases[] = {
      {"shared", 0755, kNobody, 0, kNobody, 0664},
      {"sticky", 01777, 0, 0, 0, 0666},
      {"sticky-own", 01777, 0, kNobody, kNobody, 0644},
  };
  std::string want;
  for (const auto& c : cases) {
    const auto file = root / c.folder / "file.txt";
    test::write_file(file, "old");
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown((root / c.folder).c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod((root / c.folder).c_str(), c.folder_mode), 0);
    std::string before = looks(file);
    want += std::string(c.folder) + ": ok new " + before.substr(4) + " file.txt\n";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  auto end = in_child([&] {
    become_nobody();
    std::string report;
    for (const auto& c : cases) {
      const auto file = root / c.folder / "file.txt";
      auto written = RootedPath(root, file).write_all("new");
      report += std::string(c.folder) + ": " + outcome(written) + " " + looks(file);
      for (const auto& name : test::names_in(root / c.folder)) report += " " + name;
      report += "\n";
    }
    return report;
  });
  ASSERT_NE(end.exit_code, kCannotSetUp) << "cannot become nobody";
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.report, want);
}

// A file with something mounted on it cannot be renamed over; it is written in place.
TEST(ReplacingWrite, ABindMountedFileIsWrittenInPlace) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  auto end = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      throw kCannotSetUp;
    }
    test::write_file(root / "mounted.txt", "old");
    test::write_file(dir.path() / "source.txt", "source");
    if (::mount((dir.path() / "source.txt").c_str(), (root / "mounted.txt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw kCannotSetUp;
    }
    auto written = RootedPath(root, root / "mounted.txt").write_all("new");
    std::string report = outcome(written) + " " + test::read_file(root / "mounted.txt") + " " +
                         test::read_file(dir.path() / "source.txt");
    for (const auto& name : test::names_in(root)) report += " " + name;
    return report;
  });
  if (end.exit_code == kCannotSetUp) GTEST_SKIP() << "cannot bind-mount a file here (needs CAP_SYS_ADMIN and unshare)";
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.report, "ok new new mounted.txt");
}

// A write killed part way leaves its temporary file; the next write of the same file removes it
// once it is over a minute old. Fresh ones (a write under way), other files' ones and anything
// else that merely looks alike stay.
TEST(ReplacingWrite, RemovesOnlyItsOwnStaleTemporaries) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  test::write_file(root / "data.txt", "old");
  const std::string long_a = std::string(240, 'l') + "-a.txt";
  const std::string long_b = std::string(240, 'l') + "-b.txt";
  test::write_file(root / long_a, "old");
  struct Entry {
    std::string name;
    enum { File, Folder, Link } kind;
    int age_seconds;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {".data.txt.0123456789ab.tmp", Entry::File, 120, false},
      {".data.txt.00000000beef.tmp", Entry::File, 5, true},
      {".other.txt.0123456789ab.tmp", Entry::File, 120, true},
      {".data.txt.0123456789ab.tmp.orig", Entry::File, 120, true},
      {".data.txt.0123456789.tmp", Entry::File, 120, true},
      {".data.txt.0123456789AB.tmp", Entry::File, 120, true},
      {"data.txt.0123456789ab.tmp", Entry::File, 120, true},
      {".data.txt.fedcba987654.tmp", Entry::Folder, 120, true},
      {".data.txt.aaaaaaaaaaaa.tmp", Entry::Link, 120, true},
      // A long name is cut to fit: what its start alone names may be another long name's.
      {"." + long_b.substr(0, 237) + ".0123456789ab.tmp", Entry::File, 120, true},
  };
  std::set<std::string> want = {"data.txt", long_a};
  const std::time_t now = std::time(nullptr);
  for (const auto& e : entries) {
    const auto path = root / e.name;
    if (e.kind == Entry::File) test::write_file(path, "partial");
    if (e.kind == Entry::Folder) fs::create_directory(path);
    if (e.kind == Entry::Link) fs::create_symlink("data.txt", path);
    const struct timespec times[2] = {{now - e.age_seconds, 0}, {now - e.age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.name;
    if (e.stays) want.insert(e.name);
  }
  ASSERT_EQ(outcome(RootedPath(root, root / "data.txt").write_all("new")), "ok");
  ASSERT_EQ(outcome(RootedPath(root, root / long_a).write_all("new")), "ok");
  EXPECT_EQ(test::read_file(root / "data.txt"), "new");
  EXPECT_EQ(test::names_in(root), want);

  // The fresh one, once it has aged, goes at a later write.
  const auto fresh = root / ".data.txt.00000000beef.tmp";
  const struct timespec aged[2] = {{now - 120, 0}, {now - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), aged, 0), 0);
  ASSERT_EQ(outcome(RootedPath(root, root / "data.txt").write_all("newer")), "ok");
  want.erase(fresh.filename().string());
  EXPECT_EQ(test::names_in(root), want);
}

// A folder made anew where one was (its inode number may come back) is looked through again.
TEST(ReplacingWrite, AFolderMadeAnewIsLookedThroughAgain) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  const std::time_t now = std::time(nullptr);
  const struct timespec aged[2] = {{now - 120, 0}, {now - 120, 0}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root / "a");
    test::write_file(root / "a/data.txt", "old");
    const auto stale = root / "a/.data.txt.0123456789ab.tmp";
    test::write_file(stale, "partial");
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), aged, 0), 0);
    ASSERT_EQ(outcome(RootedPath(root, root / "a/data.txt").write_all("new")), "ok");
    EXPECT_EQ(test::names_in(root / "a"), std::set<std::string>{"data.txt"});
  }
}

}  // namespace
}  // namespace riruza
