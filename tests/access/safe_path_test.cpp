#include "access/safe_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "access/allowlist.hpp"
#include "access/containment.hpp"
#include "containment_tree.hpp"
#include "../support/file_faults.hpp"
#include "util/files.hpp"

namespace riruza {
namespace {

using test::ContainmentTree;
using Snapshot = std::map<std::string, std::string>;

// Everything below `dir`, links not followed: "d", "f:<bytes>" or "l:<target>" per relative path.
void snapshot_into(const std::filesystem::path& dir, const std::string& prefix, Snapshot& out) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string rel = prefix + e.path().filename().string();
    auto status = e.symlink_status();
    if (std::filesystem::is_symlink(status)) {
      out[rel] = "l:" + std::filesystem::read_symlink(e.path()).string();
    } else if (std::filesystem::is_directory(status)) {
      out[rel] = "d";
      snapshot_into(e.path(), rel + "/", out);
    } else {
      out[rel] = "f:" + test::read_file(e.path());
    }
  }
}

// The tree below `base`, with the base itself written "{T}" inside link targets.
Snapshot snapshot(const std::filesystem::path& base) {
  Snapshot out;
  snapshot_into(base, "", out);
  for (auto& [path, what] : out) {
    if (auto at = what.find(base.string()); at != std::string::npos) what.replace(at, base.string().size(), "{T}");
  }
  return out;
}

// What changed from `a` to `b`, one line per path; empty when nothing did.
std::string difference(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [path, what] : a) {
    auto it = b.find(path);
    if (it == b.end()) out += "- " + path + "\n";
    else if (it->second != what) out += "~ " + path + " " + what + " -> " + it->second + "\n";
  }
  for (const auto& [path, what] : b) {
    if (!a.contains(path)) out += "+ " + path + " " + what + "\n";
  }
  return out;
}

std::string errno_text(int errnum) {
  const char* name = ::strerrorname_np(errnum);
  return std::string("error ") + (name != nullptr ? name : std::to_string(errnum));
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return errno_text(ec.value());
  return "error " + ec.message();
}

std::string stat_text(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "ok dir";
  if (S_ISLNK(st.st_mode)) return "ok link";
  return "ok file " + std::to_string(st.st_size);
}

std::string plain_result(int rc, const std::string& detail = "") {
  return rc == 0 ? "ok" + detail : errno_text(errno);
}

std::string layer_status(const Status<std::error_code>& r) { return r ? "ok" : error_text(r.error()); }

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno_text(errno);
    if (n == 0) return "ok " + out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string list_fd(int fd) {
  DIR* dir = ::fdopendir(fd);
  std::set<std::string> names;
  while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  std::string out = "ok";
  for (const auto& n : names) out += " " + n;
  return out;
}

// The reference: the plain path operations on the joined path, as the unguarded design runs them
// (create_dir_all: mkdir first, then the parents; remove_dir_all: children through descriptors,
// the folder itself by its path).
int plain_create_dir_all(const std::string& p) {
  auto is_dir = [&] {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (p.empty() || ::mkdir(p.c_str(), 0777) == 0) return 0;
  int first = errno;
  if (first != ENOENT) return is_dir() ? 0 : first;
  auto parent = parent_of(p);
  if (!parent) return ENOENT;
  if (int rc = plain_create_dir_all(parent->native()); rc != 0) return rc;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int second = errno;
  return is_dir() ? 0 : second;
}

int plain_remove_children(int fd) {
  DIR* dir = ::fdopendir(fd);
  int rc = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      rc = plain_remove_children(child);
      if (rc == 0 && ::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) rc = errno;
    } else if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
      rc = errno;
    }
    if (rc != 0) break;
  }
  ::closedir(dir);
  return rc;
}

int plain_remove_dir_all(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(p.c_str()) == 0 ? 0 : errno;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int rc = plain_remove_children(fd); rc != 0) return rc;
  return ::rmdir(p.c_str()) == 0 ? 0 : errno;
}

struct Op {
  std::string name;
  std::function<std::string(const std::filesystem::path& root, const std::filesystem::path& joined)> plain;
  std::function<std::string(const std::filesystem::path& root, const std::filesystem::path& joined)> layer;
};

