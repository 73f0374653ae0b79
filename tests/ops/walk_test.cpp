// Walks over real folders: which entries a listing, search or suggestion would see.
#include "ops/walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/test_support.hpp"

namespace riruza::fs_filter {
namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

void touch(const fs::path& p, const std::string& content = "x") { test::write_file(p, content); }

// A failed git init is recorded as a fatal failure, but ASSERT_EQ returns from this helper only
// and the caller goes on. The path stands in single quotes for the shell, so it may hold spaces
// but no single quote.
void git_init(const fs::path& p) {
  fs::create_directories(p);
  ASSERT_EQ(test::shell("git init -q '" + p.string() + "'"), 0);
}

// One walk split into what it yielded and what it reported as errors. Only order keeps the
// sequence; paths() gives a set, so that tests need not depend on the order in which a folder
// lists its entries.
struct WalkResult {
  std::vector<std::string> order;  // entry paths relative to the start ("" for the start), in walk order
  std::map<std::string, WalkEntry> entries;
  std::vector<WalkError> errors;
  Set paths() const { return Set(order.begin(), order.end()); }
};

// Works on the text of the paths and resolves nothing: with start /t/a, the path /t/a/b gives "b".
// The slash in the prefix check keeps a sibling such as /t/ab from passing as an entry below /t/a.
std::string relative_to(const fs::path& path, const fs::path& start) {
  std::string p = path.string();
  std::string s = start.string();
  if (p == s) return "";
  EXPECT_EQ(p.rfind(s + "/", 0), 0u) << p;
  return p.substr(s.size() + 1);
}

// Runs the walk to its end. An error is one more item of the walk and does not end it, so errors
// are set aside and the loop goes on with the next item.
WalkResult collect(Walker walker, const fs::path& start) {
  WalkResult r;
  for (auto& item : walker) {
    if (!item.ok()) {
      r.errors.push_back(item.error());
      continue;
    }
    std::string rel = relative_to(item->path, start);
    // Has to come before the entry is stored below; a path yielded twice would otherwise overwrite
    // its first entry, and paths() would hide the repeat.
    EXPECT_EQ(r.entries.count(rel), 0u) << "yielded twice: " << rel;
    r.order.push_back(rel);
    r.entries[rel] = *item;
  }
  return r;
}

// The walk begins at start, while rules and fixed names are judged by the path from root; the
// tests vary the two separately.
WalkResult walk(const fs::path& start, const fs::path& root, bool follow = false,
                std::optional<std::size_t> depth = std::nullopt, std::shared_ptr<WalkStats> stats = nullptr) {
  return collect(build_walker_instrumented(start, root, follow, std::move(stats), depth), start);
}

// Fixed names are matched whole and by case, so Build, Target and x.git pass, while the short name
// git~1 is pruned in both spellings.
TEST(Walker, FixedNamesHiddenEntriesAndStats) {
  test::TempDir t;
  fs::path r = t.path();
  for (const char* f : {"src/main.rs", "node_modules/pkg/index.js", "target/debug/app", "dist/a.js", "build",
                        "out/o.txt", ".trash/t", ".git/HEAD", ".qx/notes", "sub/node_modules/y", "sub/Build/z",
                        "sub/out", "git~1/x", "GIT~1/y", "x.git/f", ".hidden/file", ".env", "docs/.secret",
                        "docs/readme.md", "Target/t"}) {
    touch(r / f);
  }
  auto stats = std::make_shared<WalkStats>();
  WalkResult w = walk(r, r, false, std::nullopt, stats);
  EXPECT_EQ(w.paths(), (Set{"", "src", "src/main.rs", "sub", "sub/Build", "sub/Build/z", "x.git", "x.git/f", "docs",
                            "docs/readme.md", "Target", "Target/t"}));
  EXPECT_TRUE(w.errors.empty());
  // node_modules, target, dist, build (a file), out, sub/node_modules, sub/out (a file), git~1, GIT~1; hidden
  // entries never reach the filter.
  EXPECT_EQ(stats->pruned_hardcoded.load(), 9u);
  EXPECT_EQ(stats->pruned_gitignore.load(), 0u);
  EXPECT_EQ(stats->dirs_visited.load(), 6u);
  EXPECT_EQ(stats->files_visited.load(), 5u);
  // The start is yielded but not counted: 6 folders and 5 files make 11, against 12 entries in the
  // order.
  EXPECT_EQ(stats->dirs_visited + stats->files_visited, w.order.size() - 1);
  EXPECT_GT(stats->filter_ns.load(), 0u);

  EXPECT_TRUE(w.entries[""].is_dir());
  EXPECT_EQ(w.entries[""].depth, 0u);
  EXPECT_EQ(w.entries["sub/Build/z"].depth, 3u);
  EXPECT_EQ(w.entries["sub/Build/z"].file_name, "z");
  EXPECT_EQ(w.entries["sub/Build/z"].type, FileType::Regular);
}

// Checks only that a folder precedes what it holds; the order among siblings is left open. The 11
// entries are the start, the five folders a, a/b, a/b/c, g and g/h, and the five files.
TEST(Walker, FolderComesBeforeItsContents) {
  test::TempDir t;
  for (const char* f : {"a/b/c/d", "a/b/e", "a/f", "g/h/i", "j"}) touch(t / f);
  WalkResult w = walk(t.path(), t.path());
  ASSERT_EQ(w.order.size(), 11u);
  EXPECT_EQ(w.order.front(), "");
  std::set<std::string> seen;
  for (const auto& p : w.order) {
    auto slash = p.rfind('/');
    // For "a/b/e" the parent is "a/b"; a name without a slash, such as "j", has the start "" as
    // its parent. The start itself has none and is left out of the check.
    std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
    if (!p.empty()) {
      EXPECT_TRUE(seen.count(parent)) << p << " before its folder";
    }
    seen.insert(p);
  }
}

TEST(Walker, StartInsideFixedFolder) {
  test::TempDir t;
  touch(t / "node_modules/pkg/index.js");
  touch(t / "node_modules/pkg/lib/util.js");
  fs::path start = t / "node_modules/pkg";
  // The fixed name lies on the entries' paths from the root: only the start is yielded.
  EXPECT_EQ(walk(start, t.path()).paths(), Set{""});
  // Relative to the start itself it does not: the contents are walked.
  EXPECT_EQ(walk(start, start).paths(), (Set{"", "index.js", "lib", "lib/util.js"}));
}

// Depth counts from the start, which is 0. A limit of 2 therefore still yields a/b, but not a/b/c
// at depth 3.
TEST(Walker, DepthLimit) {
  test::TempDir t;
  for (const char* f : {"a/b/c", "d"}) touch(t / f);
  EXPECT_EQ(walk(t.path(), t.path(), false, 0).paths(), Set{""});
  EXPECT_EQ(walk(t.path(), t.path(), false, 1).paths(), (Set{"", "a", "d"}));
  EXPECT_EQ(walk(t.path(), t.path(), false, 2).paths(), (Set{"", "a", "a/b", "d"}));
}

TEST(Walker, StartThatIsAFileOrMissing) {
  test::TempDir t;
  touch(t / "f.txt");
  WalkResult file = walk(t / "f.txt", t.path());
  EXPECT_EQ(file.paths(), Set{""});
  EXPECT_EQ(file.entries[""].type, FileType::Regular);
  EXPECT_EQ(file.entries[""].file_name, "f.txt");
  WalkResult missing = walk(t / "nope", t.path());
  EXPECT_TRUE(missing.order.empty());
  // ASSERT rather than EXPECT, since the next line reads errors[0], which does not exist in an
  // empty vector.
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].error_number, ENOENT);
}

