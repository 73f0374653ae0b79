/*
 * Checks what happens to a command's output and errors before they are reported. truncate_output
 * cuts one stream by a rule of first and last lines, cut_at_output_limit tidies a stream that ran
 * past the size limit, and apply_output_truncation combines both for stdout and stderr and records
 * the counts. The last two tests turn failures to start a program into readable sentences, first
 * from made-up errors and then from real runs.
 */
#include "ops/execute_ops.hpp"

#include <gtest/gtest.h>

#include "../support/test_support.hpp"

namespace riruza {
namespace {

// Shortens the rows below: how many lines to keep at the start and at the end. In a rule, nullopt
// counts as 0.
OutputTruncationLines keep(std::optional<std::uint64_t> head, std::optional<std::uint64_t> tail) {
  return {head, tail};
}

TEST(ExecuteOps, TruncateOutput) {
  // `entry` holds the total number of lines and the number kept; it is absent when nothing was
  // removed.
  struct Case {
    std::string name;
    std::string text;
    std::optional<OutputTruncationLines> rule;
    std::string expected;
    std::optional<TruncatedInfoEntry> entry;
  };
  // Twice this value does not fit in 64 bits, yet a rule that keeps so many lines at both ends
  // must remove nothing.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // White space at the end is trimmed before lines are counted, so "x" with blank lines after it
  // is one line. Empty output also counts as one. With one line kept at each end, "a\nb\nc\n"
  // loses its middle line and the entry is {3, 2}. A text that is cut ends with a single line
  // break, so the last "\r" goes too; a text that is not cut comes back unchanged, blank lines
  // included.
  const Case cases[] = {
      {"no rule", "a\nb\nc\n", std::nullopt, "a\nb\nc\n", std::nullopt},
      {"head and tail", "a\nb\nc\n", keep(1, 1), "a\n[...truncated 1 lines...]\nc\n", TruncatedInfoEntry{3, 2}},
      {"nothing to remove", "a\nb\nc\n", keep(2, 1), "a\nb\nc\n", std::nullopt},
      {"more kept than there are", "a\nb\n\n\n", keep(5, 5), "a\nb\n\n\n", std::nullopt},
      {"neither head nor tail", "a\nb\nc", keep(std::nullopt, std::nullopt), "[...truncated 3 lines...]\n",
       TruncatedInfoEntry{3, 0}},
      {"empty output", "", keep(0, 0), "[...truncated 1 lines...]\n", TruncatedInfoEntry{1, 0}},
      {"only white space", " \n\t\n", keep(0, 0), "[...truncated 1 lines...]\n", TruncatedInfoEntry{1, 0}},
      {"trailing blank lines do not count", "x\n\n\n", keep(0, 1), "x\n\n\n", std::nullopt},
      {"unicode trailing white space", "a\nb\xe3\x80\x80\xc2\xa0\n\xe2\x80\xa9", keep(0, 1),
       "[...truncated 1 lines...]\nb\n", TruncatedInfoEntry{2, 1}},
      {"non-space trailing character", "a\nb\n\xf0\x9f\x98\x80", keep(0, 1), "[...truncated 2 lines...]\n\xf0\x9f\x98\x80\n",
       TruncatedInfoEntry{3, 1}},
      {"carriage returns stay", "a\r\nb\r\nc\r\nd\r\n", keep(1, 1), "a\r\n[...truncated 2 lines...]\nd\n",
       TruncatedInfoEntry{4, 2}},
      {"inner blank lines count", "a\n\n\nb\n", keep(1, 0), "a\n[...truncated 3 lines...]\n",
       TruncatedInfoEntry{4, 1}},
      {"tail only", "1\n2\n3\n4\n5\n", keep(std::nullopt, 2), "[...truncated 3 lines...]\n4\n5\n",
       TruncatedInfoEntry{5, 2}},
      {"no final line break", "1\n2\n3", keep(1, 0), "1\n[...truncated 2 lines...]\n", TruncatedInfoEntry{3, 1}},
      {"sum past the largest count", "a\nb\nc\n", keep(max, max), "a\nb\nc\n", std::nullopt},
      {"largest head", "a\nb\nc\n", keep(max, 0), "a\nb\nc\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = truncate_output(c.text, c.rule);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.entry, c.entry);
  }
}

TEST(ExecuteOps, ApplyPerStream) {
  // The first rule is for stdout and the second for stderr; nullopt leaves that stream alone.
  OutputTruncationConfig stdout_only{OutputTruncationKeepLines{keep(0, 1), std::nullopt}};
  auto cut = apply_output_truncation("1\n2\n3\n", "1\n2\n3\n", stdout_only);
  EXPECT_EQ(cut.stdout, "[...truncated 2 lines...]\n3\n");
  EXPECT_EQ(cut.stderr, "1\n2\n3\n");
  ASSERT_TRUE(cut.info);
  EXPECT_EQ(cut.info, (ExecuteTruncatedInfo{TruncatedInfoEntry{3, 1}, std::nullopt}));

  // stdout has just the one line the rule keeps, and the three lines of stderr have no rule, so
  // there is nothing to report.
  auto uncut = apply_output_truncation("3\n", "1\n2\n3\n", stdout_only);
  EXPECT_FALSE(uncut.info);

  OutputTruncationConfig both{OutputTruncationKeepLines{keep(1, 0), keep(0, 0)}};
  auto two = apply_output_truncation("a\nb\n", "e\n", both);
  ASSERT_TRUE(two.info);
  EXPECT_EQ(two.info, (ExecuteTruncatedInfo{TruncatedInfoEntry{2, 1}, TruncatedInfoEntry{1, 0}}));

  // No config and a config without rules must behave alike.
  for (const auto& none : {std::optional<OutputTruncationConfig>{}, std::optional(OutputTruncationConfig{})}) {
    auto r = apply_output_truncation("a\nb\n", "c\n", none);
    EXPECT_EQ(r.stdout, "a\nb\n");
    EXPECT_EQ(r.stderr, "c\n");
    EXPECT_FALSE(r.info);
  }
}

TEST(ExecuteOps, CutAtTheOutputLimit) {
  struct Case {
    std::string name;
    std::string kept;
    DroppedOutput dropped;
    std::string expected;
    std::optional<OutputLimitCut> cut;
  };
  // The dropped part is given as bytes, line ends and whether it closes with a line end; the cut
  // is given as lines, then bytes. For "a\nbb" with 4 bytes dropped, the started line "bb" goes as
  // well: 4 + 2 = 6 bytes, and one line end plus an unfinished last line make 2 lines. If the kept
  // text has no line end, just the incomplete character goes: 5 + 2 = 7 bytes.
  const Case cases[] = {
      {"nothing dropped", "a\nb", {}, "a\nb", std::nullopt},
      {"cut right after a line end", "a\nb\n", {6, 2, true}, "a\nb\n", OutputLimitCut{2, 6}},
      {"a line cut in two goes whole", "a\nbb", {4, 1, false}, "a\n", OutputLimitCut{2, 6}},
      {"a last line without a line end", "a\n", {3, 0, false}, "a\n", OutputLimitCut{1, 3}},
      {"a line longer than the limit keeps whole characters", "\xE2\x84\xAA" "ab\xE2\x84", {5, 1, true},
       "\xE2\x84\xAA" "ab", OutputLimitCut{1, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kept = c.kept;
    // The call shortens `kept` in place, so the text is compared after it.
    EXPECT_EQ(cut_at_output_limit(kept, c.dropped), c.cut);
    EXPECT_EQ(kept, c.expected);
  }
  EXPECT_EQ(output_limit_notice({2, 10}), "[...truncated 10 bytes (2 lines) past the 16 MiB output limit...]\n");
}

// A stream cut at the output limit ends with the notice and counts as cut, whether or not lines
// were also cut by the request's rule.
TEST(ExecuteOps, ApplyWithTheOutputLimit) {
  const OutputLimitCut cut{2, 10};
  const std::string notice = output_limit_notice(cut);
  struct Case {
    std::string name;
    std::string text;
    std::optional<OutputTruncationConfig> config;
    std::string expected;
    TruncatedInfoEntry entry;
  };
  // Lines past the limit count towards the total: two shown lines and two cut ones give {4, 2}.
  // The rule's own notice counts just the lines the rule removed. In "abc" the unfinished line
  // belongs to the two cut lines, so none is kept, and a line break is added to set the notice on
  // its own line. Empty text adds no line here, unlike in truncate_output.
  const Case cases[] = {
      {"no rule", "a\nb\n", std::nullopt, "a\nb\n" + notice, {4, 2}},
      {"a rule that cuts", "a\nb\nc\n", OutputTruncationConfig{OutputTruncationKeepLines{keep(1, 0), std::nullopt}},
       "a\n[...truncated 2 lines...]\n" + notice, {5, 1}},
      {"a rule that keeps everything", "a\n", OutputTruncationConfig{OutputTruncationKeepLines{keep(5, 5), std::nullopt}},
       "a\n" + notice, {3, 1}},
      {"only part of one line kept", "abc", std::nullopt, "abc\n" + notice, {2, 0}},
      {"nothing kept", "", std::nullopt, notice, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_output_truncation(c.text, "e\n", c.config, cut, std::nullopt);
    EXPECT_EQ(r.stdout, c.expected);
    EXPECT_EQ(r.stderr, "e\n");
    EXPECT_EQ(r.info, (ExecuteTruncatedInfo{c.entry, std::nullopt}));
  }
  // The last two arguments are the cuts of stdout and stderr. One kept line and two cut ones give
  // {3, 1}.
  auto on_stderr = apply_output_truncation("o\n", "e\n", std::nullopt, std::nullopt, cut);
  EXPECT_EQ(on_stderr.stdout, "o\n");
  EXPECT_EQ(on_stderr.stderr, "e\n" + notice);
  EXPECT_EQ(on_stderr.info, (ExecuteTruncatedInfo{std::nullopt, TruncatedInfoEntry{3, 1}}));
}

TEST(ExecuteOps, ErrorTexts) {
  // `message` is the sentence for the reader and `raw` the underlying detail.
  struct Case {
    ExecuteError error;
    std::string message;
    std::string raw;
  };
  AllowListError escapes{AllowListError::PathEscapesRoot{"../..", "/srv/ds"}};
  // The first three errors have wording of their own; ENOEXEC and EIO fall back to the system's
  // text with a small first letter. ENOENT for the working folder must name the folder, not claim
  // that the command is missing.
  const Case cases[] = {
      {{ExecuteError::Spawn{IoError::os(ENOENT)}},
       "make could not be run: the command was not found", "No such file or directory (os error 2)"},
      {{ExecuteError::Spawn{IoError::os(EACCES)}},
       "make could not be run: permission denied", "Permission denied (os error 13)"},
      {{ExecuteError::Spawn{IoError::os(ENOTDIR)}},
       "make could not be run: part of the path is a file, not a folder", "Not a directory (os error 20)"},
      {{ExecuteError::Spawn{IoError::os(ENOEXEC)}},
       "make could not be run: exec format error", "Exec format error (os error 8)"},
      {{ExecuteError::Spawn{IoError::os(EIO)}},
       "make could not be run: input/output error", "Input/output error (os error 5)"},
      {{ExecuteError::MissingWorkingDir{"sub/dir", IoError::os(ENOENT)}},
       "make could not be run: the working folder sub/dir does not exist", "No such file or directory (os error 2)"},
      {{ExecuteError::AllowList{escapes}}, "Command rejected by allow-list: " + escapes.to_string(),
       escapes.to_string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message_for("make"), c.message);
    EXPECT_EQ(c.error.raw_detail(), c.raw);
  }
}

// The runner's failures, as the request meets them, become the sentences the hub reads.
TEST(ExecuteOps, RunFailuresBecomeErrors) {
  test::TempDir dir;
  // The folder exists, so the failure can only concern the program, and the folder name "x" must
  // not appear in the sentence.
  auto missing_program = run_process_to_end({"riruza-no-such-program", {}, dir.path()});
  ASSERT_FALSE(missing_program.ok());
  EXPECT_EQ(ExecuteError::from_run_failure(missing_program.error(), "x").message_for("riruza-no-such-program"),
            "riruza-no-such-program could not be run: the command was not found");

  // Here the folder is missing instead, and the sentence must say so, using the name passed to
  // from_run_failure rather than the full path.
  auto missing_dir = run_process_to_end({"make", {}, dir / "nope"});
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(ExecuteError::from_run_failure(missing_dir.error(), "nope").message_for("make"),
            "make could not be run: the working folder nope does not exist");

  // The file exists but is not marked executable, so starting it is refused rather than reported
  // as not found.
  test::write_file(dir / "script", "#!/bin/sh\n");
  auto not_executable = run_process_to_end({(dir / "script").string(), {}, dir.path()});
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(ExecuteError::from_run_failure(not_executable.error(), "x").message_for("script"),
            "script could not be run: permission denied");
}

}  // namespace
}  // namespace riruza
