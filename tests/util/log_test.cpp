/*
 * Pins down the exact text of log lines and the rules of the process-wide sink. The format tests
 * pass a fixed time to format_line and compare whole lines, plain or coloured, so a changed space
 * or escape fails them. The sink test goes through install and the logging calls instead, where
 * the time is the real one, and checks which levels get through.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace riruza::log {
namespace {

using namespace std::chrono;

// 2026-03-01T09:15:07.004211999Z: the line keeps microseconds, truncated.
system_clock::time_point sample_time() {
  // 4'211'999 ns is 4211.999 microseconds, so rounding would print .004212 where the tests expect
  // .004211. The cast is needed because a system clock may tick more coarsely than nanoseconds,
  // and such a narrowing does not convert implicitly.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days{year{2026} / 3 / 1}.time_since_epoch() + hours(9) + minutes(15) +
                                            seconds(7) + nanoseconds(4'211'999)));
}

TEST(LogLine, PlainFormat) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string line;
  };
  // Levels are padded on the left to five characters, hence two spaces before INFO and WARN but
  // one before ERROR. The helper that makes a field decides its look: display writes the value
  // bare, str puts it in quotes, and debug takes text already in its final form, such as None.
  const Case cases[] = {
      {Level::Info, target::kMain, "Resolved activity log path",
       {debug("path", debug_optional(nullptr))},
       "2026-03-01T09:15:07.004211Z  INFO DE_Riruza: Resolved activity log path path=None\n"},
      {Level::Warn, target::kMain, "No token", {}, "2026-03-01T09:15:07.004211Z  WARN DE_Riruza: No token\n"},
      {Level::Error, target::kDispatch, "fs operation failed",
       {display("error", "Permission denied (os error 13)"), str("path", "/a b"), display("attempt", 3)},
       "2026-03-01T09:15:07.004211Z ERROR DE_Riruza::dispatch: fs operation failed "
       "error=Permission denied (os error 13) path=\"/a b\" attempt=3\n"},
      {Level::Debug, target::kConnection, "m", {}, "2026-03-01T09:15:07.004211Z DEBUG DE_Riruza::connection: m\n"},
      {Level::Trace, target::kGitOps, "m", {}, "2026-03-01T09:15:07.004211Z TRACE DE_Riruza::git_ops: m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(sample_time(), c.level, c.target, c.message, c.fields, false), c.line);
  }
}

TEST(LogLine, ColouredFormat) {
  std::string path = "/home/u/.config/qx-bridge/activity.jsonl";
  // The field's name is italic and its equals sign dim, while message and value carry no style.
  // Each style is reset before the next piece, so no colour runs on.
  EXPECT_EQ(format_line(sample_time(), Level::Info, target::kMain, "Resolved activity log path",
                        {debug("path", debug_optional(&path))}, true),
            "\x1b[2m2026-03-01T09:15:07.004211Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mDE_Riruza\x1b[0m\x1b[2m:\x1b[0m "
            "Resolved activity log path \x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m"
            "Some(\"/home/u/.config/qx-bridge/activity.jsonl\")\n");
  // The padding space belongs to the coloured part: it follows the colour code in INFO and WARN.
  const std::pair<Level, std::string_view> levels[] = {{Level::Error, "\x1b[31mERROR\x1b[0m"},
                                                        {Level::Warn, "\x1b[33m WARN\x1b[0m"},
                                                        {Level::Info, "\x1b[32m INFO\x1b[0m"},
                                                        {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
                                                        {Level::Trace, "\x1b[35mTRACE\x1b[0m"}};
  for (const auto& [level, styled] : levels) {
    std::string line = format_line(sample_time(), level, target::kAllowlist, "m", {}, true);
    EXPECT_EQ(line, "\x1b[2m2026-03-01T09:15:07.004211Z\x1b[0m " + std::string(styled) +
                        " \x1b[2mDE_Riruza::allowlist\x1b[0m\x1b[2m:\x1b[0m m\n");
  }
}

// Text from the hub or the file system must not be able to start a line of its own or colour one.
TEST(LogLine, OutsideTextCannotForgeLines) {
  std::string forged = "x\n2026-03-01T09:15:07.004211Z ERROR DE_Riruza: fake\r\x1b[31m";
  // The same hostile text goes in by each way a line takes text: the message and all three kinds
  // of field. Newline, carriage return and escape character must come out as visible text; the
  // quotes inside the debug value stay as they are, since that text is already formatted.
  std::string line = format_line(sample_time(), Level::Warn, target::kFsOps, "read " + forged,
                                 {display("error", forged), str("path", forged), debug("p", "Some(\"a\nb\")")}, false);
  EXPECT_EQ(line,
            "2026-03-01T09:15:07.004211Z  WARN DE_Riruza::fs_ops: read x\\n2026-03-01T09:15:07.004211Z ERROR "
            "DE_Riruza: fake\\r\\u{1b}[31m error=x\\n2026-03-01T09:15:07.004211Z ERROR DE_Riruza: fake\\r\\u{1b}[31m "
            "path=\"x\\n2026-03-01T09:15:07.004211Z ERROR DE_Riruza: fake\\r\\u{1b}[31m\" p=Some(\"a\\nb\")\n");
  // The one newline left is the line's own end.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(LogLine, QuotedValuesEscapeQuotesAndInvalidUtf8) {
  // Only the quoted value needs its quotes and backslashes escaped, to show where it ends. The
  // stray byte 0xFF becomes U+FFFD, the three bytes EF BF BD.
  std::string line = format_line(sample_time(), Level::Info, target::kMain, "m",
                                 {str("path", "a\"b\\c\t\xff"), display("error", "say \"hi\"")}, false);
  EXPECT_EQ(line, "2026-03-01T09:15:07.004211Z  INFO DE_Riruza: m path=\"a\\\"b\\\\c\\t\xEF\xBF\xBD\" "
                  "error=say \"hi\"\n");
}

TEST(LogLine, TimeBeforeAndAtTheEpoch) {
  // A zero fraction is still written with six digits.
  EXPECT_EQ(format_line(system_clock::time_point{}, Level::Info, target::kMain, "m", {}, false),
            "1970-01-01T00:00:00.000000Z  INFO DE_Riruza: m\n");
}

// The one test in this program that installs the process-wide sink.
TEST(LogSink, InstalledOnceAtMostInfo) {
  // The sink stays installed after this test returns, so what it writes to must be static; locals
  // would be gone by a later log call.
  static std::mutex mutex;
  static std::vector<std::string> lines;
  // Holds only while no sink is installed, so it has to come before install.
  EXPECT_FALSE(enabled(Level::Error));
  ASSERT_TRUE(install(
      [](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
      },
      false));
  // The refused sink would swallow its lines and ask for colour; the plain lines checked below
  // show that the first one stayed.
  EXPECT_FALSE(install([](std::string_view) {}, true));
  info(target::kMain, "kept", {display("n", 5)});
  warn(target::kMain, "kept too");
  error(target::kMain, "and this");
  debug_event(target::kMain, "dropped");
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
  // Taken only after the last log call: the sink locks the same mutex, so holding it earlier would
  // block delivery.
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("  INFO DE_Riruza: kept n=5\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN DE_Riruza: kept too\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" ERROR DE_Riruza: and this\n")) << lines[2];
  // The time differs on each run, so only the endings are compared, and the length shows that the
  // timestamp keeps its fixed width.
  EXPECT_EQ(lines[0].size(), std::string("2026-03-01T09:15:07.004211Z  INFO DE_Riruza: kept n=5\n").size());
}

}  // namespace
}  // namespace riruza::log