std::string plain_stat(int (*call)(const char*, struct stat*), const std::filesystem::path& p) {
  struct stat st;
  return call(p.c_str(), &st) == 0 ? stat_text(st) : errno_text(errno);
}

std::string layer_stat(const Result<FileStat, std::error_code>& st) {
  return st ? stat_text(*st) : error_text(st.error());
}

std::string plain_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

std::vector<Op> operations() {
  using P = std::filesystem::path;
  return {
      {"stat", [](const P&, const P& j) { return plain_stat(::stat, j); },
       [](const P& r, const P& j) { return layer_stat(RootedPath(r, j).stat()); }},
      {"lstat", [](const P&, const P& j) { return plain_stat(::lstat, j); },
       [](const P& r, const P& j) { return layer_stat(RootedPath(r, j).lstat()); }},
      {"read", [](const P&, const P& j) { return plain_read(j); },
       [](const P& r, const P& j) {
         auto fd = RootedPath(r, j).open_read();
         return fd ? read_fd(fd->get()) : error_text(fd.error());
       }},
      {"read_all", [](const P&, const P& j) { return plain_read(j); },
       [](const P& r, const P& j) {
         auto bytes = RootedPath(r, j).read_all();
         return bytes ? "ok " + *bytes : error_text(bytes.error());
       }},
      {"list",
       [](const P&, const P& j) {
         int fd = ::open(j.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         return fd < 0 ? errno_text(errno) : list_fd(fd);
       },
       [](const P& r, const P& j) {
         auto fd = RootedPath(r, j).open_dir();
         return fd ? list_fd(fd->release()) : error_text(fd.error());
       }},
      {"write",
       [](const P&, const P& j) {
         int fd = ::open(j.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
         if (fd < 0) return errno_text(errno);
         ssize_t n = ::write(fd, "new", 3);
         ::close(fd);
         return "ok " + std::to_string(n);
       },
       [](const P& r, const P& j) {
         auto n = RootedPath(r, j).write_all("new");
         return n ? "ok " + std::to_string(*n) : error_text(n.error());
       }},
      {"create_dirs",
       [](const P&, const P& j) {
         int rc = plain_create_dir_all(j.native());
         return rc == 0 ? std::string("ok") : errno_text(rc);
       },
       [](const P& r, const P& j) { return layer_status(RootedPath(r, j).create_dirs()); }},
      {"remove_file", [](const P&, const P& j) { return plain_result(::unlink(j.c_str())); },
       [](const P& r, const P& j) { return layer_status(RootedPath(r, j).remove_file()); }},
      {"remove_dir_all",
       [](const P&, const P& j) {
         int rc = plain_remove_dir_all(j.native());
         return rc == 0 ? std::string("ok") : errno_text(rc);
       },
       [](const P& r, const P& j) { return layer_status(RootedPath(r, j).remove_dir_all()); }},
      {"rename_from",
       [](const P& r, const P& j) { return plain_result(::rename(j.c_str(), (r / "renamed").c_str())); },
       [](const P& r, const P& j) { return layer_status(RootedPath(r, j).rename_to(RootedPath(r, r / "renamed"))); }},
      {"rename_onto",
       [](const P& r, const P& j) { return plain_result(::rename((r / "file.txt").c_str(), j.c_str())); },
       [](const P& r, const P& j) { return layer_status(RootedPath(r, r / "file.txt").rename_to(RootedPath(r, j))); }},
  };
}

struct Deviation {
  std::string op;
  std::string requested;
  std::string result;  // the use step's
  std::string change;  // what it changes in the tree (see difference())
};

const std::string kOutside = "error the path leads outside the data source root";
const std::string kRemovedA = "- R/a\n- R/a/b.txt\n- R/a/deep\n- R/a/escape_up\n- R/a/up\n";

// Where the plain operation is unsound, the use step differs:
// - a last component whose folder lies outside the root is refused (the plain call acts outside);
// - a removal that the plain sequence would half do (empty the folder, then fail to remove it by a
//   path that no longer resolves, or that rmdir refuses) either refuses before removing anything
//   or removes the folder it emptied.
const std::vector<Deviation>& deviations() {
  static const std::vector<Deviation> list = {
      {"lstat", "out_abs/back", kOutside, ""},
      {"remove_file", "out_abs/back", kOutside, ""},
      {"remove_dir_all", "out_abs/back", kOutside, ""},
      {"rename_from", "out_abs/back", kOutside, ""},
      {"rename_onto", "out_abs/back", kOutside, ""},
      {"remove_dir_all", ".", "error EINVAL", ""},
      {"remove_dir_all", "./", "error EINVAL", ""},
      {"remove_dir_all", "a/.", "error EINVAL", ""},
      {"remove_dir_all", "a/./", "error EINVAL", ""},
      {"remove_dir_all", "in_deep/..", "error ENOTEMPTY", ""},
      {"remove_dir_all", "in_rel/", "error ENOTDIR", ""},
      {"remove_dir_all", "a/escape_up/R/a", "ok", kRemovedA},
  };
  return list;
}

const Deviation* deviation_for(const std::string& op, const std::string& requested) {
  for (const auto& d : deviations()) {
    if (d.op == op && d.requested == requested) return &d;
  }
  return nullptr;
}

class UseStep : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safe_path_testing::use_component_walk(GetParam()); }
  void TearDown() override { safe_path_testing::use_component_walk(false); }
};

