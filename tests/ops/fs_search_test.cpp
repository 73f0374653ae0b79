/*
 * Exercises the blocking file search end to end: tests build a real directory tree, run
 * find_resources_blocking on it and compare the returned paths, counts, metadata or error text
 * with expected values. Most go through small helpers that build the parameters, set a large page
 * size and reduce the result to a set of paths; the paging and permission tests call the search
 * directly. Cases sit in tables walked by one loop, with SCOPED_TRACE naming the failing row.
 * Files, links, modes and times have to be in place before the search runs, except in the swap
 * test, which changes the tree from a second thread on purpose.
 */
#include "ops/fs_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

#include "../support/log_capture.hpp"
#include "walk_fixture.hpp"

namespace riruza {
namespace {

using test::DataSourceDir;
using test::kDs;

// Fills in a page size of 1000 only when none is set, so set comparisons see every hit instead of
// the default page of 20. An explicit 0 is kept, because the test is on the optional and not on
// its value. The parameters are taken by value, so the caller's copy stays unchanged and can be
// reused.
NorlFindResourceResult search(const DataSourceDir& ds, NorlFindResourceParams p, bool follow = false) {
  if (!p.options.page_size) p.options.page_size = 1000;
  return find_resources_blocking(ds.allow_list, kDs, p, follow);
}

// Order and duplicates are lost in the set, so tests that care about either must also look at
// total_matches or at the matches themselves.
std::set<std::string> paths_of(const NorlFindResourceResult& r) {
  std::set<std::string> out;
  for (const auto& m : r.matches) out.insert(m.resource_path);
  return out;
}

NorlFindResourceParams pattern(std::string resource_pattern) {
  NorlFindResourceParams p;
  p.resource_pattern = std::move(resource_pattern);
  return p;
}

NorlFindResourceParams content(std::string content_pattern) {
  NorlFindResourceParams p;
  p.content_pattern = std::move(content_pattern);
  return p;
}

// The tree holds nine files a search from the root may return, plus three it must skip: those
// under node_modules and .hidden, and .env. The skipped ones all contain "error", so a content
// search that wrongly entered them would show extra paths.
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.file("README.md", "# Readme\nerror: none\n");
    // "a.b" here and "axb" in src/lib.rs differ only in the middle character, which separates a
    // literal dot from a regex dot.
    ds.file("src/main.rs", "fn main() { a.b(); }\n");
    ds.file("src/lib.rs", "pub fn axb() {}\nERROR here\n");
    ds.file("src/bin/tool.rs", "x");
    ds.file("docs/guide.md", "guide");
    ds.file("docs/x.md", "x");
    ds.file("sub/docs/guide.md", "nested guide");
    // The bare name x exists at two depths beside docs/x.md, so a pattern "x" that matched parts
    // of names would return too much.
    ds.file("x", "a file named x");
    ds.file("deep/x", "another x");
    ds.file("node_modules/pkg/index.js", "error");
    ds.file(".hidden/secret.txt", "error");
    ds.file(".env", "error");
    ds.folder("empty");
  }
  DataSourceDir ds;
};

TEST_F(SearchTree, PathPatterns) {
  struct Case {
    std::optional<std::string> resource_pattern;
    std::set<std::string> expected;
  };
  const std::set<std::string> all = {"README.md", "src/main.rs",       "src/lib.rs", "src/bin/tool.rs", "docs/guide.md",
                                     "docs/x.md", "sub/docs/guide.md", "x",          "deep/x"};
  const std::vector<Case> table = {
      {std::nullopt, all},
      {"*.rs", {"src/main.rs", "src/lib.rs", "src/bin/tool.rs"}},
      {"src/", {"src/main.rs", "src/lib.rs", "src/bin/tool.rs"}},
      {"src/*.rs", {"src/main.rs", "src/lib.rs"}},
      {"readme.MD", {"README.md"}},
      {"docs/guide.md", {"docs/guide.md"}},
      {"docs/*.md", {"docs/guide.md", "docs/x.md", "sub/docs/guide.md"}},
      {"guide.md|x", {"docs/guide.md", "sub/docs/guide.md", "x", "deep/x"}},
      {"", {}},
      {"x|", {"x", "deep/x"}},
      {"empty", {}},  // folders are never hits
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.resource_pattern.value_or("<none>"));
    NorlFindResourceParams p;
    p.resource_pattern = c.resource_pattern;
    auto r = search(ds, p);
    EXPECT_FALSE(r.error_message);
    EXPECT_EQ(paths_of(r), c.expected);
    // Catches a file reported twice, which the set comparison above would hide.
    EXPECT_EQ(r.total_matches, c.expected.size());
  }
}

