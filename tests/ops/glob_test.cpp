/*
 * Checks search globs in two steps: first the exact text they become, then what the compiled
 * pattern accepts. A glob is normalized, turned into a regex fragment and anchored as a whole,
 * with "|" separating alternatives. The translation table pins the regex text, so a harmless
 * change of its form fails there, while the matching table looks only at results. A last test
 * covers a pattern too big to compile.
 */
#include "ops/glob.hpp"

#include <gtest/gtest.h>

namespace riruza {
namespace {

// One row: the glob as typed, its normalized form and the full regex.
struct Translation {
  std::string pattern;
  std::string normalized;
  std::string regex;  // of the whole resource pattern
};

TEST(GlobTranslation, FollowsTheTable) {
  const std::vector<Translation> table = {
      {"*.rs", "**/*.rs", R"(^(?:(?:.*/)?[^/]*\.rs)$)"},
      {"src/", "src/**", R"(^(?:src/.*)$)"},
      {"src/*.rs", "**/src/*.rs", R"(^(?:(?:.*/)?src/[^/]*\.rs)$)"},
      {"README", "**/README", R"(^(?:(?:.*/)?README)$)"},
      {"docs/guide.md", "docs/guide.md", R"(^(?:docs/guide\.md)$)"},
      {"", "**/", R"(^(?:(?:.*/)?)$)"},
      {"src/**/*.rs", "src/**/*.rs", R"(^(?:src/(?:.*/)?[^/]*\.rs)$)"},
      {"**", "**", R"(^(?:.*)$)"},
      {"a?c", "**/a?c", R"(^(?:(?:.*/)?a[^/]c)$)"},
      {"***", "***", R"(^(?:.*[^/]*)$)"},
      {"x/**y", "x/**y", R"(^(?:x/.*y)$)"},
      // No classes, no braces: every one of the engine's special characters stands for itself.
      {"[ab].{c,d}", "**/[ab].{c,d}", R"(^(?:(?:.*/)?\[ab\]\.\{c,d\})$)"},
      {"a+b(c)^$", "**/a+b(c)^$", R"(^(?:(?:.*/)?a\+b\(c\)\^\$)$)"},
      {"back\\slash", "**/back\\slash", R"(^(?:(?:.*/)?back\\slash)$)"},
      {"ü-#~", "**/ü-#~", R"(^(?:(?:.*/)?ü-#~)$)"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(normalize_single_glob_pattern(row.pattern), row.normalized);
    // Gets the raw pattern, not the normalized one, so it has to normalize by itself.
    EXPECT_EQ(resource_pattern_to_regex(row.pattern), row.regex);
  }
  // Each alternative is normalized on its own, and an empty one after a final "|" still counts.
  // The fragment function does not split: there "|" is an ordinary character and gets escaped.
  EXPECT_EQ(resource_pattern_to_regex("a.md|b.md"), R"(^(?:(?:.*/)?a\.md|(?:.*/)?b\.md)$)");
  EXPECT_EQ(resource_pattern_to_regex("x|"), R"(^(?:(?:.*/)?x|(?:.*/)?)$)");
  EXPECT_EQ(glob_pattern_to_regex_fragment("a|b"), R"(a\|b)");
}

struct MatchCase {
  std::string pattern;
  std::string path;
  bool matches;
};

TEST(GlobMatching, WholeRelativePathsCaseInsensitively) {
  const std::vector<MatchCase> table = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/deep/main.rs", true},
      {"*.rs", "main.rsx", false},
      {"*.rs", "MAIN.RS", true},
      {"src/", "src/a/b.txt", true},
      {"src/", "lib/src/a.txt", false},
      {"src/*.rs", "src/main.rs", true},
      {"src/*.rs", "crates/x/src/main.rs", true},
      {"src/*.rs", "src/bin/main.rs", false},
      {"README", "README", true},
      {"README", "docs/readme", true},
      {"README", "README.md", false},
      {"docs/guide.md", "docs/guide.md", true},
      {"docs/guide.md", "x/docs/guide.md", false},
      {"a.md|b.md", "x/b.md", true},
      {"a.md|b.md", "c.md", false},
      {"", "x", false},
      {"", "", true},  // a search of one file: its relative path is empty
      {"x|", "deep/x", true},
      {"x|", "y", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"[ab].txt", "a.txt", false},
      {"[ab].txt", "[ab].txt", true},
      {"{a,b}.txt", "{a,b}.txt", true},
      {"*.TXT", "notes.txt", true},
      {"ÄRGER.md", "ärger.md", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.pattern + " ~ " + row.path);
    auto compiled = PathPattern::compile(row.pattern);
    // Stops the test here, because reading an empty optional on the next line would be undefined.
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->matches(row.path), row.matches);
  }
}

TEST(GlobMatching, PatternPastTheEngineLimitDoesNotCompile) {
  // Ten characters repeated 20000 times make a glob of 200,000 characters. The failure has to come
  // back as an empty result.
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "a*b*c*d*?|";
  EXPECT_FALSE(PathPattern::compile(huge).has_value());
}

}  // namespace
}  // namespace riruza