// Every accepted row of the containment table, every operation: the use step gives the plain
// operation's result and leaves the same tree behind, except where the plain one is unsound.
TEST_P(UseStep, AgreesWithThePlainOperationWhereNothingChanges) {
  std::size_t compared = 0;
  // A pair of identical trees, rebuilt only after an operation changed one.
  ContainmentTree plain_tree, layer_tree;
  const Snapshot pristine = snapshot(layer_tree.base());
  for (const auto& op : operations()) {
    for (const auto& row : test::containment_rows()) {
      if (row.within != test::Ok || row.requested.find('\0') != std::string::npos) continue;
      if (snapshot(plain_tree.base()) != pristine) plain_tree.rebuild();
      if (snapshot(layer_tree.base()) != pristine) layer_tree.rebuild();
      SCOPED_TRACE(op.name + " '" + row.requested + "'");
      AllowList list;
      list.entries["ds"].root_path = layer_tree.root();
      auto joined = list.resolve_within_root("ds", layer_tree.expand(row.requested));
      ASSERT_TRUE(joined.ok());

      const std::string got = op.layer(layer_tree.root(), *joined);
      if (const Deviation* d = deviation_for(op.name, row.requested)) {
        EXPECT_EQ(got, d->result);
        EXPECT_EQ(difference(pristine, snapshot(layer_tree.base())), d->change);
        continue;
      }
      const std::string want = op.plain(plain_tree.root(), plain_tree.root() / plain_tree.expand(row.requested));
      EXPECT_EQ(got, want);
      EXPECT_EQ(difference(snapshot(plain_tree.base()), snapshot(layer_tree.base())), "");
      ++compared;
    }
  }
  EXPECT_GT(compared, 450u);
}