TEST_F(SearchTree, PathOnlyHitsCarryTheirMetadata) {
  // 10:20:30.5 at +02:00 is 08:20:30.500 in UTC, the form expected in the metadata below. The 5
  // there is the byte length of "guide".
  test::set_mtime(ds.root() / "docs/guide.md", "2024-05-01T10:20:30.5+02:00");
  auto r = search(ds, pattern("docs/guide.md"));
  ASSERT_EQ(r.matches.size(), 1u);
  const auto& m = r.matches[0];
  EXPECT_EQ(m.resource_uri, "file:./docs/guide.md");
  EXPECT_EQ(m.resource_type, "file");
  EXPECT_EQ(m.resource_metadata,
            (NorlResourceMetadataBrief{"guide.md", "2024-05-01T08:20:30.500+00:00", 5, std::nullopt}));
  EXPECT_TRUE(m.matches.empty());
  EXPECT_TRUE(m.content_matches.empty());
  EXPECT_EQ(m.score, 1.0);
}

TEST_F(SearchTree, PathsAreRelativeToTheSearchedFolder) {
  NorlFindResourceParams p = pattern("*.md");
  p.path = "docs";
  EXPECT_EQ(paths_of(search(ds, p)), (std::set<std::string>{"guide.md", "x.md"}));
  p.path = "docs/guide.md";  // a file: itself alone, with the empty relative path
  // Without this reset the "*.md" pattern would still apply to the node_modules search below,
  // whose only hit is a .js file.
  p.resource_pattern.reset();
  auto r = search(ds, p);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].resource_uri, "file:./");
  EXPECT_EQ(r.matches[0].resource_metadata.title, "guide.md");
  p.path = "node_modules";  // fixed names are tested below the searched folder only
  EXPECT_EQ(paths_of(search(ds, p)), (std::set<std::string>{"pkg/index.js"}));
  // A folder that does not exist gives an empty result without an error, unlike a path that leaves
  // the root.
  p.path = "missing";
  r = search(ds, p);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_FALSE(r.error_message);
}

TEST_F(SearchTree, ContentPatterns) {
  struct Case {
    NorlFindResourceParams params;
    std::set<std::string> expected;
  };
  auto with = [](std::string text, bool regex, bool case_sensitive) {
    NorlFindResourceParams p = content(std::move(text));
    p.regex_pattern = regex;
    p.case_sensitive = case_sensitive;
    return p;
  };
  // Rows come in pairs that change one switch at a time. "a.b" finds only src/main.rs as plain
  // text but also "axb" in src/lib.rs as a regex. "error" finds both spellings until case matters,
  // and then each spelling finds its own file. The last two rows accept both ways of writing a
  // named group.
  const std::vector<Case> table = {
      {with("a.b", false, false), {"src/main.rs"}},
      {with("a.b", true, false), {"src/main.rs", "src/lib.rs"}},
      {with("error", false, false), {"README.md", "src/lib.rs"}},
      {with("error", false, true), {"README.md"}},
      {with("ERROR", false, true), {"src/lib.rs"}},
      {with("gu(?P<rest>ide)", true, true), {"docs/guide.md", "sub/docs/guide.md"}},
      {with("gu(?<rest>ide)", true, true), {"docs/guide.md", "sub/docs/guide.md"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(*c.params.content_pattern);
    EXPECT_EQ(paths_of(search(ds, c.params)), c.expected);
  }
  // An empty content pattern is a search by path only.
  EXPECT_EQ(search(ds, content("")).total_matches, 9u);
}

TEST_F(SearchTree, AContentPatternThatDoesNotCompileIsReportedNotWalked) {
  test::LogCapture logs;
  NorlFindResourceParams p = content("a(b");
  p.regex_pattern = true;
  auto r = search(ds, p);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.total_matches, 0u);
  ASSERT_TRUE(r.error_message);
  EXPECT_NE(r.error_message->find("missing )"), std::string::npos) << *r.error_message;
  // The start event is logged before the pattern is rejected, so one start without a matching
  // completion is the expected trace.
  EXPECT_EQ(logs.with({"find_resources: starting walk"}).size(), 1u);
  EXPECT_TRUE(logs.with({"find_resources: walk complete"}).empty());
}

TEST_F(SearchTree, ARefusedPathIsReportedInTheResult) {
  test::LogCapture logs;
  NorlFindResourceParams p;
  p.path = "../outside";
  auto r = search(ds, p);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.total_matches, 0u);
  EXPECT_EQ(r.error_message, "Path '../outside' escapes datasource root '" + ds.root().string() + "'");
  // A refused path fails earlier than a bad pattern does: not even the start event is written.
  EXPECT_TRUE(logs.lines().empty());
  // The parameters still carry the escaping path, yet the error names the connection, so the
  // connection id is checked first.
  r = find_resources_blocking(ds.allow_list, "other", p, false);
  EXPECT_EQ(r.error_message, "Unknown dsConnectionId: other");
}

