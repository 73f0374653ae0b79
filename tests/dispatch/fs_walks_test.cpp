// fs.list, fs.search and fs.suggestResources through the router: their params, the job on the pool
// and the result built from it. The walks themselves are tested with the operations.
#include <filesystem>

#include "dispatch_fixture.hpp"
#include "dispatch/search_options.hpp"
#include "ops/fs_ops.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the result, so comparing with a literal list checks the order as well as the
// members.
std::vector<std::string> uris(const Json& result) {
  std::vector<std::string> out;
  for (const auto& r : result["resources"]) out.push_back(r["uri"]);
  return out;
}

// The expected counts follow from this tree. With the root itself counted, depth 0 gives 1 entry,
// depth 1 gives 4 (root, `a`, `b.txt`, `c.md`) and depth 2 gives 5, adding `a/deep`.
class FsWalksTest : public DatasourceTest {
 protected:
  FsWalksTest() {
    write_file(at("a/deep/d.txt"), "d");
    write_file(at("b.txt"), "b");
    write_file(at("c.md"), "c");
  }
};

TEST_F(FsWalksTest, ListDefaultsToTheRootAndOneLevel) {
  Json r = ok("fs.list", Json::object());
  EXPECT_EQ(uris(r), (std::vector<std::string>{"file:./", "file:./a", "file:./b.txt", "file:./c.md"}));
  EXPECT_EQ(r["hasMore"], false);
  EXPECT_FALSE(r.contains("nextPageToken"));
  // Index 2 is `b.txt`, after the root and the folder `a`.
  EXPECT_EQ(r["resources"][2]["mimeType"], "text/plain");
}

TEST_F(FsWalksTest, ListDepthCountsEvenWhenTheOptionsCannotBeRead) {
  struct Case {
    Json options;
    std::size_t count;
  };
  // In the first row the text "10" makes the options unreadable, yet depth 2 still holds and gives
  // 5 entries. Depths of -1, 1.5 and "2" fall back to one level, giving 4, and the page size of 1
  // beside the first two is dropped with them, or only one entry would come back. Depth 0 is valid
  // and lists the root alone.
  const std::vector<Case> cases = {
      {{{"pageSize", "10"}, {"depth", 2}}, 5},
      {{{"depth", -1}, {"pageSize", 1}}, 4},
      {{{"depth", 1.5}, {"pageSize", 1}}, 4},
      {{{"depth", "2"}}, 4},
      {{{"depth", 0}}, 1},
      {"not an object", 4},
  };
  for (const auto& c : cases) {
    Json r = ok("fs.list", {{"path", "."}, {"options", c.options}});
    EXPECT_EQ(r["resources"].size(), c.count) << c.options.dump();
    EXPECT_EQ(r["hasMore"], false) << c.options.dump();
  }
}

// Four entries at page size 2 make two full pages. The second is full as well but ends the
// listing, so `hasMore` must be false there: a full page alone does not mean that more follows.
TEST_F(FsWalksTest, ListPages) {
  Json r = ok("fs.list", {{"options", {{"pageSize", 2}}}});
  EXPECT_EQ(uris(r), (std::vector<std::string>{"file:./", "file:./a"}));
  EXPECT_EQ(r["hasMore"], true);
  EXPECT_EQ(r["nextPageToken"], "2");
  r = ok("fs.list", {{"options", {{"pageSize", 2}, {"pageToken", "2"}}}});
  EXPECT_EQ(uris(r), (std::vector<std::string>{"file:./b.txt", "file:./c.md"}));
  EXPECT_EQ(r["hasMore"], false);
}