// The folder "sw" passes the check, then becomes a link to a folder outside before the use: the
// plain operation on the checked path reaches outside, the use step refuses and touches nothing.
TEST_P(UseStep, RefusesWhatChangedBetweenCheckAndUse) {
  struct Case {
    std::string op;
    std::string requested;
    std::string plain;     // what the unguarded operation gives after the swap
    bool changes_outside;  // and whether it changes the folder outside
  };
  const Case cases[] = {
      {"stat", "sw/f", "ok file 7", false},
      {"lstat", "sw/f", "ok file 7", false},
      {"read", "sw/f", "ok secret!", false},
      {"read_all", "sw/f", "ok secret!", false},
      {"list", "sw", "ok . .. back d f only_outside secret.txt sub", false},
      {"write", "sw/f", "ok 3", true},
      {"create_dirs", "sw/newdir", "ok", true},
      {"remove_file", "sw/f", "ok", true},
      {"remove_dir_all", "sw/sub", "ok", true},
      {"rename_from", "sw/f", "ok", true},
      {"rename_onto", "sw/f", "ok", true},
  };
  for (const auto& c : cases) {
    const auto ops = operations();
    const Op& op = *std::find_if(ops.begin(), ops.end(), [&](const Op& o) { return o.name == c.op; });
    SCOPED_TRACE(c.op + " " + c.requested);
    for (bool guarded : {true, false}) {
      ContainmentTree tree;
      const auto& t = tree.base();
      test::write_file(t / "R/sw/f", "in");
      std::filesystem::create_directories(t / "R/sw/sub");
      test::write_file(t / "outside/f", "secret!");
      test::write_file(t / "outside/only_outside", "");
      test::write_file(t / "outside/sub/keep", "keep");
      AllowList list;
      list.entries["ds"].root_path = tree.root();
      auto joined = list.resolve_for_change("ds", c.requested);
      ASSERT_TRUE(joined.ok());

      std::filesystem::rename(t / "R/sw", t / "R/sw_moved");
      test::make_link((t / "outside").string(), t / "R/sw");
      const Snapshot outside = snapshot(t / "outside");
      if (guarded) {
        EXPECT_EQ(op.layer(tree.root(), *joined), kOutside);
        EXPECT_EQ(difference(outside, snapshot(t / "outside")), "");
      } else {
        EXPECT_EQ(op.plain(tree.root(), *joined), c.plain);
        EXPECT_EQ(difference(outside, snapshot(t / "outside")) != "", c.changes_outside);
      }
    }
  }
}

TEST_P(UseStep, CreatesAMissingRootAndItsFolders) {
  ContainmentTree tree;
  const auto root = tree.base() / "new-root/R";
  AllowList list;
  list.entries["ds"].root_path = root;
  auto joined = list.resolve_for_change("ds", "a/b/file.txt");
  ASSERT_TRUE(joined.ok());
  RootedPath target(root, *joined);
  EXPECT_EQ(error_text(target.write_all("x").error()), "error ENOENT");
  ASSERT_TRUE(target.parent()->create_dirs().ok());
  ASSERT_TRUE(target.write_all("x").ok());
  EXPECT_EQ(test::read_file(root / "a/b/file.txt"), "x");
  // The parent of the root itself (when the root is the path) exists: nothing to create.
  EXPECT_TRUE(RootedPath(root, *list.resolve_for_change("ds", "")).parent()->create_dirs().ok());
}

TEST_P(UseStep, RootThatIsAFileOrALink) {
  ContainmentTree tree;
  // A root written as a link to the real folder is the folder.
  RootedPath via_link(tree.base() / "R_link", tree.base() / "R_link/a/b.txt");
  EXPECT_EQ(*via_link.read_all(), "b");
  EXPECT_TRUE(via_link.remove_file().ok());
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "a/b.txt"));
  // A grant whose root is a file reaches that file and nothing below it.
  RootedPath file_root(tree.root() / "file.txt", tree.root() / "file.txt/");
  EXPECT_EQ(error_text(file_root.read_all().error()), "error ENOTDIR");
  RootedPath file_itself(tree.root() / "file.txt", tree.root() / "file.txt");
  EXPECT_EQ(*file_itself.read_all(), "inside");
}

TEST_P(UseStep, DescriptorsAreCloseOnExec) {
  ContainmentTree tree;
  auto close_on_exec = [](const Result<UniqueFd, std::error_code>& fd) {
    return fd.ok() && (::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) != 0;
  };
  EXPECT_TRUE(close_on_exec(RootedPath(tree.root(), tree.root() / "file.txt").open_read()));
  EXPECT_TRUE(close_on_exec(RootedPath(tree.root(), tree.root() / "new.txt").open_write({})));
  EXPECT_TRUE(close_on_exec(RootedPath(tree.root(), tree.root() / "a").open_dir()));
}