TEST_F(SearchTree, WalkEventsCarryTheCounts) {
  test::LogCapture logs;
  auto r = search(ds, content("error"));
  EXPECT_EQ(r.total_matches, 2u);
  // Only the match count is pinned to a value. The other fields are checked by key alone, since
  // timings differ from run to run.
  auto done = logs.with({"find_resources: walk complete", "matches_found=2", "elapsed_ms=", "dirs_visited=",
                         "files_visited=", "pruned_hardcoded=", "pruned_gitignore=", "filter_time_ms="});
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(logs.with({"find_resources: starting walk", "content_search=true"}).size(), 1u);
}

TEST(SearchResultLevels, DecideTextMatchesAndTheirContext) {
  DataSourceDir ds;
  ds.file("f.txt", "1\n2\n3\n4\n5\n6 hit\n7\n8\n9\n10\n11\n12\n");
  struct Case {
    std::optional<std::string> level;
    std::size_t text_matches;
    bool with_context;
    std::size_t context_lines;
  };
  // No level behaves like "fragment". Level names are case-sensitive: "Detailed" is treated like
  // the unknown "other", which keeps the text match but drops its context. "resource" drops the
  // text match as well.
  const std::vector<Case> table = {
      {std::nullopt, 1, true, 2},   {"fragment", 1, true, 2},  {"detailed", 1, true, 5},
      {"resource", 0, false, 0},    {"Detailed", 1, false, 0}, {"other", 1, false, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.level.value_or("<none>"));
    NorlFindResourceParams p = content("hit");
    p.options.result_level = c.level;
    auto r = search(ds, p);
    ASSERT_EQ(r.matches.size(), 1u);
    const auto& m = r.matches[0];
    // The content match is present at every level, even "resource"; only its context lines vary.
    ASSERT_EQ(m.content_matches.size(), 1u);
    EXPECT_EQ(m.content_matches[0].context_before.size(), c.context_lines);
    EXPECT_EQ(m.content_matches[0].context_after.size(), c.context_lines);
    ASSERT_EQ(m.matches.size(), c.text_matches);
    if (c.text_matches > 0) {
      EXPECT_EQ(m.matches[0].context.has_value(), c.with_context);
    }
  }
}

