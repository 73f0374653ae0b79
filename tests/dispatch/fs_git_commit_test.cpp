// git.stageAndCommit through the router, checked with the git CLI.
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// Standard error is joined to the output so that tests can search git's error text, and so that an
// expected empty output also rules out warnings. The arguments reach the shell as they stand.
std::string git(const fs::path& repo, const std::string& args) {
  return shell_output("git -C '" + repo.string() + "' " + args + " 2>&1");
}

// Strips only the end: line breaks between names stay, so a list such as "c.txt\nsub/b.txt" can be
// compared whole.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class GitCommitTest : public DatasourceTest {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it, so the steps after it
  // still run.
  void init_repo(const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(shell("git init -q '" + dir.string() + "'"), 0);
  }

  // Requires a reply without an error, which is not yet a commit: with nothing to commit the reply
  // is still fine and says success false.
  Json commit(Json changed, const std::string& message = "from the hub") {
    return ok("git.stageAndCommit", {{"changedResources", std::move(changed)}, {"message", message}});
  }
};

TEST_F(GitCommitTest, OneCommitPerRepositoryAndTheLastOnesId) {
  init_repo(at("A"));
  init_repo(at("B"));
  write_file(at("A/a.txt"), "a");
  write_file(at("B/sub/b.txt"), "b");
  write_file(at("B/c.txt"), "c");
  // B is named first and last with A between, and its two files must still end up in one commit.
  // The id returned is B's, so repositories are not simply taken in the order in which they first
  // appear.
  Json r = commit({"B/sub/b.txt", "A/a.txt", "B/c.txt"}, "two repos");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["commitSha"], trimmed(git(at("B"), "rev-parse HEAD")));
  EXPECT_EQ(trimmed(git(at("A"), "log --format=%s")), "two repos");
  EXPECT_EQ(trimmed(git(at("A"), "show --name-only --format= HEAD")), "a.txt");
  EXPECT_EQ(trimmed(git(at("B"), "show --name-only --format= HEAD")), "c.txt\nsub/b.txt");
  EXPECT_EQ(git(at("B"), "status --porcelain"), "");
}

TEST_F(GitCommitTest, NothingToPlaceIsNoCommitAndNoError) {
  init_repo(at("A"));
  // The comparison is with the whole object, so a commitSha beside the false would fail too.
  EXPECT_EQ(commit(Json::array()), (Json{{"success", false}}));
  write_file(at("loose.txt"), "x");
  LogCapture capture;
  // Outside any repository, the repository root itself, and a path out of the root.
  EXPECT_EQ(commit({"loose.txt", "A", "../x"}), (Json{{"success", false}}));
  EXPECT_EQ(capture.with({"WARN", "git.stageAndCommit: no git repository inside the datasource root for this path; skipping",
                          "path=loose.txt"}).size(), 1u);
  EXPECT_EQ(capture.with({"WARN", "git.stageAndCommit: path is not a file inside its repository; skipping", "path=A"}).size(),
            1u);
  EXPECT_EQ(capture.with({"WARN", "git.stageAndCommit: skipping unresolvable path", "path=../x",
                          "error=Path '../x' escapes datasource root"}).size(), 1u);
  // In a repository without commits HEAD names nothing and git reports an unknown revision, so
  // this shows that not even an empty commit was made.
  EXPECT_NE(git(at("A"), "rev-parse HEAD").find("unknown revision"), std::string::npos);
}

TEST_F(GitCommitTest, RepositoryAroundTheRootIsNotCommittedTo) {
  // This repository encloses the datasource root, and git's usual search up through the parent
  // folders would find it for outer-file.txt. The one inside the root must still be used.
  init_repo(tmp.path());
  init_repo(at("inner"));
  write_file(at("outer-file.txt"), "o");
  write_file(at("inner/i.txt"), "i");
  LogCapture capture;
  Json r = commit({"outer-file.txt", "inner/i.txt"});
  EXPECT_EQ(r["commitSha"], trimmed(git(at("inner"), "rev-parse HEAD")));
  EXPECT_EQ(capture.with({"git.stageAndCommit: no git repository inside the datasource root for this path; skipping",
                          "path=outer-file.txt"}).size(), 1u);
  EXPECT_NE(git(tmp.path(), "rev-parse HEAD").find("unknown revision"), std::string::npos);
}

TEST_F(GitCommitTest, AFailedRepositoryDoesNotStopTheOthers) {
  init_repo(at("A"));
  init_repo(at("B"));
  write_file(at("A/a.txt"), "a");
  write_file(at("B/b.txt"), "b");
  // Another git holds A's index.
  write_file(at("A/.git/index.lock"), "");
  LogCapture capture;
  auto e = err("git.stageAndCommit", {{"changedResources", {"A/a.txt", "B/b.txt"}}, {"message", "m"}});
  // An error does not mean that nothing was committed: A fails on its lock, B's commit is made all
  // the same, and the reply carries only the error.
  EXPECT_EQ(e.code, -32054);
  EXPECT_TRUE(e.message.starts_with("The changes could not be committed to git: ")) << e.message;
  EXPECT_EQ(trimmed(git(at("B"), "log --format=%s")), "m");
  EXPECT_GE(capture.with({"WARN", "git operation failed", "method=git.stageAndCommit"}).size(), 1u);
}

