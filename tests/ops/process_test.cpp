#include "ops/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "../support/test_support.hpp"

namespace riruza {
namespace {

class ProcessTest : public testing::Test {
 protected:
  Result<ProcessOutput, ProcessFailure> run(std::string program, std::vector<std::string> args = {}) {
    return run_process_to_end({std::move(program), std::move(args), dir_.path()});
  }
  Result<ProcessOutput, ProcessFailure> sh(const std::string& script) { return run("sh", {"-c", script}); }

  test::TempDir dir_;
};

TEST_F(ProcessTest, ExitCodesAndStreams) {
  for (int code : {0, 1, 3, 126, 255}) {
    auto r = sh("printf out; printf err >&2; exit " + std::to_string(code));
    ASSERT_TRUE(r.ok()) << code;
    EXPECT_EQ(r->exit_code, code);
    EXPECT_EQ(r->stdout_bytes, "out");
    EXPECT_EQ(r->stderr_bytes, "err");
  }
}

TEST_F(ProcessTest, SignalDeathGivesMinusOne) {
  for (std::string sig : {"KILL", "TERM", "SEGV"}) {
    auto r = sh("printf before; kill -" + sig + " $$; printf after");
    ASSERT_TRUE(r.ok()) << sig;
    EXPECT_EQ(r->exit_code, -1) << sig;
    EXPECT_EQ(r->stdout_bytes, "before") << sig;
  }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  auto r = run("printf", {"%s|", "a b", "$HOME", "", "*", "\xc3\xa9"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "a b|$HOME||*|\xc3\xa9|");
}

TEST_F(ProcessTest, RunsInTheWorkingFolderWithNullInput) {
  auto r = run("pwd");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, std::filesystem::canonical(dir_.path()).string() + "\n");
  auto in = run("readlink", {"/proc/self/fd/0"});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->stdout_bytes, "/dev/null\n");
}

TEST_F(ProcessTest, MissingProgram) {
  auto r = run("riruza-no-such-program");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, IoError::os(ENOENT));
  EXPECT_FALSE(r.error().working_dir_missing);
  auto by_path = run((dir_.path() / "absent").string());
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error().error.raw_os_error(), ENOENT);
  EXPECT_FALSE(by_path.error().working_dir_missing);
}

TEST_F(ProcessTest, MissingWorkingFolder) {
  for (std::string program : {"true", "riruza-no-such-program"}) {
    auto r = run_process_to_end({program, {}, dir_.path() / "gone" / "deeper"});
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().error.raw_os_error(), ENOENT);
    EXPECT_TRUE(r.error().working_dir_missing);
  }
}

TEST_F(ProcessTest, WorkingFolderThatIsAFile) {
  test::write_file(dir_ / "file", "x");
  auto r = run_process_to_end({"true", {}, dir_ / "file"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.raw_os_error(), ENOTDIR);
  EXPECT_FALSE(r.error().working_dir_missing);
}

TEST_F(ProcessTest, ProgramWithoutExecutePermission) {
  test::write_file(dir_ / "script", "#!/bin/sh\necho hi\n");
  ::chmod((dir_ / "script").c_str(), 0644);
  auto r = run((dir_ / "script").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.raw_os_error(), EACCES);
}

// A PATH entry that is empty or relative would name the working folder; the lookup skips it, while a
// program named by a relative path still runs from the working folder.
TEST_F(ProcessTest, PathLookupIgnoresRelativeEntries) {
  test::write_file(dir_ / "tool", "#!/bin/sh\necho planted\n");
  ::chmod((dir_ / "tool").c_str(), 0755);
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", (":.:bin-rel:" + saved).c_str(), 1);
  auto by_name = run("tool");
  auto by_relative_path = run("./tool");
  auto from_path = run("true");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error().error.raw_os_error(), ENOENT);
  ASSERT_TRUE(by_relative_path.ok());
  EXPECT_EQ(by_relative_path->stdout_bytes, "planted\n");
  ASSERT_TRUE(from_path.ok());
  EXPECT_EQ(from_path->exit_code, 0);
}

// Three megabytes to standard error before anything to standard output, then the reverse, then both at
// once: a reader that drained one stream before the other would never finish.
TEST_F(ProcessTest, LargeOutputOnBothStreams) {
  const std::size_t size = 3'000'000;
  const std::string big_o = "head -c 3000000 /dev/zero | tr '\\0' o";
  const std::string big_e = "head -c 3000000 /dev/zero | tr '\\0' e >&2";
  for (const auto& script : {big_e + "; " + big_o, big_o + "; " + big_e, big_o + " & " + big_e + "; wait"}) {
    auto r = sh(script);
    ASSERT_TRUE(r.ok()) << script;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_bytes, std::string(size, 'o')) << script;
    EXPECT_EQ(r->stderr_bytes, std::string(size, 'e')) << script;
  }
}

// Past the limit a stream is still read to its end, so the program finishes, but only the first bytes
// are kept; what was dropped is counted.
TEST_F(ProcessTest, OutputPastTheLimitIsDrainedAndCounted) {
  const std::vector<std::string> args = {"-c", "seq 1 100000; seq 1 70000 >&2; printf 'no line end' >&2"};
  auto full = run_process_to_end({"sh", args, dir_.path()});
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->stdout_dropped, DroppedOutput{});
  const auto dropped_after = [](const std::string& all, std::size_t limit) {
    DroppedOutput d;
    if (limit >= all.size()) return d;
    d.bytes = all.size() - limit;
    d.line_ends = static_cast<std::uint64_t>(std::count(all.begin() + static_cast<std::ptrdiff_t>(limit), all.end(), '\n'));
    d.ends_with_line_end = all.back() == '\n';
    return d;
  };
  const std::string& out = full->stdout_bytes;
  const std::string& err = full->stderr_bytes;
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65536 * 3 + 1},
                            err.size() - 1, out.size(), out.size() + 1}) {
    SCOPED_TRACE(limit);
    auto r = run_process_to_end({"sh", args, dir_.path(), limit});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_bytes, out.substr(0, limit));
    EXPECT_EQ(r->stderr_bytes, err.substr(0, limit));
    EXPECT_EQ(r->stdout_dropped, dropped_after(out, limit));
    EXPECT_EQ(r->stderr_dropped, dropped_after(err, limit));
  }
}

TEST_F(ProcessTest, ChildInheritsNoOtherDescriptor) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // The shell lists its own descriptors through a child of its own; ":" keeps it from exec'ing ls.
  auto r = sh("ls /proc/$$/fd; :");
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n");
}

TEST_F(ProcessTest, SignalsStartAtTheirDefaults) {
  struct sigaction ignore {}, saved_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_pipe);
  sigset_t term, saved_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved_mask);

  // An inherited "ignore" would make yes report the broken pipe instead of ending silently.
  auto pipe_run = sh("yes | head -c 1");
  // An inherited blocked SIGTERM would let the shell go on to exit 7.
  auto term_run = sh("kill -TERM $$; exit 7");

  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  ASSERT_TRUE(pipe_run.ok());
  EXPECT_EQ(pipe_run->stdout_bytes, "y");
  EXPECT_EQ(pipe_run->stderr_bytes, "");
  ASSERT_TRUE(term_run.ok());
  EXPECT_EQ(term_run->exit_code, -1);
}

}  // namespace
}  // namespace riruza