TEST(SearchFilters, SizeAndDateBounds) {
  DataSourceDir ds;
  ds.file("small", "12");
  ds.file("mid", "1234");
  ds.file("big", "12345678");
  ds.file("day_start", "x");
  ds.file("day_before", "x");
  test::set_mtime(ds.root() / "small", "2024-06-01T00:00:00Z");
  test::set_mtime(ds.root() / "mid", "2024-06-01T00:00:00Z");
  test::set_mtime(ds.root() / "big", "2024-06-01T00:00:00Z");
  test::set_mtime(ds.root() / "day_start", "2024-05-01T00:00:00Z");
  // One nanosecond before the day begins, to show that a bound is compared at full precision and
  // not by whole seconds.
  test::set_mtime(ds.root() / "day_before", "2024-04-30T23:59:59.999999999Z");
  struct Case {
    NorlFindResourceFilters filters;
    std::set<std::string> expected;
  };
  const std::set<std::string> all = {"small", "mid", "big", "day_start", "day_before"};
  // The first two values bound the size and include their ends, so {4, 4} still finds the
  // four-byte file. The lower date bound includes its instant and the upper one excludes it:
  // "2024-05-01" as the lower bound keeps day_start, as the upper bound it leaves only day_before.
  // A bare date means midnight UTC, the same instant as 02:00 at +02:00.
  const std::vector<Case> table = {
      {{1, std::nullopt, {}, {}}, all},
      {{3, std::nullopt, {}, {}}, {"mid", "big"}},
      {{std::nullopt, 4, {}, {}}, {"small", "mid", "day_start", "day_before"}},
      {{4, 4, {}, {}}, {"mid"}},
      {{{}, {}, "2024-05-01", {}}, {"small", "mid", "big", "day_start"}},
      {{{}, {}, {}, "2024-05-01"}, {"day_before"}},
      {{{}, {}, "2024-05-01T02:00:00+02:00", {}}, {"small", "mid", "big", "day_start"}},
      {{{}, {}, "2024-05-01T00:00:00.000000001Z", {}}, {"small", "mid", "big"}},
      {{{}, {}, {}, "2024-06-01T00:00:00Z"}, {"day_start", "day_before"}},
      {{{}, {}, "yesterday", "2024-13-01"}, all},  // neither a date nor a time: ignored
      {{3, {}, "2024-05-01", "2024-06-02"}, {"mid", "big"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.filters.date_after.value_or("-") + " " + c.filters.date_before.value_or("-"));
    NorlFindResourceParams p;
    p.filters = c.filters;
    EXPECT_EQ(paths_of(search(ds, p)), c.expected);
    // The same bounds hold for a content search.
    p.content_pattern = "x";
    // Only the two day files contain an x; the others hold digits. The expected content hits are
    // therefore the filtered set cut down to those names.
    std::set<std::string> with_x;
    for (const auto& name : c.expected) {
      if (name.starts_with("day")) with_x.insert(name);
    }
    EXPECT_EQ(paths_of(search(ds, p)), with_x);
  }
}

// A time past 2262 is later than every bound and is written as it is.
TEST(SearchFilters, TimesFarInTheFuture) {
  DataSourceDir ds;
  ds.file("late", "x");
  ds.file("now", "x");
  test::set_mtime(ds.root() / "now", "2024-06-01T00:00:00Z");
  // The seconds count from 1970 and give 2400-01-01T00:00:00Z. Signed 64-bit nanoseconds from 1970
  // run out in 2262, so this time cannot be held in that form. File systems with a smaller time
  // range cannot store it, hence the skip.
  if (!test::set_mtime_seconds(ds.root() / "late", 13569465600, 0)) {
    GTEST_SKIP() << "the file system does not keep times in 2400";
  }
  const std::pair<NorlFindResourceFilters, std::set<std::string>> table[] = {
      {{{}, {}, "2024-05-01", {}}, {"late", "now"}},
      {{{}, {}, "2200-01-01", {}}, {"late"}},
      {{{}, {}, {}, "2200-01-01"}, {"now"}},
      {{{}, {}, "2024-05-01", "2200-01-01"}, {"now"}},
  };
  for (const auto& [filters, expected] : table) {
    NorlFindResourceParams p;
    p.filters = filters;
    EXPECT_EQ(paths_of(search(ds, p)), expected) << filters.date_after.value_or("-");
  }
  auto r = search(ds, pattern("late"));
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].resource_metadata.last_modified, "2400-01-01T00:00:00+00:00");
}