// The data source's own rules, outside and inside a git repository.
class RuleWalk : public ::testing::TestWithParam<bool> {
 protected:
  // Every RuleWalk test runs once in a plain folder and once in a repository. The .git folder made
  // here is hidden, so it never shows up in the expected sets.
  void SetUp() override {
    if (GetParam()) git_init(t_.path());
  }
  test::TempDir t_;
};

// A pattern without a slash matches at any depth. The yielded set is the same in both runs, and
// only the counter tells which stage removed the three .log files.
TEST_P(RuleWalk, RootGitignoreAppliesAtAnyDepth) {
  fs::path r = t_.path();
  touch(r / ".gitignore", "*.log\n");
  for (const char* f : {"a.log", "a.txt", "sub/b.log", "sub/deep/c.log", "sub/deep/c.md"}) touch(r / f);
  auto stats = std::make_shared<WalkStats>();
  EXPECT_EQ(walk(r, r, false, std::nullopt, stats).paths(),
            (Set{"", "a.txt", "sub", "sub/deep", "sub/deep/c.md"}));
  // Outside a repository the filter prunes them; inside, the walker's own .gitignore handling does first.
  EXPECT_EQ(stats->pruned_gitignore.load(), GetParam() ? 0u : 3u);
}

TEST_P(RuleWalk, QxAllowWinsOverQxIgnore) {
  fs::path r = t_.path();
  touch(r / ".qx/ignore", "private/\n*.tmp\n");
  touch(r / ".qx/allow", "private/\n");
  for (const char* f : {"private/key.txt", "a/private/x", "a/b.tmp", "c.txt"}) touch(r / f);
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "private", "private/key.txt", "a", "a/private", "a/private/x", "c.txt"}));
  fs::remove(r / ".qx/allow");
  // The second walk sees that the allow file is gone. It prunes private, a/private and a/b.tmp,
  // which makes 3: a pruned folder counts once and its contents are never reached. The count is
  // the same inside a repository, because git's own handling does not read .qx/ignore.
  auto stats = std::make_shared<WalkStats>();
  EXPECT_EQ(walk(r, r, false, std::nullopt, stats).paths(), (Set{"", "a", "c.txt"}));
  EXPECT_EQ(stats->pruned_gitignore.load(), 3u);
}