TEST_P(UseStep, TextsTheSystemCannotTake) {
  ContainmentTree tree;
  RootedPath with_nul(tree.root(), tree.root() / std::string("file.txt\0/../../outside", 23));
  EXPECT_EQ(with_nul.read_all().error(), SafePathErrc::nul_in_path);
  EXPECT_EQ(with_nul.read_all().error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(with_nul.remove_file().error(), SafePathErrc::nul_in_path);
  // The plain call refuses a path of PATH_MAX bytes even where a pinned relative one would work.
  std::string long_name = tree.root().string() + "/";
  while (long_name.size() < 4096) long_name += "a/";
  EXPECT_EQ(RootedPath(tree.root(), long_name).stat().error(), std::errc::filename_too_long);
  EXPECT_EQ(RootedPath(tree.root(), long_name).create_dirs().error(), std::errc::filename_too_long);
}

TEST_P(UseStep, RemovingAFolderLeavesLinkTargetsAlone) {
  ContainmentTree tree;
  const auto& t = tree.base();
  std::filesystem::create_directories(t / "R/victim/deeper");
  test::make_link((t / "outside").string(), t / "R/victim/to_outside");
  test::make_link("../../outside/secret.txt", t / "R/victim/deeper/to_secret");
  test::make_link((t / "R/a").string(), t / "R/victim/to_a");
  const Snapshot outside = snapshot(t / "outside");
  ASSERT_TRUE(RootedPath(tree.root(), tree.root() / "victim").remove_dir_all().ok());
  EXPECT_FALSE(std::filesystem::exists(t / "R/victim"));
  EXPECT_EQ(difference(outside, snapshot(t / "outside")), "");
  EXPECT_EQ(test::read_file(t / "R/a/b.txt"), "b");
  // A link to a folder is removed as a link.
  ASSERT_TRUE(RootedPath(tree.root(), tree.root() / "in_rel").remove_dir_all().ok());
  EXPECT_TRUE(std::filesystem::exists(t / "R/a/b.txt"));
}

TEST_P(UseStep, WalksAFolderThroughItsEntries) {
  ContainmentTree tree;
  RootedPath folder(tree.root(), tree.root() / "a/");
  auto fd = folder.open_dir();
  ASSERT_TRUE(fd.ok());
  DIR* dir = ::fdopendir(fd->release());
  std::set<std::string> seen;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    auto own = folder.child(e->d_name).lstat();
    auto followed = folder.child(e->d_name).stat();
    seen.insert(std::string(e->d_name) + " " + (own ? stat_text(*own) : error_text(own.error())) + " / " +
                (followed ? stat_text(*followed) : error_text(followed.error())));
  }
  ::closedir(dir);
  EXPECT_EQ(seen, (std::set<std::string>{"b.txt ok file 1 / ok file 1", "deep ok dir / ok dir",
                                          "escape_up ok link / " + kOutside, "up ok link / ok dir"}));
}

TEST_P(UseStep, RemovingTheRootRemovesTheDataSource) {
  ContainmentTree tree;
  AllowList list;
  list.entries["ds"].root_path = tree.root();
  RootedPath whole(tree.root(), *list.resolve_for_change("ds", ""));
  ASSERT_TRUE(whole.stat().ok());
  ASSERT_TRUE(whole.remove_dir_all().ok());
  EXPECT_FALSE(std::filesystem::exists(tree.root()));
  EXPECT_TRUE(std::filesystem::exists(tree.base() / "outside/secret.txt"));
}

// A write that fails part way (here at a file-size limit, as on a full disk) leaves the old file
// whole and nothing new beside it; written in place, the file would hold the first bytes only.
TEST_P(UseStep, AFailedWriteLeavesTheOldFileWhole) {
  ContainmentTree tree;
  test::write_file(tree.root() / "a/data.bin", std::string(2000, 'o'));
  const Snapshot before = snapshot(tree.base());
  {
    test::FileSizeLimit limit(3000);
    for (const char* requested : {"a/data.bin", "in_rel/data.bin", "a/new.bin"}) {
      SCOPED_TRACE(requested);
      auto written = RootedPath(tree.root(), tree.root() / requested).write_all(std::string(5000, 'n'));
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), std::errc::file_too_large);
    }
  }
  EXPECT_EQ(difference(before, snapshot(tree.base())), "");
}

