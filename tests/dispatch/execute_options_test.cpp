/*
 * Checks the output truncation options in two steps: reading them from JSON, and cutting the text
 * of stdout and stderr by them. The reading test passes each accepted config on to the cutting
 * function and compares the resulting text, so it shows what a config means and not just that it
 * parses. No process is run here.
 */
#include "dispatch/execute_options.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace riruza {
namespace {

OutputTruncationLines keep(std::optional<std::uint64_t> head, std::optional<std::uint64_t> tail) {
  return {head, tail};
}

// truncatedInfo carries an entry only for a stream that was cut.
TEST(ExecuteOptions, TruncatedInfoJson) {
  OutputTruncationConfig stdout_only{OutputTruncationKeepLines{keep(0, 1), std::nullopt}};
  // Both streams get the same text, but stderr has no setting, so it stays whole and has no entry.
  auto cut = apply_output_truncation("1\n2\n3\n", "1\n2\n3\n", stdout_only);
  ASSERT_TRUE(cut.info);
  EXPECT_EQ(nlohmann::json(*cut.info).dump(), R"({"stdout":{"keptLines":1,"originalLines":3}})");

  // stdout keeps its first line of two. keep(0, 0) is a real setting that drops all of stderr,
  // here its one line.
  OutputTruncationConfig both{OutputTruncationKeepLines{keep(1, 0), keep(0, 0)}};
  auto two = apply_output_truncation("a\nb\n", "e\n", both);
  ASSERT_TRUE(two.info);
  EXPECT_EQ(nlohmann::json(*two.info).dump(),
            R"({"stderr":{"keptLines":0,"originalLines":1},"stdout":{"keptLines":1,"originalLines":2}})");
}

TEST(ExecuteOptions, ReadTruncationConfig) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and cuts "1..5" to `expected`
    std::string expected = "";
  };
  // Structs may be written as objects or as arrays in field order, so [2,null] means head 2 and no
  // tail. Unknown keys are ignored. An empty object and null differ: {} keeps no lines and leaves
  // just the notice, null leaves the stream uncut.
  const Case cases[] = {
      {R"({"keepLines":{"stdout":{"head":1,"tail":1}}})", "", "1\n[...truncated 3 lines...]\n5\n"},
      {R"({"keepLines":{"stdout":[2,null]},"other":true})", "", "1\n2\n[...truncated 3 lines...]\n"},
      {R"([{"stdout":{"tail":1},"stderr":null}])", "", "[...truncated 4 lines...]\n5\n"},
      {R"({"keepLines":{"stdout":{}}})", "", "[...truncated 5 lines...]\n"},
      {R"({"keepLines":{"stdout":null}})", "", "1\n2\n3\n4\n5\n"},
      {R"({"keepLines":null})", "", "1\n2\n3\n4\n5\n"},
      {R"({})", "", "1\n2\n3\n4\n5\n"},
      {R"(5)", "invalid type: integer `5`, expected struct OutputTruncationConfig"},
      {R"({"keepLines":{"stdout":{"head":-1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"keepLines":{"stdout":{"head":1.5}}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"keepLines":{"stdout":"x"}})", "invalid type: string \"x\", expected struct OutputTruncationLines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.ok());
    auto config = read_output_truncation_config(*doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(config.ok());
      // Only the start of the message is compared, so the reader may add more after it.
      EXPECT_TRUE(config.error().to_string().starts_with(c.error)) << config.error().to_string();
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(apply_output_truncation("1\n2\n3\n4\n5\n", "", *config).stdout, c.expected);
  }
}

}  // namespace
}  // namespace riruza
