/*
 * Checks the blocking search for file and folder suggestions against small trees built on disk for
 * each test. suggest() runs the search, turns an error into a test failure and hands back the
 * response; paths() reduces that response to a set where order does not matter. SuggestTree fills
 * a data source with visible, hidden and fixed-name entries, while the plain TEST cases build
 * their own.
 */
#include "ops/fs_suggest.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../support/log_capture.hpp"
#include "walk_fixture.hpp"

namespace riruza {
namespace {

using test::DataSourceDir;
using test::kDs;

NorlResourceSuggestionsResponse suggest(const DataSourceDir& ds, std::string_view path, std::string_view query,
                                        std::uint64_t limit = 20, bool follow = false) {
  auto r = suggest_resources_blocking(ds.allow_list, kDs, path, query, limit, follow);
  // EXPECT, because ASSERT needs a function that returns void; after a failure the caller goes on
  // with an empty response instead of reading a missing value.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : NorlResourceSuggestionsResponse{};
}

// A set hides order and duplicates, so a test that cares about either must look at the suggestions
// themselves.
std::set<std::string> paths(const NorlResourceSuggestionsResponse& r) {
  std::set<std::string> out;
  for (const auto& s : r.suggestions) out.insert(s.path);
  return out;
}

class SuggestTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.file("README.md", "r");
    ds.file("docs/readme.txt", "rr");
    ds.file("readme-docs/guide.md");
    ds.file("src/main.rs");
    ds.file("src/lib.rs");
    ds.file("node_modules/readme.md");
    ds.file(".readme");
    ds.file(".git/readme");
  }
  DataSourceDir ds;
};

TEST_F(SuggestTree, NamesContainingTheQueryInAnyCase) {
  // Matching goes by an entry's own name: readme-docs/guide.md has "read" in its path but not in
  // "guide.md", so it is left out, as are the hidden entries and node_modules.
  auto r = suggest(ds, ".", "Read");
  EXPECT_EQ(paths(r), (std::set<std::string>{"README.md", "docs/readme.txt", "readme-docs"}));
  EXPECT_FALSE(r.has_more);
  for (const auto& s : r.suggestions) {
    EXPECT_EQ(s.data_source_root, ds.root().string());
    EXPECT_FALSE(s.data_source_name);
    ASSERT_TRUE(s.modified);
    if (s.path == "readme-docs") {
      EXPECT_TRUE(s.is_directory);
      EXPECT_FALSE(s.size);
    } else {
      EXPECT_FALSE(s.is_directory);
      EXPECT_EQ(s.size, s.path == "README.md" ? 1u : 2u);
    }
  }
}

TEST_F(SuggestTree, EmptyQueryStartsWithTheFolderItself) {
  auto r = suggest(ds, ".", "");
  ASSERT_FALSE(r.suggestions.empty());
  EXPECT_EQ(r.suggestions[0].path, "");
  EXPECT_TRUE(r.suggestions[0].is_directory);
  EXPECT_EQ(paths(r), (std::set<std::string>{"", "README.md", "docs", "docs/readme.txt", "readme-docs",
                                             "readme-docs/guide.md", "src", "src/main.rs", "src/lib.rs"}));
  // Walk order: a folder comes before what it holds.
  std::size_t src = 0, main_rs = 0;
  // If src/main.rs were missing, main_rs would stay 0 and the strict comparison below would fail.
  for (std::size_t i = 0; i < r.suggestions.size(); ++i) {
    if (r.suggestions[i].path == "src") src = i;
    if (r.suggestions[i].path == "src/main.rs") main_rs = i;
  }
  EXPECT_LT(src, main_rs);
}

TEST_F(SuggestTree, PathsAreRelativeToTheRequestedFolder) {
  EXPECT_EQ(paths(suggest(ds, "src", ".rs")), (std::set<std::string>{"main.rs", "lib.rs"}));
  EXPECT_EQ(paths(suggest(ds, "src/", "")), (std::set<std::string>{"", "main.rs", "lib.rs"}));
  EXPECT_EQ(paths(suggest(ds, "src", "src")), std::set<std::string>{""});  // the folder's own name counts
  EXPECT_TRUE(suggest(ds, "missing", "").suggestions.empty());
  // Fixed names are taken from the data source's root, so a walk started inside one yields only itself.
  EXPECT_EQ(paths(suggest(ds, "node_modules", "")), std::set<std::string>{""});
}

TEST_F(SuggestTree, LimitEndsTheWalkEarly) {
  struct Case {
    std::uint64_t limit;
    std::size_t count;
    bool has_more;
  };
  // has_more tells of a match that did not fit, not of a limit reached: three matches under a
  // limit of 3 give false, and so does no match under a limit of 0.
  for (const auto& c : std::vector<Case>{{3, 3, false}, {2, 2, true}, {0, 0, true}, {20, 3, false}}) {
    SCOPED_TRACE(c.limit);
    auto r = suggest(ds, ".", "read", c.limit);
    EXPECT_EQ(r.suggestions.size(), c.count);
    EXPECT_EQ(r.has_more, c.has_more);
  }
  EXPECT_FALSE(suggest(ds, ".", "nothing matches this", 0).has_more);
}

TEST_F(SuggestTree, WalkEvents) {
  test::LogCapture logs;
  suggest(ds, ".", "read");
  EXPECT_EQ(logs.with({"suggest_resources: starting walk", "root="}).size(), 1u);
  EXPECT_EQ(logs.with({"suggest_resources: walk complete", "results_returned=3", "files_visited="}).size(), 1u);
}

TEST(Suggest, ARefusedPathIsAnError) {
  DataSourceDir ds;
  auto r = suggest_resources_blocking(ds.allow_list, kDs, "../outside", "", 20, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Path '../outside' escapes datasource root '" + ds.root().string() + "'");
}

TEST(Suggest, TimesFarInTheFuture) {
  DataSourceDir ds;
  ds.file("late.txt");
  // Signed 64-bit nanoseconds since 1970 end in the year 2262, so a time in 2400 shows whether the
  // value passes through such a count.
  if (!test::set_mtime_seconds(ds.root() / "late.txt", 13569465600, 0)) {
    GTEST_SKIP() << "the file system does not keep times in 2400";
  }
  auto r = suggest(ds, ".", "late");
  ASSERT_EQ(r.suggestions.size(), 1u);
  EXPECT_EQ(r.suggestions[0].modified, "2400-01-01T00:00:00+00:00");
}

TEST(Suggest, LinksAreNotFoldersUnlessFollowed) {
  DataSourceDir ds;
  ds.file("real/note.txt");
  ds.link("alias", "real");
  auto r = suggest(ds, ".", "alias");
  ASSERT_EQ(r.suggestions.size(), 1u);
  EXPECT_FALSE(r.suggestions[0].is_directory);
  // The size is the link's own: its target text "real" has 4 characters.
  EXPECT_EQ(r.suggestions[0].size, 4u);
  r = suggest(ds, ".", "", 20, true);
  EXPECT_EQ(paths(r), (std::set<std::string>{"", "real", "real/note.txt", "alias", "alias/note.txt"}));
}

}  // namespace
}  // namespace riruza