// A link inside the root is written through: the file it names gets the bytes, the link stays.
TEST_P(UseStep, WritingThroughALinkReplacesTheFileItNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"in_file", "~ R/file.txt f:inside -> f:new\n"},
      {"in_rel/b.txt", "~ R/a/b.txt f:b -> f:new\n"},
      {"chain1/b.txt", "~ R/a/b.txt f:b -> f:new\n"},
      {"{T}/R_link/file.txt", "~ R/file.txt f:inside -> f:new\n"},
      {"in_abs/new.txt", "+ R/a/new.txt f:new\n"},
  };
  for (const auto& [requested, change] : cases) {
    SCOPED_TRACE(requested);
    ContainmentTree tree;
    const Snapshot before = snapshot(tree.base());
    auto written = RootedPath(tree.root(), tree.root() / tree.expand(requested)).write_all("new");
    ASSERT_TRUE(written.ok()) << error_text(written.error());
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(difference(before, snapshot(tree.base())), change);
  }
}

// The new file takes the old one's place with its permission bits and, for root, its owner; a file
// that did not exist gets what open(2) would give it.
TEST_P(UseStep, AReplacedFileKeepsItsModeAndOwner) {
  ContainmentTree tree;
  const bool root = ::geteuid() == 0;
  for (mode_t mode : std::initializer_list<mode_t>{0600, 0640, 0755, 0444, 04755, 02750}) {
    SCOPED_TRACE(mode);
    const auto path = tree.root() / "a/kept.bin";
    test::write_file(path, "old");
    // chown(2) clears the set-id bits, so it goes first.
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    struct stat old_st {};
    ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
    ASSERT_TRUE(RootedPath(tree.root(), path).write_all("new").ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_NE(st.st_ino, old_st.st_ino);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, old_st.st_uid);
    EXPECT_EQ(st.st_gid, old_st.st_gid);
  }
  const mode_t old_mask = ::umask(027);
  auto written = RootedPath(tree.root(), tree.root() / "a/fresh.bin").write_all("x");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  struct stat st {};
  ASSERT_EQ(::stat((tree.root() / "a/fresh.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A FIFO (directly or through a link) is neither waited on nor replaced: opening one for reading
// or writing would wait for its other end, forever if nobody comes.
TEST_P(UseStep, NeverWaitsOnOrReplacesWhatIsNotARegularFile) {
  ContainmentTree tree;
  const auto fifo = tree.root() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::make_link("pipe", tree.root() / "to_pipe");
  test::FifoWatchdog watchdog(fifo);
  const std::error_code refused = files::FileErrc::not_regular_file;
  for (const char* requested : {"pipe", "to_pipe"}) {
    SCOPED_TRACE(requested);
    RootedPath target(tree.root(), tree.root() / requested);
    auto read = target.open_read();
    EXPECT_EQ(read.ok() ? std::error_code() : read.error(), refused);
    auto bytes = target.read_all();
    EXPECT_EQ(bytes.ok() ? std::error_code() : bytes.error(), refused);
    // Without a reader the system itself refuses a FIFO opened for writing without waiting.
    auto opened = target.open_write({});
    EXPECT_EQ(opened.ok() ? std::error_code() : opened.error(), std::errc::no_such_device_or_address);
    auto written = target.write_all("x");
    EXPECT_EQ(written.ok() ? std::error_code() : written.error(), refused);
  }
  EXPECT_FALSE(watchdog.fired()) << "an open waited for the FIFO's other end";
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((tree.root() / "to_pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(refused.message(), "it is not a regular file");
}

// The disk itself full: a small file system of its own, mounted in a private mount namespace (a
// child process, since a process with threads cannot leave its namespace).
TEST(ReplacingWrite, AFullDiskLeavesTheOldFileWhole) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(77);
    }
    const std::string old_bytes(200 * 1024, 'o');
    test::write_file(root / "data.bin", old_bytes);
    auto written = RootedPath(root, root / "data.bin").write_all(std::string(500 * 1024, 'n'));
    std::string report = written.ok() ? "written" : error_text(written.error());
    report += test::read_file(root / "data.bin") == old_bytes ? ", old file whole" : ", old file changed";
    for (const auto& name : test::names_in(root)) report += ", " + name;
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  auto [report, status] = test::child_report(pid, out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN and unshare)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "error ENOSPC, old file whole, data.bin");
}

// Permission failures come from the system as they would for the plain call; as root nothing is
// refused, so the comparison runs in a child that has dropped to an unprivileged user.
TEST(UseStepUnprivileged, PermissionFailuresAreTheSystemsOwn) {
  ContainmentTree tree;
  const auto& t = tree.base();
  test::write_file(t / "R/locked/f", "x");
  test::write_file(t / "R/xonly/f", "x");
  test::write_file(t / "R/ro/file", "x");
  test::write_file(t / "R/ro/open", "x");
  std::filesystem::permissions(t / "R/ro/open", std::filesystem::perms(0666));
  test::write_file(t / "R/rw/readonly", "x");
  std::filesystem::permissions(t / "R/rw", std::filesystem::perms(0777));
  std::filesystem::permissions(t / "R/rw/readonly", std::filesystem::perms(0444));
  std::filesystem::permissions(t, std::filesystem::perms(0755));
  std::filesystem::permissions(t / "R/locked", std::filesystem::perms(0700));
  std::filesystem::permissions(t / "R/xonly", std::filesystem::perms(0711));
  std::filesystem::permissions(t / "R/ro", std::filesystem::perms(0755));
  struct Case {
    std::string op, requested, result;
  };
  const std::string denied = "error EACCES";
  const std::vector<Case> cases = {
      {"stat", "locked/f", denied},        {"read_all", "locked/f", denied},   {"lstat", "locked", "ok dir"},
      {"list", "xonly", denied},           {"read", "xonly/f", "ok x"},        {"stat", "xonly/missing", "error ENOENT"},
      {"write", "ro/new", denied},         {"write", "ro/file", denied},       {"create_dirs", "ro/new/x", denied},
      {"remove_file", "ro/file", denied},  {"remove_dir_all", "locked", denied}, {"rename_from", "ro/file", denied},
      // A folder that refuses new files leaves only the in-place write for a file it holds, and a
      // file that refuses writes is not replaced although its folder would allow it.
      {"write", "ro/open", "ok 3"},        {"write", "rw/readonly", denied},
  };
  auto compare = [&] {
    std::string mismatches;
    const auto ops = operations();
    for (const auto& c : cases) {
      const Op& op = *std::find_if(ops.begin(), ops.end(), [&](const Op& o) { return o.name == c.op; });
      const std::string got = op.layer(tree.root(), tree.root() / c.requested);
      const std::string want = op.plain(tree.root(), tree.root() / c.requested);
      if (got != want || got != c.result) mismatches += c.op + " " + c.requested + ": " + got + " / " + want + "\n";
    }
    return mismatches;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(compare(), "");
    return;
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const std::string mismatches = compare();
    (void)!::write(out[1], mismatches.data(), mismatches.size());
    ::_exit(mismatches.empty() ? 0 : 1);
  }
  auto [report, status] = test::child_report(pid, out);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The one-step way in for reads either leaves the decision to the full rule or reaches exactly the
// file that the full rule accepts and the use step then reaches, for every row of the table.
TEST(OneStepRead, ReachesOnlyWhatTheFullRuleAcceptsAndTheSameFile) {
  ContainmentTree tree;
  AllowList list;
  list.entries["ds"].root_path = tree.root();
  std::map<std::string, bool> reached;
  for (const auto& row : test::containment_rows()) {
    const std::string requested = tree.expand(row.requested);
    SCOPED_TRACE("'" + requested + "'");
    // Another process renaming anything makes a walk with ".." give up now and then: try again.
    auto pinned = open_beneath_root(tree.root(), requested);
    for (int again = 0; again < 50 && !pinned; ++again) pinned = open_beneath_root(tree.root(), requested);
    reached[row.requested] = pinned.has_value();
    if (!pinned) continue;
    auto joined = list.resolve_within_root("ds", requested);
    ASSERT_TRUE(joined.ok());
    auto full = RootedPath(tree.root(), *joined).stat();
    ASSERT_TRUE(full.ok()) << error_text(full.error());
    struct stat st;
    ASSERT_EQ(::fstat(pinned->get(), &st), 0);
    EXPECT_EQ(st.st_dev, full->st_dev);
    EXPECT_EQ(st.st_ino, full->st_ino);
  }
  // Links and ".." that stay inside the root are reached at once; absolute texts and links, ".."
  // above the root, dangling links, loops and missing parts are left to the full rule.
  const std::map<std::string, bool> edges = {
      {"", true},          {"a//b.txt/", false},        {"in_rel/b.txt", true},      {"chain1/b.txt", true},
      {"a/up/file.txt", true}, {"in_deep/../b.txt", true}, {"a/../file.txt", true},  {"in_abs/b.txt", false},
      {"{T}/R/file.txt", false}, {"../R/file.txt", false}, {"a/escape_up/R/a", false}, {"out_rel", false},
      {"out_abs/back/b.txt", false}, {"dangling", false},  {"loop1", false},         {"missing/../file.txt", false},
      {"file.txt/x", false}, {"new/dir/file", false},     {".git/config", true},
  };
  for (const auto& [requested, want] : edges) EXPECT_EQ(reached.at(requested), want) << "'" << requested << "'";

  safe_path_testing::use_component_walk(true);
  EXPECT_FALSE(open_beneath_root(tree.root(), "file.txt").has_value());
  safe_path_testing::use_component_walk(false);
}

// A short text whose canonical form is longer than the system can name: the full rule cannot judge
// it and refuses it, so the one step must not reach it either.
TEST(OneStepRead, LeavesAPathTooLongToCanonicaliseToTheFullRule) {
  ContainmentTree tree;
  const std::string name(200, 'n');
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i > 0 ? "/" : "") + name;
  UniqueFd dir(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int hop = 0; hop < 3; ++hop) {
    ASSERT_EQ(::symlinkat(ten.c_str(), dir.get(), ("l" + std::to_string(hop)).c_str()), 0);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
      dir = UniqueFd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir);
    }
  }
  UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  struct stat st;
  ASSERT_EQ(::stat((tree.root() / "l0/l1/l2/f").c_str(), &st), 0);  // the system reaches it step by step
  AllowList list;
  list.entries["ds"].root_path = tree.root();
  EXPECT_FALSE(list.resolve_within_root("ds", "l0/l1/l2/f").ok());
  EXPECT_FALSE(open_beneath_root(tree.root(), "l0/l1/l2/f").has_value());
  // Too deep for the temporary folder's own clean-up, which works by paths.
  EXPECT_EQ(test::shell("rm -rf '" + (tree.root() / name).string() + "'"), 0);
}

// The same when the root itself is named through a link to a folder whose canonical form is too
// long: the requested text is short and holds no link, so only the root's link makes it too long.
TEST(OneStepRead, LeavesARootNamedThroughALinkToAVeryLongPathToTheFullRule) {
  ContainmentTree tree;
  const std::string name(203, 'n');
  std::string chain;
  UniqueFd dir(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 20; ++i) {
    chain += (i > 0 ? "/" : "") + name;
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    dir = UniqueFd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
  }
  UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::symlink(chain.c_str(), (tree.root() / "long_root").c_str()), 0);
  const auto root = tree.root() / "long_root";
  ASSERT_GE(tree.root().native().size() + 1 + chain.size() + 2, std::size_t{PATH_MAX});
  AllowList list;
  list.entries["ds"].root_path = root;
  EXPECT_FALSE(open_beneath_root(root, "f").has_value());
  // A root named plainly, with the same short text beneath it, is reached in one step.
  EXPECT_TRUE(open_beneath_root(tree.root(), "file.txt").has_value());
  EXPECT_EQ(test::shell("rm -rf '" + (tree.root() / name).string() + "'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, UseStep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openat_walk" : "openat2"; });

}  // namespace
}  // namespace riruza