// The later !keep.txt takes keep.txt out of the *.txt rule. No rule ignores b.md, and the negated
// allow rule must not turn into one that does.
TEST_P(RuleWalk, NegatedRulesLetEntriesPassWithoutAllowing) {
  fs::path r = t_.path();
  touch(r / ".qx/ignore", "*.txt\n!keep.txt\n");
  touch(r / ".qx/allow", "!*.md\n");  // a negated allow rule allows nothing
  for (const char* f : {"a.txt", "keep.txt", "b.md"}) touch(r / f);
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "keep.txt", "b.md"}));
}

// Neither an allow rule nor a negated ignore rule brings back a dot name, as hidden entries are
// dropped before the rules are asked.
TEST_P(RuleWalk, HiddenEntriesStayHiddenWhateverTheRules) {
  fs::path r = t_.path();
  touch(r / ".qx/allow", ".env\n.config/\n");
  touch(r / ".gitignore", "!.env\n");
  for (const char* f : {".env", ".config/x", "visible"}) touch(r / f);
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "visible"}));
}

TEST_P(RuleWalk, DotIgnoreIsHonoured) {
  fs::path r = t_.path();
  // The leading slash ties /top.txt to sub, so sub/top.txt goes while sub/c/top.txt and the
  // top.txt in the root stay. The *.tmp rule likewise leaves a.tmp alone, since it lies outside
  // sub.
  touch(r / "sub/.ignore", "*.tmp\n/top.txt\n");
  for (const char* f : {"a.tmp", "top.txt", "sub/b.tmp", "sub/top.txt", "sub/c/top.txt"}) touch(r / f);
  // ".ignore" rules are relative to their own folder, as git reads rule files.
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "a.tmp", "top.txt", "sub", "sub/c", "sub/c/top.txt"}));
}

