/*
 * Exercises committing listed paths through libgit2 and uses the git CLI as an independent judge
 * of the result. A file's path goes through find_git_root_within to its repository and through
 * relative_to_git_root to its name there; stage_and_commit then commits to one repository and
 * commit_groups to several. The helpers that run git rely on the HOME that GitHome sets before the
 * first test. Cases that need other permissions or limits run in a forked child, which reports
 * back as text through a pipe. Layout builds the nested and split repositories shared by the root
 * search and group tests.
 */
#include "ops/git_commit.hpp"
#include "ops/git_repository.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "../support/log_capture.hpp"
#include "../support/test_support.hpp"

namespace riruza {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;
using test::write_file;

constexpr std::string_view kOutsideWarning =
    "git repository keeps its files or git data outside the datasource root; not committing to it";
// Differs from the Fixture user in GitHome's .gitconfig, so a commit signed with the configured
// identity would be noticed.
const std::string kIdentity = "Orvanta <" RIRUZA_GIT_EMAIL ">";

// A fixed HOME for libgit2 and the git CLI alike, so the user's own configuration plays no part. It
// trusts every repository: the permission test hands its repository to another user.
class GitHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::chmod(home_->path().c_str(), 0755);
    // The folder is opened to other users (0755) above, since the child that gives up root keeps
    // this HOME and must still be able to reach the file.
    write_file(home_->path() / ".gitconfig",
               "[user]\n\tname = Fixture\n\temail = fixture@example.com\n"
               "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};
// Registered during static initialization, before the tests start. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kGitHome = ::testing::AddGlobalTestEnvironment(new GitHome);

// Drops every trailing line break, not just one: "a\n\n" becomes "a". A text compared with git()'s
// output must be trimmed the same way if it can end in a line break.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs the git CLI in `dir`; its standard output without the final line break.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = test::run_process(args);
  std::string line;
  for (const auto& a : args) line += a + " ";
  // A failing command is reported with its full command line, but the test goes on with whatever
  // the command printed.
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  return trimmed(r.out);
}

// The folder is made first because "git -C" fails on a folder that does not exist.
void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
}

// Commits through the CLI, hence as the Fixture user; it gives a test a HEAD that the code under
// test had no part in.
void commit_all(const fs::path& dir) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "fixture"});
}

// The changes of HEAD's commit, one "<status>\t<path>" per line, in git's order.
std::string changes_of_head(const fs::path& repo) {
  // Without --no-renames, a deletion and an addition with like content would merge into one "R"
  // line. The empty --format drops the commit's header, leaving the changes alone.
  return git(repo, {"show", "--no-renames", "--name-status", "--format=", "HEAD"});
}