TEST_F(GitCommitTest, AnUnreadableRepositoryEndsTheRequestBeforeAnyCommit) {
  init_repo(at("A"));
  write_file(at("A/a.txt"), "a");
  fs::create_directories(at("bad"));
  // A .git that is a file has to name the real directory in a "gitdir:" line; without one the
  // repository cannot be opened.
  write_file(at("bad/.git"), "this is not a gitdir line\n");
  write_file(at("bad/x.txt"), "x");
  auto e = err("git.stageAndCommit", {{"changedResources", {"A/a.txt", "bad/x.txt"}}, {"message", "m"}});
  EXPECT_EQ(e.code, -32054);
  EXPECT_TRUE(e.message.starts_with("The git repository could not be opened: ")) << e.message;
  // A is healthy and named first, yet has no commit: a repository that cannot be opened stops the
  // whole request, unlike one whose commit fails, as in the test above.
  EXPECT_NE(git(at("A"), "rev-parse HEAD").find("unknown revision"), std::string::npos);
}

// Eight requests at once, each committing its own file round after round into one repository: every
// acknowledged change is in HEAD, no commit touches another request's file, and nothing is left over.
TEST_F(GitCommitTest, ConcurrentCommitsToOneRepositoryNeverRevertEachOther) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 30;
  init_repo(at("repo"));
  // One worker for each writer, so that all eight requests can be in progress at the same time.
  asio::thread_pool workers{kWriters};
  struct Writer {
    std::vector<std::string> acknowledged;  // commit ids
    std::string last_content;
    std::vector<std::string> failures;
  };
  // Sized before the threads start and not resized afterwards. Each thread touches only its own
  // element, so no lock is needed, and the results are read after the joins.
  std::vector<Writer> writers(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, w] {
      const std::string file = "f" + std::to_string(w) + ".txt";
      for (int r = 0; r < kRounds; ++r) {
        // The text differs in each round, so there is a change to commit every time and a reply of
        // success false counts as a failure.
        const std::string content = "writer " + std::to_string(w) + " round " + std::to_string(r) + "\n";
        write_file(at("repo/" + file), content);
        const Json params = {{"changedResources", {"repo/" + file}}, {"message", file}};
        auto reply = run_task(dispatch_inner(workers, allow_list, policy, "ds1", "git.stageAndCommit", params));
        const Json result = reply.ok() ? reply->document() : Json();
        if (reply.ok() && result.value("success", false)) {
          writers[w].acknowledged.push_back(result.value("commitSha", ""));
          writers[w].last_content = content;
        } else {
          writers[w].failures.push_back(reply.ok() ? result.dump() : reply.error().message);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> history;
  std::istringstream listed(git(at("repo"), "rev-list HEAD"));
  for (std::string id; std::getline(listed, id);) history.insert(id);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_EQ(writers[w].failures, std::vector<std::string>{});
    for (const auto& id : writers[w].acknowledged) EXPECT_EQ(history.count(id), 1u) << id << " is not in HEAD's history";
    // Compares the file as committed in HEAD, not the one on disk, which would look right even if
    // another commit had reverted it.
    EXPECT_EQ(git(at("repo"), "show HEAD:f" + std::to_string(w) + ".txt"), writers[w].last_content);
  }
  // 8 writers with 30 rounds each make 240 commits: none lost, none joined with another, none
  // extra.
  EXPECT_EQ(history.size(), static_cast<std::size_t>(kWriters * kRounds));
  // Each commit changes its own request's file and nothing else: none reverts another one's change.
  std::istringstream log(git(at("repo"), "log --format=@%s --name-only"));
  std::map<std::string, int> foreign_changes;
  std::string subject;
  // The log gives a line "@f3.txt" for the subject and then the names of the changed files. Each
  // message is the writer's own file name, so a name that differs from the subject is a change to
  // someone else's file.
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("@")) {
      subject = line.substr(1);
    } else if (!line.empty() && line != subject) {
      ++foreign_changes[subject + " changed " + line];
    }
  }
  EXPECT_EQ(foreign_changes, (std::map<std::string, int>{}));
  EXPECT_EQ(git(at("repo"), "status --porcelain"), "");
  EXPECT_EQ(git(at("repo"), "fsck --no-progress"), "");
}

TEST_F(GitCommitTest, ParamsErrors) {
  struct Case {
    Json params;
    std::string message;
  };
  // With both fields missing, changedResources is the one reported. A single string is not taken
  // as a list of one.
  const std::vector<Case> cases = {
      {Json::object(), "Invalid git.stageAndCommit params: missing field `changedResources`"},
      {{{"changedResources", {"a"}}}, "Invalid git.stageAndCommit params: missing field `message`"},
      {{{"changedResources", "a"}, {"message", "m"}},
       "Invalid git.stageAndCommit params: invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("git.stageAndCommit", c.params), (DispatchError{c.message, -32054})) << c.params.dump();
  }
}

}  // namespace
}  // namespace riruza::test