// Rules of all folders on the chain form one set anchored at the root; inside a repository the walker
// reads each nested .gitignore the way git does as well.
TEST_P(RuleWalk, NestedGitignoreAnchoring) {
  fs::path r = t_.path();
  // A slash inside a pattern anchors it: docs/x.md is pruned, sub/docs/x.md is not, and the
  // emptied folder docs is still yielded.
  touch(r / ".gitignore", "docs/*.md\n");
  // These rules count only for entries below sub, so notes.md, notes/x.md and only.txt in the root
  // survive in both runs. The slashless notes.md removes both sub/notes.md and
  // sub/deeper/notes.md.
  touch(r / "sub/.gitignore", "notes/*.md\nnotes.md\n/only.txt\n");
  for (const char* f : {"docs/x.md", "sub/docs/x.md", "sub/notes/x.md", "notes/x.md", "sub/notes.md",
                        "sub/deeper/notes.md", "notes.md", "sub/only.txt", "only.txt"}) {
    touch(r / f);
  }
  Set expected = {"",      "docs",          "sub",           "sub/docs", "sub/docs/x.md",
                  "sub/notes", "notes", "notes/x.md", "sub/deeper", "notes.md", "only.txt"};
  if (!GetParam()) {
    // Outside a repository "notes/*.md" and "/only.txt" are anchored at the root and match nothing below sub.
    expected.insert("sub/notes/x.md");
    expected.insert("sub/only.txt");
  }
  EXPECT_EQ(walk(r, r).paths(), expected);
}

// A rule is tried on each entry's own path and not on the folders above it: "cache/" does not
// match cache/a, so a walk begun inside cache yields everything. Fixed names differ, as they count
// anywhere on the path from the root.
TEST_P(RuleWalk, StartInsideAnIgnoredFolder) {
  fs::path r = t_.path();
  touch(r / ".gitignore", "cache/\n");
  for (const char* f : {"cache/a", "cache/b/c", "x"}) touch(r / f);
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "x"}));
  EXPECT_EQ(walk(r / "cache", r).paths(), (Set{"", "a", "b", "b/c"}));
}

