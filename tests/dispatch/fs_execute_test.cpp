// fs.execute through the router, running real processes.
#include <filesystem>

#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

class FsExecuteTest : public DatasourceTest {
 protected:
  // no-such-command-here is allowed on purpose: it has to pass the command check so that the
  // failure comes from starting the program.
  FsExecuteTest() {
    for (const char* c : {"echo", "sh", "pwd", "no-such-command-here"}) allow_command(c);
  }

  Json run(const std::string& command, Json args, Json extra = Json::object()) {
    // Starts from the extra params, so a cwd already in "operation" is kept when the command and
    // its arguments are added beside it.
    Json params = extra;
    params["operation"]["command"] = command;
    params["operation"]["args"] = std::move(args);
    return ok("fs.execute", params);
  }
};

TEST_F(FsExecuteTest, OnlyStringArgumentsArePassedInOrder) {
  // The number and the null are dropped rather than turned into text, and the two strings keep
  // their order.
  Json r = run("echo", {1, "a", nullptr, "b"});
  EXPECT_EQ(r, (Json{{"stdout", "a b\n"}, {"stderr", ""}, {"exitCode", 0}}));
}

TEST_F(FsExecuteTest, ExitCodesAreResultsNotErrors) {
  EXPECT_EQ(run("sh", {"-c", "echo out; echo err >&2; exit 3"}),
            (Json{{"stdout", "out\n"}, {"stderr", "err\n"}, {"exitCode", 3}}));
  // The shell kills itself with a signal and so has no exit code of its own; this is reported as
  // -1, still as a result.
  EXPECT_EQ(run("sh", {"-c", "kill -9 $$"})["exitCode"], -1);
}

TEST_F(FsExecuteTest, OutputIsTextWithInvalidBytesReplaced) {
  // printf writes the single byte 0xff, which is never valid in UTF-8, and it becomes U+FFFD,
  // three bytes long. The expected literal is split because a "b" right after \xbd would be read
  // as another hex digit.
  EXPECT_EQ(run("sh", {"-c", "printf 'a\\377b'"})["stdout"], "a\xef\xbf\xbd" "b");
}

TEST_F(FsExecuteTest, WorkingFolderIsTheRootOrACwdInsideIt) {
  fs::create_directories(at("sub"));
  EXPECT_EQ(run("pwd", Json::array())["stdout"], root().string() + "\n");
  EXPECT_EQ(run("pwd", Json::array(), {{"operation", {{"cwd", "sub"}}}})["stdout"], root().string() + "/sub\n");
}

TEST_F(FsExecuteTest, RelativeProgramIsTakenFromTheWorkingFolder) {
  write_file(at("scripts/run.sh"), "#!/bin/sh\necho \"ran in $(basename \"$(pwd)\")\"\n");
  // The system refuses to start a script without the execute permission.
  fs::permissions(at("scripts/run.sh"), fs::perms::owner_all);
  // The command is allowed by the exact text sent. The script exists in "scripts" but not in the
  // root, so the run succeeds only if "./" is taken from the cwd.
  allow_command("./run.sh");
  EXPECT_EQ(run("./run.sh", Json::array(), {{"operation", {{"cwd", "scripts"}}}})["stdout"], "ran in scripts\n");
}

TEST_F(FsExecuteTest, OutputTruncationWhenReadable) {
  std::string script = "for i in 1 2 3 4 5 6; do echo line$i; done";
  // Six lines with one kept at each end leave 2 and drop 4; the notice takes the place of the
  // dropped ones and is not counted in keptLines.
  Json cut = run("sh", {"-c", script}, {{"options", {{"outputTruncation", {{"keepLines", {{"stdout", {{"head", 1}, {"tail", 1}}}}}}}}}});
  EXPECT_EQ(cut["stdout"], "line1\n[...truncated 4 lines...]\nline6\n");
  EXPECT_EQ(cut["truncatedInfo"], (Json{{"stdout", {{"originalLines", 6}, {"keptLines", 2}}}}));
  // An option that cannot be read is ignored: the command still runs, its output is whole and
  // there is no truncatedInfo.
  for (Json unreadable : {Json(5), Json("all"), Json{{"keepLines", 7}}}) {
    Json full = run("sh", {"-c", script}, {{"options", {{"outputTruncation", unreadable}}}});
    EXPECT_EQ(full["stdout"], "line1\nline2\nline3\nline4\nline5\nline6\n") << unreadable.dump();
    EXPECT_FALSE(full.contains("truncatedInfo")) << unreadable.dump();
  }
}