TEST(SearchFilters, DateBoundForms) {
  struct Case {
    std::string text;
    std::optional<std::string> instant;
  };
  // Month and day may have one digit, but the date must exist: 29 February passes in 2024 and
  // fails in 2023. An offset of -01:30 moves 10:00 forward to 11:30 UTC. Trailing text, even one
  // space, makes the whole bound invalid.
  const std::vector<Case> table = {
      {"2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"2024-5-1", "2024-05-01T00:00:00+00:00"},
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"2023-02-29", std::nullopt},
      {"2024-05-01T10:00:00-01:30", "2024-05-01T11:30:00+00:00"},
      {"2024-05-01 ", std::nullopt},
      {"20240501", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    auto t = parse_date_bound(c.text);
    EXPECT_EQ(t.has_value(), c.instant.has_value());
    if (t && c.instant) {
      EXPECT_EQ(timefmt::rfc3339(*t), *c.instant);
    }
  }
}

TEST(SearchPaging, PagesAreCutFromAllHits) {
  DataSourceDir ds;
  // With 45 files and pages of 20, the last page starts at 40 and holds 5.
  for (int i = 0; i < 45; ++i) ds.file("f" + std::to_string(i) + ".txt", "needle");
  struct Case {
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> token;
    std::size_t count;
  };
  // The token is an offset into all hits. One that does not parse as an unsigned number, such as
  // "-1", "x" or an empty one, starts again at 0, while "+40" counts as 40. Offset 45 is just past
  // the end and gives an empty page. In the last row 44 + UINT64_MAX would wrap around to 43, so
  // the end of the page must be clamped to the number of hits to return the one that is left.
  const std::vector<Case> table = {
      {20, std::nullopt, 20}, {20, "40", 5}, {20, "45", 0}, {20, "+40", 5}, {20, "-1", 20},
      {20, "x", 20},          {20, "", 20},  {std::nullopt, std::nullopt, 20}, {0, std::nullopt, 0},
      {UINT64_MAX, "44", 1},
  };
  std::vector<std::string> every;
  {
    NorlFindResourceParams p = content("needle");
    // Larger than the 45 hits, so this one page records the complete walk order that the slices
    // are compared with.
    p.options.page_size = 100;
    for (const auto& m : find_resources_blocking(ds.allow_list, kDs, p, false).matches) {
      every.push_back(m.resource_path);
    }
    ASSERT_EQ(every.size(), 45u);
  }
  for (const auto& c : table) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    NorlFindResourceParams p = content("needle");
    p.options.page_size = c.page_size;
    p.options.page_token = c.token;
    // Called directly because the search helper would replace an absent page size with 1000 and
    // hide the default of 20.
    auto r = find_resources_blocking(ds.allow_list, kDs, p, false);
    EXPECT_EQ(r.total_matches, 45u);
    ASSERT_EQ(r.matches.size(), c.count);
    // A page is a slice of the walk order.
    std::uint64_t offset = 0;
    if (c.token == "40" || c.token == "+40") offset = 40;
    if (c.token == "44") offset = 44;
    for (std::size_t i = 0; i < r.matches.size(); ++i) EXPECT_EQ(r.matches[i].resource_path, every[offset + i]);
  }
}

TEST(SearchLinks, WithoutFollowingNoContentIsReadThroughALinkLeavingTheRoot) {
  DataSourceDir ds;
  // Same text as inside.txt, so reading through a link that leaves the root would show up as an
  // extra path.
  test::write_file(ds.outside() / "id_rsa", "PRIVATE KEY\n");
  ds.file("inside.txt", "PRIVATE KEY\n");
  ds.link("key_link", ds.outside() / "id_rsa");
  ds.link("inner_link", ds.root() / "inside.txt");
  ds.link("dir_link", ds.outside());

  auto r = search(ds, content("PRIVATE"));
  EXPECT_EQ(paths_of(r), (std::set<std::string>{"inside.txt", "inner_link"}));
  // By path the links themselves are found; a link is no folder when links are not followed.
  EXPECT_EQ(paths_of(search(ds, NorlFindResourceParams{})),
            (std::set<std::string>{"inside.txt", "inner_link", "key_link", "dir_link"}));
  for (const auto& m : search(ds, pattern("key_link")).matches) {
    EXPECT_EQ(m.resource_metadata.size, (ds.outside() / "id_rsa").string().size());  // the link's own length
  }

  // Followed by the user's choice, links lead where they point.
  r = search(ds, content("PRIVATE"), /*follow=*/true);
  // Hits below a followed folder link are named by the link's path, not by the path of its target.
  EXPECT_EQ(paths_of(r), (std::set<std::string>{"inside.txt", "inner_link", "key_link", "dir_link/id_rsa"}));
}