// The listing is written straight into the reply from its compact form: the same text as its page's
// records written by the library, for names that need escapes or replacement, with and without pages.
TEST_F(FsWalksTest, ListResultsAreTheRecordsAsTheLibraryWritesThem) {
  // The quote, the backslash and the control byte need JSON escapes, `\xff` is not valid UTF-8 and
  // has to be replaced, and the two- and three-byte characters are valid as they stand.
  for (const std::string name : {"quote\"", "back\\slash", "caf\xc3\xa9.rs", "bad\xff.json", "ctl\x01", "e\xe2\x82\xac.png"}) {
    write_file(at("names/" + name), name);
  }
  fs::create_directories(at("names/sub dir"));
  // Below folders whose names need escapes or replacement too.
  write_file(at("names/q\"\x01 dir/bad\xfe\\in.md"), "x");
  write_file(at("names/caf\xc3\xa9\xff/\"q\".txt"), "x");
  struct Case {
    std::string path;
    std::uint64_t depth;
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> token;
  };
  // Covers whole listings, a page resumed from a token, a page size of 0, a path that does not
  // exist and a single file at depth 0.
  const std::vector<Case> cases = {
      {".", 3, std::nullopt, std::nullopt}, {"names/", 1, std::nullopt, std::nullopt}, {".", 3, 2, "3"},
      {".", 3, 0, std::nullopt},            {".", 3, 100, "9"},                        {"missing", 1, std::nullopt, std::nullopt},
      {"b.txt", 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Page size and token are added only when the case has them, so an absent option is really
    // absent and not null.
    Json options = {{"depth", c.depth}};
    if (c.page_size) options["pageSize"] = *c.page_size;
    if (c.token) options["pageToken"] = *c.token;
    auto r = dispatch("fs.list", {{"path", c.path}, {"options", options}});
    ASSERT_TRUE(r.ok()) << options.dump();
    std::string wire;
    r->append_wire(wire);
    // The same arguments go straight to the listing function, whose records, written by the
    // library, are the reference text.
    auto records = list_directory_blocking(allow_list, "ds1", c.path, c.depth, false, c.page_size, c.token);
    ASSERT_TRUE(records.ok());
    Json want = {{"resources", records->entries}, {"hasMore", records->has_more}};
    if (records->next_page_token) want["nextPageToken"] = *records->next_page_token;
    EXPECT_EQ(wire, json::dump(want)) << options.dump();
    EXPECT_EQ(r->wire_size(), wire.size()) << options.dump();
  }
}

// Leaving the root is an error with its own code, while a missing path inside the root is an
// ordinary empty result.
TEST_F(FsWalksTest, ListAndSuggestFailOnlyWhenThePathIsRefused) {
  std::string escapes = "Path '../x' escapes datasource root '" + root().string() + "'";
  EXPECT_EQ(err("fs.list", {{"path", "../x"}}), (DispatchError{escapes, -32051}));
  EXPECT_EQ(err("fs.suggestResources", {{"path", "../x"}}), (DispatchError{escapes, -32051}));
  EXPECT_EQ(ok("fs.list", {{"path", "missing"}})["resources"], Json::array());
  EXPECT_EQ(ok("fs.suggestResources", {{"path", "missing"}, {"query", "x"}})["suggestions"], Json::array());
}

TEST_F(FsWalksTest, ListFollowsLinksWhenTheCeilingRootSaysSo) {
  fs::create_directory_symlink(at("a"), at("link"));
  // Returns "absent" when the link is not listed at all, so that case fails the comparisons
  // instead of passing for a type.
  auto type_of_link = [&] {
    Json listed = ok("fs.list", Json::object());
    for (const auto& r : listed["resources"]) {
      if (r["uri"] == "file:./link") return r["type"].get<std::string>();
    }
    return std::string("absent");
  };
  EXPECT_EQ(type_of_link(), "file");
  // The change is made on the fixture's policy between two listings of the same tree, so the
  // setting alone turns the link from a file into a directory.
  policy.root_paths[0].follow_symlinks = true;
  EXPECT_EQ(type_of_link(), "directory");
}

TEST_F(FsWalksTest, SuggestionLimit) {
  // 25 matches are more than the default limit of 20, so a fallback to the default shows in the
  // count.
  for (int i = 0; i < 25; ++i) write_file(at("many/item" + std::to_string(i)), "");
  struct Case {
    Json limit;
    std::size_t count;
  };
  // 0 and 3 are taken as given. Text, a negative number, a fraction and null are not errors but
  // give the default of 20. No case reaches 25, so `hasMore` is expected to be true in each.
  const std::vector<Case> cases = {{0, 0}, {"5", 20}, {-3, 20}, {2.5, 20}, {3, 3}, {nullptr, 20}};
  for (const auto& c : cases) {
    Json r = ok("fs.suggestResources", {{"path", "many"}, {"query", "item"}, {"limit", c.limit}});
    EXPECT_EQ(r["suggestions"].size(), c.count) << c.limit.dump();
    EXPECT_EQ(r["hasMore"], c.count < 25) << c.limit.dump();
  }
  // Without a path the walk starts at the root, and the suggestion's path is relative to it even
  // for a file two folders down.
  Json r = ok("fs.suggestResources", {{"query", "d.t"}});
  ASSERT_EQ(r["suggestions"].size(), 1u);
  EXPECT_EQ(r["suggestions"][0]["path"], "a/deep/d.txt");
}

// Only params that cannot be read make the request fail; a search that cannot be carried out still
// gives a result, with the reason in `errorMessage`.
TEST_F(FsWalksTest, SearchNeedsItsOptionsAndReportsEverythingElseInItsResult) {
  EXPECT_EQ(err("fs.search", Json::object()), (DispatchError{"Invalid fs.search params: missing field `options`", -32053}));
  EXPECT_EQ(err("fs.search", {{"options", {{"pageSize", "x"}}}}),
            (DispatchError{"Invalid fs.search params: invalid type: string \"x\", expected u64", -32053}));

  // Three matches are the three files; the folders `a` and `a/deep` are not counted.
  Json all = ok("fs.search", {{"options", Json::object()}});
  EXPECT_EQ(all["totalMatches"], 3);
  EXPECT_FALSE(all.contains("errorMessage"));

  Json md = ok("fs.search", {{"options", {{"resourcePattern", "*.md"}}}});
  ASSERT_EQ(md["matches"].size(), 1u);
  EXPECT_EQ(md["matches"][0]["resourcePath"], "c.md");
  EXPECT_EQ(md["totalMatches"], 1);

  // Each fixture file holds one byte, so a minimum of 2 leaves none.
  Json sized = ok("fs.search", {{"options", {{"sizeMin", 2}}}});
  EXPECT_EQ(sized["totalMatches"], 0);

  // The same path makes `fs.list` fail; here the caller has to look at `errorMessage`, since an
  // empty match list alone looks like a search that found nothing.
  Json refused = ok("fs.search", {{"options", {{"path", "../x"}}}});
  EXPECT_EQ(refused["matches"], Json::array());
  EXPECT_EQ(refused["totalMatches"], 0);
  EXPECT_TRUE(refused.contains("errorMessage"));
}

TEST(FindParams, OptionsPassOneToOneAndBoundsBecomeFilters) {
  NorlResourceSearchOptions options;
  options.path = "src";
  options.page_size = 5;
  options.result_level = "file";
  options.regex_pattern = true;
  auto params = find_params_from(options);
  EXPECT_EQ(params.path, std::optional<std::string>("src"));
  EXPECT_EQ(params.options.page_size, std::optional<std::uint64_t>(5));
  EXPECT_EQ(params.options.result_level, std::optional<std::string>("file"));
  EXPECT_EQ(params.regex_pattern, std::optional<bool>(true));
  // Options that were not set stay unset instead of turning into false, and without a size or date
  // bound there is no filter object at all.
  EXPECT_FALSE(params.filters);
  EXPECT_FALSE(params.case_sensitive);
  // One bound is enough to create the filters, and the bounds that were not given stay empty
  // inside them.
  options.date_before = "2024-01-01";
  params = find_params_from(options);
  ASSERT_TRUE(params.filters);
  EXPECT_EQ(params.filters->date_before, std::optional<std::string>("2024-01-01"));
  EXPECT_FALSE(params.filters->size_min);
}

}  // namespace
}  // namespace riruza::test