// Each stream keeps its first 16 MiB, cut back to whole lines, and ends with a line that says what
// was dropped; "truncatedInfo" counts every line the program wrote.
TEST_F(FsExecuteTest, OutputPastTheLimitIsCutWithANotice) {
  const std::string line = "0123456789abcde\n";  // 16 bytes: the limit falls on a line end
  // stdout gets 1200000 lines of 16 bytes, 19200000 in all. The limit is 16777216 bytes, or
  // 1048576 lines, so 2422784 bytes and 151424 lines are dropped. stderr gets 17000000 bytes in
  // lines of 2, of which 222784 bytes, or 111392 lines, are over.
  Json r = run("sh", {"-c", "yes 0123456789abcde | head -n 1200000; yes x | head -c 17000000 >&2"});
  EXPECT_EQ(r["exitCode"], 0);
  const std::string out = r["stdout"].get<std::string>();
  const std::string out_notice = "[...truncated 2422784 bytes (151424 lines) past the 16 MiB output limit...]\n";
  ASSERT_EQ(out.size(), 16u * 1024 * 1024 + out_notice.size());
  EXPECT_EQ(out.substr(0, line.size()), line);
  // Starts one line before the limit, so it shows that the last kept line is whole and that the
  // notice follows it directly.
  EXPECT_EQ(out.substr(16 * 1024 * 1024 - line.size()), line + out_notice);
  const std::string err = r["stderr"].get<std::string>();
  const std::string err_notice = "[...truncated 222784 bytes (111392 lines) past the 16 MiB output limit...]\n";
  ASSERT_EQ(err.size(), 16u * 1024 * 1024 + err_notice.size());
  EXPECT_EQ(err.substr(16 * 1024 * 1024 - 4), "x\nx\n" + err_notice);
  EXPECT_EQ(r["truncatedInfo"], (Json{{"stdout", {{"originalLines", 1200000}, {"keptLines", 1048576}}},
                                      {"stderr", {{"originalLines", 8500000}, {"keptLines", 8388608}}}}));
}

TEST_F(FsExecuteTest, FailuresToRun) {
  write_file(at("file.txt"), "");
  // This link lies inside the root but leads to the root's parent, so using it as a cwd is refused
  // just like "../..".
  fs::create_symlink(tmp.path(), at("out"));
  LogCapture capture;
  struct Case {
    Json operation;
    std::string message;
  };
  // All these commands are allowed, so each one fails later, over its folder or its program. They
  // share the code -32052, and the message carries the cause.
  const std::vector<Case> cases = {
      {{{"command", "echo"}, {"cwd", "nope/deeper"}}, "echo could not be run: the working folder nope/deeper does not exist"},
      {{{"command", "echo"}, {"cwd", "../.."}},
       "Command rejected by allow-list: Path '../..' escapes datasource root '" + root().string() + "'"},
      {{{"command", "echo"}, {"cwd", "out"}},
       "Command rejected by allow-list: Path 'out' escapes datasource root '" + root().string() + "'"},
      {{{"command", "no-such-command-here"}}, "no-such-command-here could not be run: the command was not found"},
      {{{"command", "echo"}, {"cwd", "file.txt"}}, "echo could not be run: part of the path is a file, not a folder"},
  };
  for (const auto& c : cases) {
    auto e = err("fs.execute", {{"operation", c.operation}});
    EXPECT_EQ(e, (DispatchError{c.message, -32052})) << c.operation.dump();
  }
  // Each failure logs one warning, and the line names the command, as the next check shows for one
  // of them.
  EXPECT_EQ(capture.with({"WARN", "DE_Riruza::dispatch", "command execution failed", "method=fs.execute"}).size(),
            cases.size());
  EXPECT_EQ(capture.with({"command execution failed", "command=no-such-command-here"}).size(), 1u);
}

TEST_F(FsExecuteTest, ResolvedExecutableIsPreferredToTheName) {
  write_file(tmp / "bin/tool", "#!/bin/sh\necho resolved\n");
  fs::permissions(tmp / "bin/tool", fs::perms::owner_all);
  allow_command("tool");
  // allow_command() stores no path for the command; setting one here makes the run use that file,
  // which lies outside the source's root.
  allow_list.entries["ds1"].resolved_commands["tool"] = tmp / "bin/tool";
  EXPECT_EQ(run("tool", Json::array())["stdout"], "resolved\n");
}

}  // namespace
}  // namespace riruza::test