// A folder inside the root keeps trading places with a link to a folder outside it while searches
// run: no search ever reads the outside file, whichever side of the swap it meets.
TEST(SearchLinks, AFolderSwappedForALinkDuringTheWalkNeverLeaksTheOutside) {
  DataSourceDir ds;
  ds.file("sub/data.txt", "public\n");
  test::write_file(ds.outside() / "data.txt", "SECRET\n");
  ds.link("swap", ds.outside());
  const std::string sub = (ds.root() / "sub").string();
  const std::string swap = (ds.root() / "swap").string();
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one atomic step, so neither is missing in between
      // and the walk finds either a folder or a link under each. Only successful swaps are
      // counted.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int leaks = 0, seen_public = 0;
  for (int round = 0; round < 400; ++round) {
    NorlFindResourceParams p = content("SECRET|public");
    p.regex_pattern = true;
    for (const auto& m : search(ds, p).matches) {
      // The conditional picks one of the two counters and increments that one.
      for (const auto& c : m.content_matches) (c.content == "SECRET" ? leaks : seen_public)++;
    }
  }
  // The flag must be set before the join, or the swapper would loop forever. The checks come after
  // the join because leaving the test while the thread is still joinable would terminate the
  // program.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  // Zero leaks mean something only if files were really read and swaps really happened, so both
  // are required to be above zero.
  EXPECT_GT(seen_public, 0);
  EXPECT_GT(swaps.load(), 0);
}

TEST(SearchLinks, SpecialFilesAreNotRead) {
  DataSourceDir ds;
  ds.file("plain.txt", "needle");
  // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end. Reading either as an ordinary file could hang the search.
  ASSERT_EQ(::mkfifo((ds.root() / "pipe").c_str(), 0644), 0);
  ds.link("zero", "/dev/zero");
  EXPECT_EQ(paths_of(search(ds, content("needle"), true)), std::set<std::string>{"plain.txt"});
  // A search by path does not open files, so the pipe and the link are listed like other entries.
  EXPECT_EQ(paths_of(search(ds, NorlFindResourceParams{}, false)),
            (std::set<std::string>{"plain.txt", "pipe", "zero"}));
}

TEST(SearchPermissions, UnreadableFoldersAndFilesAreDroppedSilently) {
  DataSourceDir ds;
  ds.file("open/a.txt", "needle");
  ds.file("closed/b.txt", "needle");
  ds.file("locked.txt", "needle");
  ::chmod(ds.base().c_str(), 0755);
  ::chmod((ds.root() / "closed").c_str(), 0700);
  ::chmod((ds.root() / "locked.txt").c_str(), 0600);
  // The modes set above let another user reach the root but not enter closed/ or read locked.txt.
  // The callback reports through its return code: 1 for an unexpected error message, 2 for wrong
  // content hits, 3 for wrong path hits.
  const int status = test::run_as_nobody([&] {
    NorlFindResourceParams p = content("needle");
    auto r = find_resources_blocking(ds.allow_list, kDs, p, false);
    if (r.error_message) return 1;
    if (paths_of(r) != std::set<std::string>{"open/a.txt"}) return 2;
    auto by_path = find_resources_blocking(ds.allow_list, kDs, NorlFindResourceParams{}, false);
    // locked.txt appears here because listing a name needs rights on its folder, not on the file.
    // closed/b.txt stays hidden because its folder cannot be listed.
    if (paths_of(by_path) != std::set<std::string>{"open/a.txt", "locked.txt"}) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace riruza