// The generator gives the two runs readable suffixes in place of the index 0 or 1.
INSTANTIATE_TEST_SUITE_P(OutsideAndInsideRepository, RuleWalk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InRepository" : "NoRepository"; });

TEST(Walker, GitignoreOfASubfolderNeedsARepositoryAboveTheStart) {
  test::TempDir t;
  fs::path r = t.path();
  touch(r / "proj/sub/.gitignore", "/only.txt\n");
  touch(r / "proj/sub/only.txt");
  touch(r / "proj/sub/other.txt");
  fs::path start = r / "proj/sub";
  // Searches pass the search folder as root: "/only.txt" is then anchored at the start either way.
  EXPECT_EQ(walk(start, start).paths(), (Set{"", "other.txt"}));
  // From the data source's root it is anchored there, and only git's reading prunes it.
  EXPECT_EQ(walk(start, r / "proj").paths(), (Set{"", "only.txt", "other.txt"}));
  // Written only now because it changes how the same tree is read. It lies one folder above the
  // root passed to the walk, so the lookup for a repository goes beyond that root.
  touch(r / ".git", "gitdir: elsewhere\n");  // a .git file marks a repository too
  EXPECT_EQ(walk(start, r / "proj").paths(), (Set{"", "other.txt"}));
}

// Both rule files lie above the start, one at the root and one halfway down. x.bak is removed by
// the first and x.o by the second, with no repository involved.
TEST(Walker, RulesAboveTheStartAreReadFromTheRoot) {
  test::TempDir t;
  fs::path r = t.path();
  touch(r / ".qx/ignore", "*.bak\n");
  touch(r / "a/.gitignore", "*.o\n");
  for (const char* f : {"a/b/x.bak", "a/b/x.o", "a/b/x.c"}) touch(r / f);
  EXPECT_EQ(walk(r / "a/b", r).paths(), (Set{"", "x.c"}));
}

// Each link leads to a rule that would remove a.txt, so a.txt in the result shows that neither was
// read.
TEST(Walker, RuleFilesThroughLinksAreNotRead) {
  test::TempDir t;
  fs::path r = t / "root";
  touch(t / "elsewhere/rules", "*.txt\n");
  touch(r / "a.txt");
  fs::create_directories(r / ".qx");
  fs::create_symlink(t / "elsewhere/rules", r / ".qx/ignore");
  fs::create_symlink(t / "elsewhere/rules", r / ".gitignore");
  EXPECT_EQ(walk(r, r).paths(), (Set{"", "a.txt"}));
}

TEST(Walker, LinksAreReportedAndFollowedOnlyWhenAsked) {
  test::TempDir t;
  fs::path r = t / "root";
  touch(r / "real/inner.txt");
  touch(t / "outside/secret.txt");
  fs::create_directory_symlink("real", r / "inlink");
  fs::create_directory_symlink(t / "outside", r / "outlink");
  fs::create_symlink("real/inner.txt", r / "filelink");
  fs::create_symlink("missing", r / "dangling");

  WalkResult off = walk(r, r, false);
  EXPECT_EQ(off.paths(), (Set{"", "real", "real/inner.txt", "inlink", "outlink", "filelink", "dangling"}));
  EXPECT_TRUE(off.errors.empty());
  EXPECT_EQ(off.entries["inlink"].type, FileType::Symlink);
  EXPECT_TRUE(off.entries["inlink"].is_symlink);
  // The target is the text stored in the link: a relative one stays relative and is not resolved.
  EXPECT_EQ(off.entries["inlink"].link_target, "real");
  EXPECT_EQ(off.entries["outlink"].link_target, (t / "outside").string());
  EXPECT_EQ(off.entries["dangling"].type, FileType::Symlink);
  EXPECT_FALSE(off.entries["real"].is_symlink);

  WalkResult on = walk(r, r, true);
  // A followed folder's contents are reported below the link's path, so inner.txt appears under
  // both real and inlink. Following is not confined to the root, as outlink/secret.txt shows.
  EXPECT_EQ(on.paths(), (Set{"", "real", "real/inner.txt", "inlink", "inlink/inner.txt", "outlink",
                             "outlink/secret.txt", "filelink"}));
  // When links are followed, type describes the target, and is_symlink alone still tells that a
  // link was there.
  EXPECT_EQ(on.entries["inlink"].type, FileType::Directory);
  EXPECT_TRUE(on.entries["inlink"].is_symlink);
  EXPECT_EQ(on.entries["filelink"].type, FileType::Regular);
  EXPECT_EQ(on.entries["outlink"].link_target, (t / "outside").string());
  // The dangling link cannot be followed: an error, dropped by callers.
  ASSERT_EQ(on.errors.size(), 1u);
  EXPECT_EQ(on.errors[0].kind, WalkError::Kind::Io);
  EXPECT_EQ(on.errors[0].path, r / "dangling");
}

// Both links lead back to the start folder, which the walk is still inside, so entering either
// would never end. Each gives one error in place of an entry.
TEST(Walker, LinkLoopIsReportedOnce) {
  test::TempDir t;
  fs::path r = t.path();
  touch(r / "a/f");
  fs::create_directory_symlink("..", r / "a/up");
  fs::create_directory_symlink(".", r / "self");
  WalkResult on = walk(r, r, true);
  EXPECT_EQ(on.paths(), (Set{"", "a", "a/f"}));
  ASSERT_EQ(on.errors.size(), 2u);
  for (const auto& e : on.errors) {
    EXPECT_EQ(e.kind, WalkError::Kind::LinkLoop);
    EXPECT_NE(e.to_string().find("link loop"), std::string::npos);
  }
  // Without following, both are plain link entries.
  EXPECT_EQ(walk(r, r, false).paths(), (Set{"", "a", "a/f", "a/up", "self"}));
  // At the depth limit the link is not entered, so it is no loop.
  EXPECT_EQ(walk(r, r, true, 1).paths(), (Set{"", "a", "self"}));
}

TEST(Walker, StartGivenAsOpenFolder) {
  test::TempDir t;
  fs::path r = t.path();
  touch(r / "sub/original.txt");
  // Opened before the rename, since a descriptor stays bound to the folder itself whatever name it
  // has later.
  int fd = ::open((r / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path now names another folder; the walk follows the descriptor and reports paths from the path.
  fs::rename(r / "sub", r / "moved");
  touch(r / "sub/impostor.txt");
  WalkResult w = collect(build_walker_instrumented(WalkStart{r / "sub", fd}, r, false, nullptr, std::nullopt), r / "sub");
  ::close(fd);
  EXPECT_EQ(w.paths(), (Set{"", "original.txt"}));
}

// The listing holds a descriptor of its own and counts it too. That one is in every result and
// cancels out when two counts are compared.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Walker, DeepTreesKeepFewDescriptorsOpen) {
  test::TempDir t;
  fs::path deep = t.path();
  Set expected = {""};
  std::string rel;
  // Each of the 40 levels has files beside its subfolder, so a folder may have entries left when
  // the walk comes back up to it. A walk that kept the whole chain open would need about 40
  // descriptors.
  for (int i = 0; i < 40; ++i) {
    deep /= "d" + std::to_string(i);
    // At i = 1 this turns "d0" into "d0/d1". The parentheses around the conditional are needed: +
    // binds tighter, and an empty rel would otherwise stay empty.
    rel += (rel.empty() ? "" : "/") + ("d" + std::to_string(i));
    expected.insert(rel);
    touch(deep / "f");
    touch(deep / "g");
    expected.insert(rel + "/f");
    expected.insert(rel + "/g");
  }
  int before = open_fd_count();
  int most = before;
  Set seen;
  // Stepped by hand instead of through collect, so that descriptors can be counted while the walk
  // is in the middle of the tree.
  Walker w = build_walker(WalkStart{t.path(), -1}, t.path(), false, nullptr, std::nullopt, WalkLimits{2});
  while (auto item = w.next()) {
    ASSERT_TRUE(item->ok()) << item->error().to_string();
    seen.insert(relative_to((*item)->path, t.path()));
    most = std::max(most, open_fd_count());
  }
  EXPECT_EQ(seen, expected);
  EXPECT_LE(most - before, 2);
}

TEST(Walker, FolderReplacedWhileClosedIsNotReentered) {
  test::TempDir t;
  fs::path r = t.path();
  touch(r / "a/b/c1/x");
  touch(r / "a/b/c2/x");
  Walker w = build_walker(WalkStart{r, -1}, r, false, nullptr, std::nullopt, WalkLimits{2});
  std::vector<std::string> after;
  std::vector<WalkError> errors;
  bool swapped = false;
  while (auto item = w.next()) {
    if (!item->ok()) {
      errors.push_back(item->error());
      continue;
    }
    std::string rel = relative_to((*item)->path, r);
    // Comes before the swap, so the entry that triggers it is not taken for one that followed it.
    if (swapped) after.push_back(rel);
    // Eight characters is the length of "a/b/c1/x". Either of c1 and c2 may be listed first, so
    // both are accepted.
    if (!swapped && rel.size() == 8 && rel.rfind("a/b/c", 0) == 0 && rel.back() == 'x') {
      // Inside the first of c1/c2, with a/b closed: put another folder in b's place.
      fs::rename(r / "a/b", r / "a/old");
      // The new folder has the same names inside, so a walk that went back by path alone would
      // enter it and yield a planted file.
      touch(r / "a/b/c1/planted");
      touch(r / "a/b/c2/planted");
      swapped = true;
    }
  }
  ASSERT_TRUE(swapped);
  // The message is built only when the check fails, so front() is never called on an empty vector.
  EXPECT_TRUE(after.empty()) << after.front();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, WalkError::Kind::Changed);
}

TEST(Walker, ReasonTexts) {
  EXPECT_EQ(to_string(PruneReason::Hardcoded), "hardcoded");
  EXPECT_EQ(to_string(PruneReason::GitignoreOrQxIgnore), "gitignore-or-qx-ignore");
}

}  // namespace
}  // namespace riruza::fs_filter
