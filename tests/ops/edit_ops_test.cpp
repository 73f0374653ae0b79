/*
 * Checks the search-and-replace engine behind text edits: apply_search_and_replace_to_content runs
 * a list of operations over a text and reports one result for each operation it did not skip, plus
 * two summary flags. The small builders below make literal, case-insensitive and pattern
 * operations, and the tables pair them with exact texts and messages. Further tests take the two
 * helpers on their own, escape_literal_pattern and build_regex, and compare pattern replacement
 * with the rg program, which must be installed for that test.
 */
#include "ops/edit_ops.hpp"

#include <re2/re2.h>
#include <gtest/gtest.h>

#include "../support/test_support.hpp"

namespace riruza {

// gtest calls this to print a result when a comparison fails. It finds the function by
// argument-dependent lookup, which does not look into the unnamed namespace, so it has to stand
// outside it.
void PrintTo(const SearchReplaceOperationResult& r, std::ostream* os) {
  *os << "{" << testing::PrintToString(r.status) << ", " << testing::PrintToString(r.message) << ", "
      << testing::PrintToString(r.warnings) << ", " << r.operation_index << ", " << r.success << "}";
}

namespace {

// Both texts are compared word for word, inside the message as well as in the warnings list.
constexpr std::string_view kNoChange =
    "No changes were made. The search string was not found in the resource content.";
constexpr std::string_view kTooShort =
    "Search string is too short (minimum 1 character(s)) for existing resource.";

// The pattern flag stays unset here, so a default can still turn the operation into a pattern, as
// FlagSettling does. The flag for replacing all is set even when false, so a default for it has no
// effect on operations built here.
SearchReplaceOperation literal(std::string search, std::string replace, bool all = false,
                               std::optional<bool> case_sensitive = std::nullopt) {
  return {std::move(search), std::move(replace), std::nullopt, all, case_sensitive};
}
// Passes false for case_sensitive, since the operation's flag has the opposite sense to the second
// parameter of build_regex.
SearchReplaceOperation insensitive(std::string search, std::string replace, bool all = false) {
  return literal(std::move(search), std::move(replace), all, false);
}
// Sets the pattern flag itself, so no default can turn the search back into literal text.
SearchReplaceOperation pattern(std::string search, std::string replace, bool all = false,
                               std::optional<bool> case_sensitive = std::nullopt) {
  return {std::move(search), std::move(replace), true, all, case_sensitive};
}

// One operation on one text. The last two members have defaults so that the common row, a success
// without allow_empty, stays short.
struct OneCase {
  std::string name;
  std::string content;
  SearchReplaceOperation op;
  std::string expected;      // the text afterwards
  std::string warning = "";  // empty: the operation succeeds
  bool allow_empty = false;
};

// The replacement is read differently on each path. A case-sensitive literal inserts it as it
// stands, so "cost $5" survives. A case-insensitive literal is matched as an escaped pattern and
// its replacement becomes a template, so the same text asks for a group 5 that does not exist and
// leaves "cost ".
TEST(EditOps, SingleOperation) {
  // A name after "$" runs as far as it can: "$1a" asks for a group called 1a and yields nothing,
  // so a digit or letter after a group needs "${1}". "$$&" gives "${0}" because "$&" turns into
  // "${0}" before "$$" shrinks to "$". Empty matches count, except one that touches the end of the
  // match before: a* on "baaac" gives "-b-c-", not "-b--c-". RE2's own \d, \w and \s know ASCII
  // alone, so the Unicode rows demand wider classes.
  const OneCase cases[] = {
      {"literal first", "x.x.x", literal(".", "-"), "x-x.x"},
      {"literal all", "x.x.x", literal(".", "-", true), "x-x-x"},
      {"literal is case-sensitive by default", "Abc", literal("a", "z"), "Abc", std::string(kNoChange)},
      {"literal keeps $ text", "x", literal("x", "cost $5"), "cost $5"},
      {"literal keeps $&", "ab", literal("a", "[$&]"), "[$&]b"},
      {"literal overlapping occurrences", "aaaa", literal("aa", "b", true), "bb"},
      {"insensitive escapes the dot", "a.b", insensitive("A.B", "X"), "X"},
      {"insensitive dot is no wildcard", "axb", insensitive("A.B", "X"), "axb", std::string(kNoChange)},
      {"insensitive slash", "A/B", insensitive("a/b", "X"), "X"},
      {"insensitive first only", "aAa", insensitive("a", "-"), "-Aa"},
      {"insensitive all", "aAa", insensitive("a", "-", true), "---"},
      {"insensitive template, missing group", "x", insensitive("x", "cost $5"), "cost "},
      {"insensitive template, dollar", "x", insensitive("x", "$$"), "$"},
      {"insensitive template, whole match", "Ab", insensitive("a", "<$&>"), "<A>b"},
      {"insensitive unicode", "\xc3\x89t\xc3\xa9", insensitive("\xc3\xa9T\xc3\x89", "e"), "e"},
      {"insensitive metacharacters", "(a+b)*[c]{2}|^$?\\", insensitive("(A+B)*[C]{2}|^$?\\", "ok"), "ok"},
      {"pattern whole match", "a1b22", pattern("\\d+", "[$&]", true), "a[1]b[22]"},
      {"pattern first", "a1b22", pattern("\\d+", "#"), "a#b22"},
      {"pattern groups", "key=value", pattern("(\\w+)=(\\w+)", "$2=$1"), "value=key"},
      {"pattern braced group", "ab", pattern("(a)", "${1}1"), "a1b"},
      {"pattern name run", "ab", pattern("(a)", "$1a"), "b"},
      {"pattern named group", "John Smith", pattern("(?P<first>\\w+) (?P<last>\\w+)", "$last, ${first}"),
       "Smith, John"},
      {"pattern named group, angle form", "John Smith", pattern("(?<first>\\w+) (?<last>\\w+)", "$last $first"),
       "Smith John"},
      {"pattern group that took no part", "b", pattern("(a)?b", "[$1]"), "[]"},
      {"pattern unknown name", "ab", pattern("a", "[$nope]"), "[]b"},
      {"pattern lone dollar", "ab", pattern("a", "$"), "$b"},
      {"pattern dollar then blank", "ab", pattern("a", "$ x"), "$ xb"},
      {"pattern unclosed brace", "ab", pattern("a", "${0"), "${0b"},
      {"pattern empty braces", "ab", pattern("a", "${}"), "${}b"},
      {"pattern double dollar before brace", "ab", pattern("a", "$${0}"), "${0}b"},
      {"pattern double dollar before ampersand", "ab", pattern("a", "$$&"), "${0}b"},
      {"pattern huge group number", "ab", pattern("a", "$99999999999999999999999"), "b"},
      {"pattern case flag", "ABC", pattern("b", "x", false, false), "AxC"},
      {"pattern case-sensitive", "ABC", pattern("b", "x"), "ABC", std::string(kNoChange)},
      {"pattern empty matches", "abc", pattern("x*", "-", true), "-a-b-c-"},
      {"pattern empty match after a match", "baaac", pattern("a*", "-", true), "-b-c-"},
      {"pattern empty match, multibyte", "\xc3\xa9\xc3\xa9", pattern("x*", "|", true), "|\xc3\xa9|\xc3\xa9|"},
      {"pattern anchors whole text", "ab\nab", pattern("^a", "X", true), "Xb\nab"},
      {"pattern multi-line flag", "ab\nab", pattern("(?m)^a", "X", true), "Xb\nXb"},
      {"pattern unicode digit", "\xd9\xa3", pattern("\\d", "D"), "D"},
      {"pattern unicode word", "caf\xc3\xa9!", pattern("\\w+", "W"), "W!"},
      {"pattern unicode non-word", "caf\xc3\xa9!", pattern("\\W", "_"), "caf\xc3\xa9_"},
      {"pattern unicode space", "a\xc2\xa0" "b", pattern("\\s", "_"), "a_b"},
      {"pattern word class in brackets", "\xc3\xa9-", pattern("[\\w-]+", "X"), "X"},
      {"pattern quoted text", "a\\d", pattern("\\Qa\\d\\E", "X"), "X"},
      {"pattern posix class", "ab1", pattern("[[:digit:]]", "#"), "ab#"},
      {"pattern bracket first", "a]b", pattern("[]]", "#"), "a#b"},
      {"pattern replacement reproduces text", "aaa", pattern("(a)", "$1", true), "aaa", std::string(kNoChange)},
      {"pattern not found", "abc", pattern("zzz", "y"), "abc", std::string(kNoChange)},
      {"new resource, empty search", "", literal("", "hello"), "hello", "", true},
      {"new resource, empty search, all", "ab", literal("", "-", true), "-a-b-", "", true},
      {"new resource, empty search, insensitive", "ab", insensitive("", "-", true), "-a-b-", "", true},
      {"existing resource, empty search", "abc", literal("", "hello"), "abc", std::string(kTooShort)},
      {"existing resource, empty search and replacement", "abc", literal("", ""), "abc", std::string(kTooShort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument permits an empty search. With it, "ab" has three empty matches and becomes
    // "-a-b-"; without it, the operation gets the too-short warning and the text stays.
    auto run = apply_search_and_replace_to_content(c.content, {c.op}, {}, c.allow_empty);
    EXPECT_EQ(run.content, c.expected);
    ASSERT_EQ(run.operation_results.size(), 1u);
    const auto& r = run.operation_results[0];
    EXPECT_EQ(r.operation_index, 0u);
    if (c.warning.empty()) {
      // With a single operation the two flags are opposites. The index counts from 0, but the
      // number in the message counts from 1.
      EXPECT_EQ(r, (SearchReplaceOperationResult{"success", "\nOperation 1 completed successfully", {}, 0, true}));
      EXPECT_TRUE(run.all_operations_succeeded);
      EXPECT_FALSE(run.all_operations_failed);
    } else {
      // A search that matches but reproduces the same text, as (a) replaced by $1 in "aaa", gets
      // the same warning as one that finds nothing: the outcome is judged by whether the text
      // changed.
      EXPECT_EQ(r, (SearchReplaceOperationResult{"warning", "\nOperation 1 warnings: " + c.warning, {c.warning}, 0,
                                                 false}));
      EXPECT_FALSE(run.all_operations_succeeded);
      EXPECT_TRUE(run.all_operations_failed);
    }
  }
}

TEST(EditOps, BrokenPatternIsAWarning) {
  // The text contains "(" on purpose. If a broken pattern were retried as literal text, the result
  // would be "zxb" instead of "z(b". The second operation must still run.
  auto run = apply_search_and_replace_to_content("a(b", {pattern("(", "x"), literal("a", "z")}, {}, false);
  EXPECT_EQ(run.content, "z(b");
  ASSERT_EQ(run.operation_results.size(), 2u);
  const auto& r = run.operation_results[0];
  EXPECT_EQ(r.status, "warning");
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.warnings.size(), 1u);
  // The part after the colon is RE2's own message with the offending piece of the pattern, so a
  // different RE2 wording would show up here.
  EXPECT_EQ(r.warnings[0], "Invalid regular expression: missing ): (");
  EXPECT_EQ(r.message, "\nOperation 1 warnings: Invalid regular expression: missing ): (");
  EXPECT_FALSE(run.all_operations_succeeded);
  EXPECT_FALSE(run.all_operations_failed);
}

TEST(EditOps, OperationsApplyInOrder) {
  // The second operation finds its "b" only in the output of the first; against the starting text
  // it would find nothing.
  auto run = apply_search_and_replace_to_content("a", {literal("a", "b"), literal("b", "c")}, {}, false);
  EXPECT_EQ(run.content, "c");
  ASSERT_EQ(run.operation_results.size(), 2u);
  EXPECT_EQ(run.operation_results[1].message, "\nOperation 2 completed successfully");
}

TEST(EditOps, IdenticalOperationLeavesNoResult) {
  // The middle operation replaces "x" by itself. It is skipped without a result, so three
  // operations give two results.
  auto run = apply_search_and_replace_to_content("axz", {literal("a", "b"), literal("x", "x"), literal("z", "y")},
                                                 {}, false);
  EXPECT_EQ(run.content, "bxy");
  ASSERT_EQ(run.operation_results.size(), 2u);
  EXPECT_EQ(run.operation_results[0].operation_index, 0u);
  // The index refers to the list of operations, not to the list of results: the second result has
  // index 2. Match results to operations by this field, not by their position.
  EXPECT_EQ(run.operation_results[1].operation_index, 2u);
  EXPECT_EQ(run.operation_results[0].message, "\nOperation 1 completed successfully");
  EXPECT_EQ(run.operation_results[1].message, "\nOperation 3 completed successfully");
  EXPECT_TRUE(run.all_operations_succeeded);
  EXPECT_FALSE(run.all_operations_failed);

  // Skipped even where an empty search would be too short: the only operation leaves the flags alone.
  auto skipped = apply_search_and_replace_to_content("a", {literal("", "")}, {}, true);
  // In SingleOperation the same empty pair, run without permission for an empty search, does draw
  // the too-short warning, so that check comes before the skip.
  EXPECT_TRUE(skipped.operation_results.empty());
  // A warning clears the first flag and a success clears the second. With neither, both stay true.
  EXPECT_TRUE(skipped.all_operations_succeeded);
  EXPECT_TRUE(skipped.all_operations_failed);
}

TEST(EditOps, FlagsReflectMixedOutcomes) {
  // One warning and one success clear both flags, so a false "succeeded" does not mean that
  // nothing was changed.
  auto run = apply_search_and_replace_to_content("abc", {literal("zzz", "y"), literal("a", "b")}, {}, false);
  EXPECT_FALSE(run.all_operations_succeeded);
  EXPECT_FALSE(run.all_operations_failed);
  auto none = apply_search_and_replace_to_content("abc", {literal("zzz", "y"), literal("q", "b")}, {}, false);
  EXPECT_FALSE(none.all_operations_succeeded);
  EXPECT_TRUE(none.all_operations_failed);
  EXPECT_EQ(none.operation_results[1].message, std::string("\nOperation 2 warnings: ") + std::string(kNoChange));
}

TEST(EditOps, EmptyOperationList) {
  // As with a skipped operation, no result means that both flags stay true. A caller that reads
  // all_operations_failed alone would take an empty list for a failure.
  auto run = apply_search_and_replace_to_content("text", {}, {}, false);
  EXPECT_EQ(run.content, "text");
  EXPECT_TRUE(run.operation_results.empty());
  EXPECT_TRUE(run.all_operations_succeeded);
  EXPECT_TRUE(run.all_operations_failed);
}

TEST(EditOps, FlagSettling) {
  // `own` is the operation's flag and `fallback` the default; nullopt means not given, which
  // differs from false: an explicit false beats a default of true.
  struct Case {
    std::optional<bool> own;
    std::optional<bool> fallback;
    bool expected_all;
  };
  // replace_all stands for the three flags: the operation's wins, then the default, then false.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, true, true}, {std::nullopt, false, false},
      {false, true, false},               {true, false, true},         {true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SearchReplaceOperation op{"a", "b", std::nullopt, c.own, std::nullopt};
    // The member order differs between the two structs: replace_all is third in the defaults but
    // fourth in the operation.
    SearchReplaceDefaults defaults{std::nullopt, std::nullopt, c.fallback};
    // The text has two matches, so the flag shows in the result: "bb" when all are replaced, "ba"
    // when only the first is.
    auto run = apply_search_and_replace_to_content("aa", {op}, defaults, false);
    EXPECT_EQ(run.content, c.expected_all ? "bb" : "ba");
  }
  // Case-insensitive and pattern by default. The search \d then matches the 1, which as literal
  // text it would not.
  SearchReplaceDefaults insensitive_patterns{false, true, std::nullopt};
  EXPECT_EQ(apply_search_and_replace_to_content("A1", {literal("\\d", "#")}, insensitive_patterns, false).content,
            "A#");
  // The default ignores case, so "a" matches "A".
  EXPECT_EQ(apply_search_and_replace_to_content("A1", {literal("a", "#")}, insensitive_patterns, false).content,
            "#1");
  // The operation's own case_sensitive wins over the default, so nothing matches.
  EXPECT_EQ(apply_search_and_replace_to_content("A1", {literal("a", "#", false, true)}, insensitive_patterns, false)
                .content,
            "A1");
}

TEST(EditOps, EscapeSet) {
  // The exact set is fixed, including "-" and "/", which have no special meaning on their own in a
  // pattern.
  EXPECT_EQ(escape_literal_pattern("$()*+-./?[\\]^{|}"), "\\$\\(\\)\\*\\+\\-\\.\\/\\?\\[\\\\\\]\\^\\{\\|\\}");
  // These characters, and bytes beyond ASCII, pass through without a backslash.
  EXPECT_EQ(escape_literal_pattern("#&~ a\xc3\xa9"), "#&~ a\xc3\xa9");
  // Every printable ASCII character, escaped, matches itself and nothing else.
  for (char c = ' '; c <= '~'; ++c) {
    std::string text(1, c);
    auto re = build_regex(escape_literal_pattern(text), false);
    ASSERT_TRUE(re.ok()) << text;
    EXPECT_TRUE(re2::RE2::FullMatch(text, **re)) << text;
    // The probe is "x", or "y" when the character is x itself. A dot left unescaped would match it
    // and fail here.
    EXPECT_FALSE(re2::RE2::PartialMatch(c == 'x' ? "y" : "x", **re)) << text;
  }
}

TEST(EditOps, BuildRegex) {
  // The second argument asks for case to be ignored, so false means an exact match.
  auto sensitive = build_regex("abc", false);
  ASSERT_TRUE(sensitive.ok());
  EXPECT_FALSE(re2::RE2::FullMatch("ABC", **sensitive));
  auto folded = build_regex("abc", true);
  ASSERT_TRUE(folded.ok());
  // Case folding is written into the pattern as a prefix, so pattern() shows it and differs from
  // the text passed in.
  EXPECT_EQ((*folded)->pattern(), "(?i)abc");
  EXPECT_TRUE(re2::RE2::FullMatch("ABC", **folded));
  auto broken = build_regex("a[", false);
  ASSERT_FALSE(broken.ok());
  // This is the bare RE2 message; the words "Invalid regular expression" are added later, by the
  // function that applies the operations.
  EXPECT_EQ(broken.error(), "missing ]: [");
}

// ripgrep's --replace uses the same "$" template syntax and Unicode Perl classes; on single lines whose
// matches are never empty, its output is what replacing every match gives.
TEST(EditOps, PatternReplaceAgreesWithRipgrep) {
  struct Case {
    std::string line, pattern, replace;
  };
  // Rows write $0 for the whole match, since "$&" is not part of ripgrep's syntax. In the long
  // template, $10 asks for group 10 and yields nothing, while ${2}0 yields "b0".
  const Case cases[] = {
      {"caf\xc3\xa9 x_1 \xd9\xa3\xd9\xa4 a b", "\\w+", "<$0>"},
      {"caf\xc3\xa9 x_1", "\\W", "[$0]"},
      {"a1 b2 \xd9\xa3", "\\d", "#"},
      {"a1 b2", "\\D", "#"},
      {"a\xc2\xa0" "b\xe3\x80\x80" "c d", "\\s", "_"},
      {"a\xc2\xa0" "b c", "\\S+", "<$0>"},
      {"key=value other=thing", "(\\w+)=(\\w+)", "$2=$1"},
      {"key=value", "(?P<k>\\w+)=(?P<v>\\w+)", "${v}_$k"},
      {"ab ab", "(a)(b)", "$1a|${1}a|$$|$|${x|${}|$2$1|$10|${2}0"},
      {"aXbxc", "(?i)x", "-"},
      {"\xc3\x89t\xc3\xa9 \xc3\xa9t\xc3\xa9", "(?i)\xc3\xa9T\xc3\x89", "E"},
      {"aaa bbb", "(a)|(b)", "[$1|$2]"},
      {"x.y-z", "[\\w.]+", "W"},
      {"tab\there", "[\\s]", "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " -> " + c.replace);
    // --no-config keeps a user's settings file from changing the output, and --passthru prints the
    // whole line rather than just the matches.
    auto rg = test::run_process({"rg", "--no-config", "--passthru", "-r", c.replace, "-e", c.pattern}, {}, 30000,
                                c.line + "\n");
    ASSERT_EQ(rg.exit_code, 0) << rg.err;
    ASSERT_TRUE(rg.out.ends_with("\n"));
    // The line end was added for rg, which works line by line. Our side gets the text without it,
    // because \s, \D or \W would match it too.
    rg.out.pop_back();
    auto run = apply_search_and_replace_to_content(c.line, {pattern(c.pattern, c.replace, true)}, {}, false);
    EXPECT_EQ(run.content, rg.out);
  }
}

}  // namespace
}  // namespace riruza