// The empty output matters as much as the exit code: fsck exits with 0 when it merely lists
// dangling objects, so the second check also catches objects written but not referenced.
void expect_sound(const fs::path& repo) {
  auto r = test::run_process({"git", "-C", repo.string(), "fsck", "--strict", "--no-progress"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// Found roots are compared in this resolved form, as the temporary folder may itself be reached
// through a link. The path must exist, or canonical throws.
fs::path real(const fs::path& p) { return fs::canonical(p); }

// Commits in `repo`, a work tree inside the data source's root `root`.
std::string commit(const fs::path& root, const fs::path& repo, const std::vector<std::string>& paths,
                   const std::string& message = "change") {
  // A failure yields an empty id, so later comparisons with HEAD fail as well instead of reading a
  // missing value.
  auto id = stage_and_commit(repo, paths, message, root);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().raw_detail());
  return id.ok() ? *id : "";
}

TEST(StageAndCommit, FirstCommitOfAnUnbornRepositoryHasNoParent) {
  TempDir t;
  init_repo(t.path());
  write_file(t / "a.txt", "a\n");
  write_file(t / "sub/b.txt", "b\n");
  write_file(t / "untouched.txt", "not listed\n");
  const std::string message = "First commit\n\nwith a body\n";

  auto found = find_git_root_within(t / "sub/b.txt", t.path());
  ASSERT_TRUE(found.ok());
  // Settles that the optional inside the result holds a path, which the double dereference below
  // depends on.
  ASSERT_EQ(*found, real(t.path()));
  std::string id = commit(t.path(), **found, {"a.txt", "sub/b.txt"}, message);

  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD"}), id);
  EXPECT_EQ(git(t.path(), {"rev-parse", "refs/heads/main"}), id);
  EXPECT_EQ(git(t.path(), {"rev-list", "--parents", "-n", "1", "HEAD"}), id);  // no parent listed
  EXPECT_EQ(changes_of_head(t.path()), "A\ta.txt\nA\tsub/b.txt");
  EXPECT_EQ(git(t.path(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}), kIdentity + "|" + kIdentity);
  std::string raw_commit = git(t.path(), {"cat-file", "commit", "HEAD"});
  // A raw commit has its headers, a blank line and then the message. The first "\n\n" is that
  // blank line, even though this message holds another, and +2 steps over it. git() cut the final
  // line break, so the expected text is trimmed too.
  EXPECT_EQ(raw_commit.substr(raw_commit.find("\n\n") + 2), trimmed(message));
  // The index on disk matches the commit: only the unlisted file is left over.
  EXPECT_EQ(git(t.path(), {"status", "--porcelain"}), "?? untouched.txt");
  expect_sound(t.path());
}

TEST(StageAndCommit, RecordsAdditionsChangesAndDeletionsOnTopOfHead) {
  TempDir t;
  init_repo(t.path());
  write_file(t / "keep.txt", "same\n");
  write_file(t / "mod.txt", "old\n");
  write_file(t / "del.txt", "bye\n");
  write_file(t / "gone/x.txt", "x\n");
  write_file(t / "gone/deeper/y.txt", "y\n");
  fs::create_symlink("mod.txt", t / "link");
  commit_all(t.path());
  std::string before = git(t.path(), {"rev-parse", "HEAD"});

  write_file(t / "mod.txt", "new\n");
  fs::remove(t / "del.txt");
  fs::remove_all(t / "gone");
  write_file(t / "new.txt", "hello\n");
  fs::remove(t / "link");
  fs::create_symlink("keep.txt", t / "link");

  // The paths that add no change of their own are the interesting ones. "keep.txt" is unchanged,
  // "never-tracked.txt" is neither on disk nor in the index, and "keep.txt/below-a-file" treats a
  // file as a folder; none of them may fail the commit or delete keep.txt. "gone" is a removed
  // folder and stands for both tracked files that were below it.
  std::string id = commit(t.path(), t.path(), {"mod.txt", "del.txt", "gone", "new.txt", "link", "keep.txt", "never-tracked.txt",
                                     "keep.txt/below-a-file"});

  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD"}), id);
  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD^"}), before);
  EXPECT_EQ(changes_of_head(t.path()),
            "D\tdel.txt\nD\tgone/deeper/y.txt\nD\tgone/x.txt\nM\tlink\nM\tmod.txt\nA\tnew.txt");
  EXPECT_EQ(git(t.path(), {"status", "--porcelain"}), "");
  expect_sound(t.path());
}

TEST(StageAndCommit, UnchangedFilesStillMakeACommitWithTheParentsTree) {
  TempDir t;
  init_repo(t.path());
  write_file(t / "a.txt", "a\n");
  commit_all(t.path());
  std::string before = git(t.path(), {"rev-parse", "HEAD"});

  std::string id = commit(t.path(), t.path(), {"a.txt"});

  EXPECT_NE(id, before);
  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD^"}), before);
  // Equal tree ids mean equal content. "HEAD^^{tree}" reads as the parent, HEAD^, followed by
  // ^{tree}.
  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD^{tree}"}), git(t.path(), {"rev-parse", "HEAD^^{tree}"}));
  expect_sound(t.path());
}

TEST(StageAndCommit, SymbolicLinksAreStagedAsTheLinksTheyAre) {
  TempDir t;
  fs::path repo = t / "repo";
  init_repo(repo);
  write_file(repo / "target.txt", "inside\n");
  // Outside the repository but inside the data source's root, so the root check alone would not
  // keep this content out of the commit.
  write_file(t / "private/key", "SECRET KEY\n");
  struct Case {
    std::string name;
    std::string target;
  };
  const Case cases[] = {
      {"to-inside", "target.txt"},
      {"to-outside", (t / "private/key").string()},
      {"dangling", "does/not/exist"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    fs::create_symlink(c.target, repo / c.name);
    paths.push_back(c.name);
  }

  commit(t.path(), repo, paths);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ls-tree prints the mode first, and 120000 is git's mode for a symbolic link. The blob then
    // has to hold the target's text, not the content of the file it points to.
    EXPECT_EQ(git(repo, {"ls-tree", "HEAD", c.name}).substr(0, 6), "120000");
    EXPECT_EQ(git(repo, {"cat-file", "blob", "HEAD:" + c.name}), c.target);
  }
  expect_sound(repo);
}

TEST(StageAndCommit, NeverReadsThroughALinkedFolder) {
  TempDir t;
  fs::path repo = t / "repo";
  init_repo(repo);
  write_file(t / "private/key", "SECRET KEY\n");
  fs::create_symlink(t / "private", repo / "ext");
  write_file(repo / "a.txt", "a\n");
  LogCapture log;

  // "ext/key" names a real file, but the way to it leads through the link "ext". It is skipped
  // with one log entry, and a.txt from the same list is still committed.
  commit(t.path(), repo, {"ext/key", "a.txt"});

  EXPECT_EQ(git(repo, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt");
  EXPECT_EQ(log.with({"git_ops::stage_files", "\"ext/key\"", "symbolic link"}).size(), 1u);
  expect_sound(repo);
}

// Runs `body` in a child process once `prepare` has set the child up (false: it could not); the
// child's standard output comes back, none when the child could not be set up or failed.
std::optional<std::string> in_child(const std::function<bool()>& prepare, const std::function<std::string()>& body) {
  int out[2];
  // Close-on-exec keeps the pipe out of programs started by either process; a stray copy of the
  // write end would keep the parent's read loop from ending.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no destructors that would delete the parent's
  // temporary folders and does not carry on with the remaining tests. Assertions inside `body`
  // would be lost with the child, which is why the bodies return text for the parent to check.
  if (pid == 0) {
    ::close(out[0]);
    if (!prepare()) ::_exit(3);
    std::string text = body();
    ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  // The parent's copy of the write end is closed by now, so read returns 0 once the child is gone.
  // Reading comes before waitpid because a child with more text than the pipe holds would
  // otherwise block while the parent waits for it.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as a failure too, as do exit code 3 (set-up failed) and 4 (the text
  // was not written in full). Text already read is then dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Runs `body` in a child process as the unprivileged user when the tests run as root (a root process
// reads every file), else in a child as the current user; the child's standard output comes back.
std::optional<std::string> as_unprivileged(const fs::path& owned, const std::function<std::string()>& body) {
  // The files change hands first, so that the child may write to the repository once it has given
  // up root. This happens in the parent and is not undone.
  if (::geteuid() == 0) {
    auto r = test::run_process({"chown", "-R", "65534:65534", owned.string()});
    if (r.exit_code != 0) return std::nullopt;
  }
  return in_child(
      [] {
        // The order matters: after setresuid the process may no longer change its groups, so the
        // user id goes last. Setting the real, effective and saved ids together leaves no way back
        // to root. A process that is not root has nothing to give up and passes at once.
        return ::geteuid() != 0 ||
               (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                ::setresuid(65534, 65534, 65534) == 0);
      },
      body);
}

TEST(StageAndCommit, AFileThatCannotBeReadIsLeftAloneNotDeleted) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  fs::path repo = t / "repo";
  init_repo(repo);
  write_file(repo / "private.txt", "mine\n");
  write_file(repo / "locked/inside.txt", "hidden\n");
  write_file(repo / "other.txt", "one\n");
  commit_all(repo);
  // The one readable change, which shows that the commit goes ahead without the two files locked
  // below.
  write_file(repo / "other.txt", "two\n");
  write_file(repo / "private.txt", "changed but unreadable\n");
  ::chmod((repo / "private.txt").c_str(), 0);
  ::chmod((repo / "locked").c_str(), 0);

  // One path is a file with mode 0, the other lies in a folder with mode 0, so there even looking
  // the file up fails. Neither may be taken for a deleted file.
  auto result = as_unprivileged(t.path(), [&] {
    auto id = stage_and_commit(repo, {"private.txt", "locked/inside.txt", "other.txt"}, "change", t.path());
    return id.ok() ? *id : "error: " + id.error().raw_detail();
  });
  ::chmod((repo / "locked").c_str(), 0755);
  // The folder's mode was restored before this, so a skipped test also leaves a tree that can be
  // cleaned up.
  if (!result) GTEST_SKIP() << "cannot run a child process as the unprivileged user 65534";

  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), *result);
  EXPECT_EQ(changes_of_head(repo), "M\tother.txt");
  // The tree and the index are both checked: a file dropped from the index alone would turn into a
  // deletion with the next commit.
  EXPECT_EQ(git(repo, {"ls-tree", "-r", "--name-only", "HEAD"}), "locked/inside.txt\nother.txt\nprivate.txt");
  EXPECT_EQ(git(repo, {"ls-files"}), "locked/inside.txt\nother.txt\nprivate.txt");
  expect_sound(repo);
}

TEST(StageAndCommit, FailuresCarryTheLibrarysMessageClassAndCode) {
  TempDir t;
  fs::path repo = t / "repo";
  init_repo(repo);
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "folder/b.txt", "b\n");
  commit_all(repo);
  std::string head = git(repo, {"rev-parse", "HEAD"});
  // Gives a.txt something to stage. It stands first in the lists that fail on their second path,
  // so staging that reached the disk too early would show in the cached diff below.
  write_file(repo / "a.txt", "changed\n");
  fs::create_directories(t / "plain");

  struct Case {
    std::string name;
    fs::path repo;
    std::vector<std::string> paths;
    // Runs right before the attempt, not when the table is built; otherwise the lock file would be
    // there for the earlier cases too.
    std::function<void()> before;
    std::string detail_ending;
  };
  // The lock case has to stay last, since its index.lock is not removed and a later case on the
  // same repository would meet it. The endings hold just the class and code, because the message
  // in front of them is libgit2's own wording and is read from the error instead.
  const Case cases[] = {
      {"not a repository", t / "plain", {"a.txt"}, [] {}, "; class=GIT_ERROR_REPOSITORY (6); code=GIT_ENOTFOUND (-3)"},
      {"a folder", repo, {"a.txt", "folder"}, [] {}, "; class=GIT_ERROR_ODB (9); code=GIT_EDIRECTORY (-23)"},
      {"git's own data", repo, {"a.txt", ".git/config"}, [] {}, "; class=GIT_ERROR_INDEX (10); code=GIT_ERROR (-1)"},
      {"index locked by another", repo, {"a.txt"}, [&] { write_file(repo / ".git/index.lock", ""); },
       "; class=GIT_ERROR_INDEX (10); code=GIT_ELOCKED (-14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto id = stage_and_commit(c.repo, c.paths, "change", t.path());
    ASSERT_FALSE(id.ok());
    const auto* git_error = std::get_if<GitOpError::Git>(&id.error().value);
    ASSERT_NE(git_error, nullptr);
    EXPECT_EQ(id.error().to_string(), git_error->message);
    EXPECT_FALSE(git_error->message.empty());
    EXPECT_EQ(id.error().raw_detail(), git_error->message + c.detail_ending);
    // Nothing was committed, and staging stopped before the index reached the disk.
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
  }
}

TEST(StageAndCommit, ASystemFailureIsToldInTheSystemsWords) {
  // Hexadecimal noise that zlib cannot shrink below the limit: the commit object is the one write that
  // does not fit, after the blob, the tree and the index did.
  std::mt19937 noise(7);
  std::string body;
  // A random hexadecimal digit carries 4 bits, so 16384 of them hold 8192 bytes of information,
  // twice the 4096-byte limit even when packed perfectly. The fixed seed gives the same text in
  // each run.
  for (int i = 0; i < 16384; ++i) body += "0123456789abcdef"[noise() % 16];
  const std::string long_message = "change\n\n" + body + "\n";
  constexpr rlim_t kFileSizeLimit = 4096;

  struct Case {
    std::string name;
    std::string message;
    std::function<void(const fs::path& repo)> arrange;
    std::function<std::optional<std::string>(const fs::path& owned, const std::function<std::string()>&)> run;
    std::string expected;  // in the text for the hub, compared without case
  };
  const Case cases[] = {
      {"the commit object is larger than a file may grow", long_message, [](const fs::path&) {},
       [&](const fs::path&, const std::function<std::string()>& body_fn) {
         // Needs a child because the hard limit is lowered as well and would stay in force for the
         // tests that follow. SIGXFSZ would by default kill the process at the limit; when
         // ignored, the write fails with an error that can be reported. The limit covers files,
         // not the pipe that carries the answer.
         return in_child(
             [&] {
               ::signal(SIGXFSZ, SIG_IGN);
               rlimit limit{kFileSizeLimit, kFileSizeLimit};
               return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
             },
             body_fn);
       },
       "file too large"},
      {"the git folder cannot be written", "change", [](const fs::path& repo) { ::chmod((repo / ".git").c_str(), 0555); },
       as_unprivileged, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    fs::path repo = t / "repo";
    init_repo(repo);
    write_file(repo / "a.txt", "a\n");
    commit_all(repo);
    const std::string head = git(repo, {"rev-parse", "HEAD"});
    write_file(repo / "a.txt", "changed\n");
    c.arrange(repo);

    // Both outcomes become text, so an unexpected success shows up in the failure message as
    // "committed" with its id.
    auto outcome = c.run(t.path(), [&] {
      auto id = stage_and_commit(repo, {"a.txt"}, c.message, t.path());
      return id.ok() ? "committed " + *id : id.error().to_string();
    });
    ::chmod((repo / ".git").c_str(), 0755);
    if (!outcome) GTEST_SKIP() << "cannot set up the child process";

    std::string text = *outcome;
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char can have outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << *outcome;
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
    // Objects written before the failure may be left without a reference, so expect_sound would be
    // too strict here; the check is that nothing is damaged.
    EXPECT_EQ(test::run_process({"git", "-C", repo.string(), "fsck", "--no-dangling", "--no-progress"}).exit_code, 0);
  }
}

TEST(StageAndCommit, EntriesAgreeWithTheWorkTreeAsGitSeesIt) {
  TempDir t;
  init_repo(t.path());
  // The attribute covers the .txt files alone: crlf.txt is stored with plain line feeds, while
  // data.bin has no such rule.
  write_file(t / ".gitattributes", "*.txt text\n");
  write_file(t / "crlf.txt", "one\r\ntwo\r\n");
  write_file(t / "run.sh", "#!/bin/sh\n");
  ::chmod((t / "run.sh").c_str(), 0755);
  write_file(t / "data.bin", "\x01\x02\r\n");
  fs::create_symlink("data.bin", t / "link");

  commit(t.path(), t.path(), {".gitattributes", "crlf.txt", "run.sh", "data.bin", "link"});

  // Line endings as the attributes ask, the executable bit, the link as a link.
  EXPECT_EQ(git(t.path(), {"cat-file", "blob", "HEAD:crlf.txt"}), "one\ntwo");
  EXPECT_EQ(git(t.path(), {"ls-tree", "--format=%(objectmode) %(path)", "HEAD"}),
            "100644 .gitattributes\n100644 crlf.txt\n100644 data.bin\n120000 link\n100755 run.sh");
  // Without refreshing, git finds every entry's recorded size, times and mode those of the work tree.
  EXPECT_EQ(git(t.path(), {"diff-files", "--name-status"}), "");
  EXPECT_EQ(git(t.path(), {"status", "--porcelain"}), "");
  expect_sound(t.path());
}

TEST(StageAndCommit, ADetachedHeadMovesAloneAndTheReflogSaysWhatHappened) {
  TempDir t;
  init_repo(t.path());
  write_file(t / "a.txt", "a\n");
  commit(t.path(), t.path(), {"a.txt"}, "first\n\nbody");
  // "%gs" is the reflog entry's text: "(initial)" marks a commit without a parent, and only the
  // first line of the message is used, so "body" is absent. HEAD and the branch it points to both
  // get the entry.
  EXPECT_EQ(git(t.path(), {"log", "-g", "-1", "--format=%gs", "HEAD"}), "commit (initial): first");
  EXPECT_EQ(git(t.path(), {"log", "-g", "-1", "--format=%gs", "main"}), "commit (initial): first");
  write_file(t / "a.txt", "b\n");
  std::string second = commit(t.path(), t.path(), {"a.txt"}, "second");
  EXPECT_EQ(git(t.path(), {"log", "-g", "-1", "--format=%gs", "main"}), "commit: second");

  git(t.path(), {"checkout", "-q", "--detach"});
  write_file(t / "a.txt", "c\n");
  std::string detached = commit(t.path(), t.path(), {"a.txt"}, "detached");

  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD"}), detached);
  EXPECT_EQ(git(t.path(), {"rev-parse", "HEAD^"}), second);
  // With HEAD detached the branch stays where it was, so this commit is reachable through HEAD
  // alone.
  EXPECT_EQ(git(t.path(), {"rev-parse", "main"}), second);
  EXPECT_EQ(git(t.path(), {"log", "-g", "-1", "--format=%gs", "HEAD"}), "commit: detached");
  expect_sound(t.path());
}

// Another git stages files while the agent commits: whatever it staged stays staged (or is committed
// along), since the agent reads, stages and writes the index only under git's index lock.
TEST(StageAndCommit, AnotherGitsStagingIsNeverOverwritten) {
  TempDir t;
  fs::path repo = t / "repo";
  init_repo(repo);
  write_file(repo / "a.txt", "0\n");
  commit_all(repo);
  constexpr int kAdds = 40;
  // Each add is tried again until the index lock is free: git gives up at once when it meets it.
  test::BackgroundProcess other({"sh", "-c",
                                 "i=0; while [ $i -lt " + std::to_string(kAdds) + " ]; do i=$((i+1)); "
                                 "echo $i > '" + repo.string() + "'/c$i.txt; "
                                 "until git -C '" + repo.string() + "' add c$i.txt 2>/dev/null; do :; done; done"});
  int round = 0, committed = 0;
  // Runs for as long as the other process adds files, so the two overlap, and for at least 20
  // rounds, so that a quick finish of the other still leaves commits to count.
  while (other.running() || round < 20) {
    ++round;
    write_file(repo / "a.txt", std::to_string(round) + "\n");
    auto id = stage_and_commit(repo, {"a.txt"}, "round " + std::to_string(round), t.path());
    if (id.ok()) {
      ++committed;
    } else {
      // Meeting the other git's lock is the one failure allowed.
      EXPECT_NE(id.error().raw_detail().find("GIT_ELOCKED"), std::string::npos) << id.error().raw_detail();
    }
  }
  ASSERT_EQ(other.wait().exit_code, 0);

  // The added line breaks make each search match a whole line, including the first name and the
  // last, whose line break git() has cut.
  std::string listed = "\n" + git(repo, {"ls-files"}) + "\n";
  for (int i = 1; i <= kAdds; ++i) {
    const std::string name = "c" + std::to_string(i) + ".txt";
    EXPECT_NE(listed.find("\n" + name + "\n"), std::string::npos) << name << " is no longer staged";
  }
  EXPECT_GT(committed, 0);
  expect_sound(repo);
}

// Repositories nested in one another or split between "outer", which mostly serves as the data
// source's root, and "outside". "outer" and "outer/inner" have no commits yet, so a first commit
// there lists its files as added. The member order matters: `outer` and `outside` are built from
// `t`.
struct Layout {
  TempDir t;
  fs::path outer = t / "outer";
  fs::path outside = t / "outside";

  Layout() {
    init_repo(outer);
    write_file(outer / "top.txt", "top\n");
    init_repo(outer / "inner");
    write_file(outer / "inner/deep/file.txt", "deep\n");
    // A bare repository and an empty ".git" folder are no work trees: passed over.
    git(t.path(), {"init", "-q", "--bare", (outer / "bare/.git").string()});
    write_file(outer / "bare/file.txt", "in the bare one\n");
    fs::create_directories(outer / "empty/.git");
    write_file(outer / "empty/file.txt", "x\n");
    // Git data kept outside, reached five ways.
    fs::create_directories(outside);
    git(t.path(), {"init", "-q", "--separate-git-dir", (outside / "sep.git").string(), (outer / "sep").string()});
    write_file(outer / "sep/file.txt", "x\n");
    git(t.path(), {"init", "-q", "--bare", (outside / "linked.git").string()});
    fs::create_directories(outer / "linkgit");
    fs::create_symlink(outside / "linked.git", outer / "linkgit/.git");
    // A bare repository has no work tree; switching the setting off makes the folder around the
    // link count as one.
    git(outside / "linked.git", {"config", "core.bare", "false"});
    write_file(outer / "linkgit/file.txt", "x\n");
    init_repo(outer / "wt");
    // The reverse of the cases above: the git data stays inside, but the work tree it names lies
    // outside.
    git(outer / "wt", {"config", "core.worktree", (outside / "wt-files").string()});
    fs::create_directories(outside / "wt-files");
    write_file(outer / "wt/file.txt", "x\n");
    init_repo(outside / "main");
    write_file(outside / "main/m.txt", "m\n");
    commit_all(outside / "main");
    git(outside / "main", {"worktree", "add", "-q", (outer / "linked").string()});
    // Moves the worktree's private git folder inside while the shared one, with objects and refs,
    // stays outside. Both pointers are rewritten with absolute paths, since the move breaks the
    // recorded ones.
    fs::rename(outside / "main/.git/worktrees/linked", outer / "linked-gitdir");
    write_file(outer / "linked/.git", "gitdir: " + (outer / "linked-gitdir").string() + "\n");
    write_file(outer / "linked-gitdir/commondir", (outside / "main/.git").string() + "\n");
    init_repo(outer / "home");
    write_file(outer / "home/h.txt", "h\n");
    commit_all(outer / "home");
    git(outer / "home", {"worktree", "add", "-q", (outer / "wt-out").string()});
    // The mirror image: the private git folder goes outside and the shared one stays inside.
    fs::rename(outer / "home/.git/worktrees/wt-out", outside / "wt-out-gitdir");
    write_file(outer / "wt-out/.git", "gitdir: " + (outside / "wt-out-gitdir").string() + "\n");
    write_file(outside / "wt-out-gitdir/commondir", (outer / "home/.git").string() + "\n");
    // A link that leaves the root, to a repository outside it.
    fs::create_symlink(outside / "main", outer / "to-outside");
    // A ".git" file that is not a git file.
    fs::create_directories(outer / "broken");
    write_file(outer / "broken/.git", "this is not a gitdir line\n");
    // A root that is a sub-folder of a repository.
    write_file(outer / "sub-root/f.txt", "x\n");
  }
};

TEST(FindGitRootWithin, FindsTheInnermostWorkTreeInsideTheRoot) {
  Layout l;
  struct Case {
    std::string path;                     // below the temporary folder
    std::string root;                     // below the temporary folder
    std::optional<std::string> expected;  // below the temporary folder
    // Whether the refusal is logged. Finding no repository at all gives the same empty result
    // without a warning.
    bool warns = false;
  };
  // An empty root means the whole temporary folder, so the same file that is refused under "outer"
  // is accepted there, as nothing then lies outside. A refused repository ends the search:
  // outer/sep/file.txt yields nothing, although "outer" is a repository too, whereas the bare and
  // empty ".git" folders are passed over and lead up to "outer". For outer/wt the result is the
  // configured work tree, not the folder holding ".git". A deleted file is still placed by the
  // folders above it that exist.
  const Case cases[] = {
      {"outer/top.txt", "outer", "outer"},
      {"outer", "outer", "outer"},
      {"outer/inner/deep/file.txt", "outer", "outer/inner"},
      {"outer/inner/deep", "outer", "outer/inner"},
      {"outer/inner/gone/deeper/deleted.txt", "outer", "outer/inner"},
      {"outer/inner/deep/file.txt", "outer/inner/deep", std::nullopt},
      {"outer/sub-root/f.txt", "outer/sub-root", std::nullopt},
      {"outer/bare/file.txt", "outer", "outer"},
      {"outer/empty/file.txt", "outer", "outer"},
      {"outer/sep/file.txt", "outer", std::nullopt, true},
      {"outer/sep/file.txt", "", "outer/sep"},
      {"outer/linkgit/file.txt", "outer", std::nullopt, true},
      {"outer/linkgit/file.txt", "", "outer/linkgit"},
      {"outer/wt/file.txt", "outer", std::nullopt, true},
      {"outer/wt/file.txt", "", "outside/wt-files"},
      {"outer/linked/m.txt", "outer", std::nullopt, true},
      {"outer/linked/m.txt", "", "outer/linked"},
      {"outer/wt-out/h.txt", "outer", std::nullopt, true},
      {"outer/wt-out/h.txt", "", "outer/wt-out"},
      {"outer/to-outside/m.txt", "outer", std::nullopt},
      {"elsewhere/file.txt", "outer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in root '" + c.root + "'");
    // A fresh capture per case, so a warning from an earlier case is not counted again.
    LogCapture log;
    auto found = find_git_root_within(l.t / c.path, l.t / c.root);
    ASSERT_TRUE(found.ok()) << found.error().raw_detail();
    if (c.expected) {
      EXPECT_EQ(*found, std::optional<fs::path>(real(l.t / *c.expected)));
    } else {
      EXPECT_EQ(*found, std::nullopt);
    }
    EXPECT_EQ(log.with({" WARN ", "DE_Riruza::git_ops", std::string(kOutsideWarning), "folder=", "git_dir="}).size(),
              c.warns ? 1u : 0u);
  }
}

TEST(FindGitRootWithin, FailsOnAMissingRootAndOnAnUnreadableGitFile) {
  Layout l;
  // The error has two texts: a plain one from to_string and the system's own, with its number,
  // from raw_detail.
  auto missing = find_git_root_within(l.outer / "top.txt", l.t / "no-such-root");
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(std::holds_alternative<GitOpError::Io>(missing.error().value));
  EXPECT_EQ(missing.error().to_string(), "it does not exist");
  EXPECT_EQ(missing.error().raw_detail(), "No such file or directory (os error 2)");

  auto broken = find_git_root_within(l.outer / "broken/file.txt", l.outer);
  ASSERT_FALSE(broken.ok());
  const auto* git_error = std::get_if<GitOpError::Git>(&broken.error().value);
  ASSERT_NE(git_error, nullptr);
  // -3 is GIT_ENOTFOUND. A damaged ".git" file must stay distinguishable from having no
  // repository, or the search would pass it over silently.
  EXPECT_NE(git_error->code, -3);
  EXPECT_EQ(broken.error().to_string(), git_error->message);
}

TEST(RelativeToGitRoot, UsesTheRealFolderAndKeepsTheFilesOwnName) {
  TempDir t;
  fs::path repo = real(t.path()) / "repo";
  fs::create_directories(repo / "real/dir");
  fs::create_directories(t / "other");
  fs::create_symlink(repo / "real", repo / "via-link");
  fs::create_symlink(t / "other", repo / "leaves");
  fs::create_symlink("real", repo / "name-link");
  struct Case {
    std::string path;  // below the repository
    std::optional<std::string> expected;
  };
  // Links are resolved in the folder part but not in the last name: "via-link/dir/f" becomes
  // "real/dir/f", while "name-link" keeps its name so that the link itself can be staged. Folders
  // that do not exist yet are kept as written. No result means that the path leaves the repository
  // or names no file in it, as with "" and "real/..". The byte 0xFF is not valid UTF-8 and turns
  // into the replacement character U+FFFD.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"real/dir/new/file.txt", "real/dir/new/file.txt"},
      {"via-link/dir/f", "real/dir/f"},
      {"name-link", "name-link"},
      {"real//dir/./f", "real/dir/f"},
      {"leaves/f", std::nullopt},
      {"", std::nullopt},
      {"real/..", std::nullopt},
      {"real/../../outside", std::nullopt},
      {"\xff.txt", "\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relative_to_git_root((repo / c.path).string(), repo), c.expected);
  }
}

TEST(CommitGroups, OneCommitPerRepositoryAndTheLastOnesId) {
  Layout l;
  write_file(l.outer / "a.txt", "a\n");
  write_file(l.outer / "inner/b.txt", "b\n");
  write_file(l.outer / "inner/deep/c.txt", "c\n");
  RepositoryGroups groups;
  for (std::string file : {"inner/b.txt", "a.txt", "inner/deep/c.txt", "top.txt"}) {
    auto repo = find_git_root_within(l.outer / file, l.outer);
    // Checks the result and the optional inside it, as both are dereferenced below.
    ASSERT_TRUE(repo.ok() && *repo);
    auto rel = relative_to_git_root(l.outer / file, **repo);
    ASSERT_TRUE(rel);
    groups[**repo].push_back(*rel);
  }
  ASSERT_EQ(groups.size(), 2u);
  // "outer" comes first although inner/b.txt was added before a.txt: the groups are ordered by
  // path, not by insertion. Within a group the files keep the order in which they were added.
  EXPECT_EQ(groups.begin()->first, real(l.outer));
  EXPECT_EQ(groups.begin()->second, (std::vector<std::string>{"a.txt", "top.txt"}));

  int failures = 0;
  auto last = commit_groups(groups, "both", l.t.path(), [&](const GitOpError&) { ++failures; });

  ASSERT_TRUE(last.ok());
  EXPECT_EQ(failures, 0);
  // The inner repository is committed last, so its id is the one returned; the id of outer's
  // commit is not reported.
  EXPECT_EQ(**last, git(l.outer / "inner", {"rev-parse", "HEAD"}));
  EXPECT_EQ(changes_of_head(l.outer), "A\ta.txt\nA\ttop.txt");
  EXPECT_EQ(changes_of_head(l.outer / "inner"), "A\tb.txt\nA\tdeep/c.txt");
  expect_sound(l.outer);
  expect_sound(l.outer / "inner");
}

TEST(CommitGroups, AFailureInTheFirstRepositoryStillCommitsTheNext) {
  Layout l;
  write_file(l.outer / "inner/b.txt", "b\n");
  // Locks the repository that comes first in the groups, so the failure happens before the inner
  // one has its turn.
  write_file(l.outer / ".git/index.lock", "");
  RepositoryGroups groups{{real(l.outer), {"top.txt"}}, {real(l.outer / "inner"), {"b.txt"}}};

  std::vector<std::string> failures;
  auto last = commit_groups(groups, "both", l.t.path(), [&](const GitOpError& e) { failures.push_back(e.raw_detail()); });

  // The later success does not hide the failure: the overall result is the same error the callback
  // received, once.
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(failures, std::vector<std::string>{last.error().raw_detail()});
  EXPECT_NE(last.error().raw_detail().find("GIT_ELOCKED"), std::string::npos);
  EXPECT_EQ(changes_of_head(l.outer / "inner"), "A\tb.txt");
  // Called directly because git() expects exit code 0, while rev-parse reports a HEAD without a
  // commit by exit code 1.
  EXPECT_EQ(test::run_process({"git", "-C", l.outer.string(), "rev-parse", "--verify", "-q", "HEAD"}).exit_code, 1);
}

TEST(CommitGroups, NoGroupsNoCommit) {
  // Nothing to commit is a success without an id, not an error; with no groups, neither the root
  // nor the callback is needed.
  auto last = commit_groups({}, "nothing", fs::path(), nullptr);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::nullopt);
}

}  // namespace
}  // namespace riruza
