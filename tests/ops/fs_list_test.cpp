/*
 * Builds small folder trees on disk and checks the directory listing over them: order, URIs,
 * names, times, paging, links, ignore rules and unreadable folders. Most tests go through list,
 * which calls list_directory_blocking, and uris, which reduces a result to its sequence of URIs.
 * The last test instead compares whole records with listed_one_by_one, a plainer second way to the
 * same listing, after lines has turned both into JSON text.
 */
#include "ops/fs_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "access/containment.hpp"
#include "ops/mime_types.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/json_wire.hpp"
#include "walk_fixture.hpp"

namespace riruza {
namespace {

using test::DataSourceDir;
using test::kDs;

ListDirectoryResult list(const DataSourceDir& ds, std::string_view path, std::uint64_t depth = 1, bool follow = false,
                         std::optional<std::uint64_t> limit = std::nullopt,
                         std::optional<std::string> token = std::nullopt) {
  auto r = list_directory_blocking(ds.allow_list, kDs, path, depth, follow, limit, token);
  // ASSERT_TRUE needs a function returning void, so a refused listing is recorded here and the
  // caller goes on with an empty result. Tests that expect a refusal call list_directory_blocking
  // themselves.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ListDirectoryResult{};
}

std::vector<std::string> uris(const ListDirectoryResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.uri);
  return out;
}

TEST(Listing, FoldersFirstThenBytewiseByPath) {
  DataSourceDir ds;
  ds.folder("b");
  ds.folder("a");
  ds.file("z.txt", "zz");
  ds.file("A.md", "# A");
  ds.file("a/inner.txt");
  auto r = list(ds, ".");
  EXPECT_EQ(uris(r), (std::vector<std::string>{"file:./", "file:./a", "file:./b", "file:./A.md", "file:./z.txt"}));
  EXPECT_FALSE(r.has_more);
  EXPECT_FALSE(r.next_page_token);

  const auto& root = r.entries[0];
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.type, "directory");
  EXPECT_EQ(root.mime_type, "application/directory");
  EXPECT_EQ(root.extra_type, "directory");
  EXPECT_FALSE(root.size);
  const auto& md = r.entries[3];
  EXPECT_EQ(md.name, "A.md");
  EXPECT_EQ(md.type, "file");
  EXPECT_EQ(md.extra_type, "file");
  EXPECT_EQ(md.mime_type, guess_mime_type("A.md"));
  EXPECT_EQ(md.content_type, "text");
  EXPECT_EQ(md.access_method, "qx");
  EXPECT_EQ(md.size, 3u);

  // Paths are sorted across folders, not grouped under their parent: a/inner.txt falls between
  // A.md and z.txt because 'A' < 'a' < 'z' in bytes.
  EXPECT_EQ(uris(list(ds, ".", 2)), (std::vector<std::string>{"file:./", "file:./a", "file:./b", "file:./A.md",
                                                               "file:./a/inner.txt", "file:./z.txt"}));
  // Trailing slashes are cut from the path asked for, so "./" leaves "." and the URI "file:./.",
  // while "" and a bare "." give "file:./".
  EXPECT_EQ(uris(list(ds, "./", 0)), std::vector<std::string>{"file:./."});
  EXPECT_EQ(uris(list(ds, "", 0)), std::vector<std::string>{"file:./"});
}

TEST(Listing, TheStartEntryIsWrittenAsRequested) {
  DataSourceDir ds;
  ds.file("docs/guide.md", "g");
  ds.file("docs/sub/x.md", "x");
  EXPECT_EQ(uris(list(ds, "docs/")),
            (std::vector<std::string>{"file:./docs", "file:./docs/sub", "file:./docs/guide.md"}));
  EXPECT_EQ(uris(list(ds, "docs//", 0)), std::vector<std::string>{"file:./docs"});
  auto file = list(ds, "docs/guide.md", 3);
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].uri, "file:./docs/guide.md");
  EXPECT_EQ(file.entries[0].name, "guide.md");
  EXPECT_EQ(file.entries[0].size, 1u);
  // A path that does not exist lists as empty; one that escapes is refused.
  EXPECT_TRUE(list(ds, "missing").entries.empty());
  auto refused = list_directory_blocking(ds.allow_list, kDs, "../outside", 1, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Path '../outside' escapes datasource root '" + ds.root().string() + "'");
}

TEST(Listing, TimesAndNames) {
  DataSourceDir ds;
  // A backslash is an ordinary character in a Linux file name: the URI turns it into a slash, the
  // name keeps it. The byte FF in the next file is not UTF-8 and becomes U+FFFD in both.
  ds.file("back\\slash.txt");
  ds.file("bad\xFFname.txt");
  ds.file("t.txt");
  test::set_mtime(ds.root() / "t.txt", "2024-01-02T03:04:05.120Z");
  auto r = list(ds, ".");
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[1].uri, "file:./back/slash.txt");
  EXPECT_EQ(r.entries[1].name, "back\\slash.txt");
  EXPECT_EQ(r.entries[2].uri, "file:./bad\xEF\xBF\xBDname.txt");
  EXPECT_EQ(r.entries[2].name, "bad\xEF\xBF\xBDname.txt");
  EXPECT_EQ(r.entries[3].last_modified, "2024-01-02T03:04:05.120+00:00");
}

// File systems keep times past 2262, beyond a nanosecond count since 1970.
TEST(Listing, TimesFarInTheFuture) {
  DataSourceDir ds;
  ds.file("late.txt");
  // These seconds are 2400-01-01 UTC; as nanoseconds they would be about 1.36e19, above the
  // 9.22e18 that a signed 64-bit count can hold.
  if (!test::set_mtime_seconds(ds.root() / "late.txt", 13569465600, 250000000)) {
    GTEST_SKIP() << "the file system does not keep times in 2400";
  }
  auto r = list(ds, "late.txt", 0);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].last_modified, "2400-01-01T00:00:00.250+00:00");
}

// A page token is the index of the first entry to return, in decimal. With limit 2, token "2"
// returns entries 2 and 3 and the next token "4"; token "4" returns the fifth entry and no token,
// since nothing is left.
TEST(Listing, Paging) {
  DataSourceDir ds;
  for (const char* name : {"a", "b", "c", "d"}) ds.file(name);
  // 5 entries: the root and four files.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> token;
    std::vector<std::string> names;
    std::optional<std::string> next;
  };
  // Tokens that are no number, negative or too large (2^64 here) start from the beginning, but
  // "+2" is read as 2; an index past the end gives an empty last page. Limit 0 returns no entries
  // and hands the same token back while entries remain. 1 + UINT64_MAX would wrap to 0, so a
  // page's end has to be clamped to the entries left. Without a limit the token is ignored.
  const std::vector<Case> table = {
      {2, std::nullopt, {"root", "a"}, "2"},
      {2, "2", {"b", "c"}, "4"},
      {2, "4", {"d"}, std::nullopt},
      {2, "9", {}, std::nullopt},
      {2, "+2", {"b", "c"}, "4"},
      {2, "-1", {"root", "a"}, "2"},
      {2, "x", {"root", "a"}, "2"},
      {2, "", {"root", "a"}, "2"},
      {2, "18446744073709551616", {"root", "a"}, "2"},
      {0, "3", {}, "3"},
      {0, "5", {}, std::nullopt},
      {UINT64_MAX, "1", {"a", "b", "c", "d"}, std::nullopt},
      {std::nullopt, "3", {"root", "a", "b", "c", "d"}, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    auto r = list(ds, ".", 1, false, c.limit, c.token);
    std::vector<std::string> names;
    for (const auto& e : r.entries) names.push_back(*e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(r.next_page_token, c.next);
    EXPECT_EQ(r.has_more, c.next.has_value());
  }
}

TEST(Listing, LinksToFolders) {
  DataSourceDir ds;
  ds.file("real/inside.txt");
  test::write_file(ds.outside() / "secret.txt", "s");
  ds.link("to_real", "real");
  ds.link("to_outside", ds.outside());
  auto r = list(ds, ".", 2);
  EXPECT_EQ(uris(r), (std::vector<std::string>{"file:./", "file:./real", "file:./real/inside.txt", "file:./to_outside",
                                               "file:./to_real"}));
  const auto& link = r.entries[4];
  EXPECT_EQ(link.type, "file");
  EXPECT_EQ(link.size, 4u);  // the link's own length: "real"
  EXPECT_EQ(link.mime_type, "application/octet-stream");

  // Once followed, both links count as folders: they move up into the first group, and their
  // contents appear under the link's own path, also for the target outside the root.
  auto followed = list(ds, ".", 2, true);
  EXPECT_EQ(uris(followed),
            (std::vector<std::string>{"file:./", "file:./real", "file:./to_outside", "file:./to_real",
                                      "file:./real/inside.txt", "file:./to_outside/secret.txt",
                                      "file:./to_real/inside.txt"}));
  EXPECT_EQ(followed.entries[3].type, "directory");
}

TEST(Listing, HiddenAndPrunedEntriesNeverAppear) {
  DataSourceDir ds;
  ds.file(".hidden");
  ds.file(".config/x");
  ds.file("node_modules/m/index.js");
  ds.file("src/build/out.o");
  // "build" is pruned and "Build" kept, so the pruned names are matched by case.
  ds.file("src/Build/kept.txt");
  ds.file("src/main.c");
  ds.file("src/trace.log");
  ds.file("private/key.pem");
  ds.file(".gitignore", "*.log\n");
  ds.file(".qx/ignore", "private/\n");
  // Depth 5 reaches below the deepest file here, so what is missing was filtered out and not cut
  // off by depth.
  EXPECT_EQ(uris(list(ds, ".", 5)), (std::vector<std::string>{"file:./", "file:./src", "file:./src/Build",
                                                               "file:./src/Build/kept.txt", "file:./src/main.c"}));
}

TEST(ListingPermissions, UnreadableFoldersAreDroppedSilently) {
  DataSourceDir ds;
  ds.file("open/a.txt");
  ds.file("closed/b.txt");
  ::chmod(ds.base().c_str(), 0755);
  ::chmod((ds.root() / "closed").c_str(), 0700);
  // The owner, and root, can read a 0700 folder, so the listing has to run as another user. Its
  // outcome comes back as a number: 1 for a refused listing, 2 for wrong entries.
  const int status = test::run_as_nobody([&] {
    auto r = list_directory_blocking(ds.allow_list, kDs, ".", 5, false, std::nullopt, std::nullopt);
    if (!r.ok()) return 1;
    // The closed folder itself is still listed, as its name stands in its readable parent; its
    // contents are missing without an error.
    return uris(*r) == std::vector<std::string>{"file:./", "file:./closed", "file:./open", "file:./open/a.txt"} ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

// Not an RFC 3339 time, so a marker that lines does not replace shows up as a difference.
constexpr const char* kNow = "<now>";

// The listing entry by entry, without its shortcuts: every walked path through rel_path_of, every
// record built on its own, then all sorted, folders first and then by path bytewise.
std::vector<NorlResourceMetadata> listed_one_by_one(const AllowList& allow_list, std::string_view path,
                                                    std::uint64_t depth, bool follow) {
  auto resolved = allow_list.resolve_within_root(kDs, path);
  if (!resolved) return {};
  const std::filesystem::path root = (*allow_list.get(kDs))->root_path;
  struct Walked {
    bool is_dir;
    std::string rel;
    NorlResourceMetadata record;
  };
  std::vector<Walked> walked;
  SourceWalk walk(root, *resolved, root, follow, nullptr, depth);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    Walked w;
    w.is_dir = e.is_dir();
    auto& r = w.record;
    // The start takes its name from the resolved path but its URI from the spelling asked for: "."
    // gives the name "root" and the URI "file:./".
    if (e.depth == 0) {
      r.name = path_text(last_name(*resolved).value_or(""));
      std::string_view start = path;
      while (!start.empty() && start.back() == '/') start.remove_suffix(1);
      w.rel = path == "." ? "" : std::string(start);
    } else {
      r.name = path_text(e.file_name);
      w.rel = rel_path_of(root, e.path);
    }
    auto meta = walk.metadata(e);
    if (meta && !w.is_dir) r.size = meta->size;
    // Unreadable metadata gives the current time, which the comparison takes from the listing.
    r.last_modified = meta ? meta->modified_text().value_or(kNow) : kNow;
    r.type = w.is_dir ? "directory" : "file";
    r.extra_type = r.type;
    r.uri = "file:./" + w.rel;
    r.mime_type = w.is_dir ? "application/directory" : guess_mime_type(*r.name);
    r.content_type = "text";
    r.access_method = "qx";
    walked.push_back(std::move(w));
    return true;
  });
  // Two names can come to one path, as a backslash becomes a slash: a file "a\b" and a file "b" in
  // folder "a". The stable sort leaves such pairs in walk order, so their order does not depend on
  // the sort.
  std::stable_sort(walked.begin(), walked.end(), [](const Walked& a, const Walked& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.rel < b.rel;
  });
  std::vector<NorlResourceMetadata> out;
  for (auto& w : walked) out.push_back(std::move(w.record));
  return out;
}

// One line per record, for readable differences; a time `want` leaves open is taken from `got`.
std::vector<std::string> lines(const std::vector<NorlResourceMetadata>& records,
                               const std::vector<NorlResourceMetadata>* got = nullptr) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    NorlResourceMetadata r = records[i];
    // Records are paired by position. The time is taken over only if it parses, so a malformed
    // time in the listing still counts as a difference.
    if (got && r.last_modified == kNow && i < got->size() && timefmt::parse_rfc3339((*got)[i].last_modified)) {
      r.last_modified = (*got)[i].last_modified;
    }
    out.push_back(json::dump(nlohmann::json(r)));
  }
  return out;
}

// The listing keeps each folder's part of its entries' paths once and sorts on the parts: it must come
// to the same records as the listing entry by entry, for every start, depth and spelling of the root.
TEST(Listing, SameRecordsAsEntryByEntry) {
  DataSourceDir ds;
  // In bytes '-' and '.' come before '/', and '0' after it, so the order is a-b.txt, a.txt,
  // a/deep/x.txt, a0.txt. A sort that compared folder names without their slash would put
  // a/deep/x.txt ahead of a-b.txt.
  for (const char* rel : {"a/deep/x.txt", "a/deep/more/y.rs", "a/deep/more/evenmore/z.json", "a-b.txt", "a.txt",
                          "a0.txt", "a-dir/f", "a0dir/g.md", "b.txt", "A.md", "Zeta/q", "back\\dir/in\\side.txt",
                          "back\\dir/plain.md", "bad\xFF" "dir/f\xFE.txt", "sp ace/q\"uote", "ctl\x01dir/e\xE2\x82\xAC.png",
                          "node_modules/pkg.json", "src/Build/kept.c", "src/build/out.o", "ignored/keep.txt", "x.log",
                          "private/p.txt", "allowed/private/p.txt", ".hidden/secret", "closed/c.txt"}) {
    ds.file(rel);
  }
  ds.folder("empty");
  ds.file(".gitignore", "*.log\nignored/\n");
  ds.file(".qx/ignore", "private/\n");
  ds.file(".qx/allow", "allowed/private/\n");
  ds.link("link-to-a", "a");
  ds.link("a/deep/up", "..");
  ds.link("link-to-b", "b.txt");
  ds.link("dangling", "missing");
  ds.link("loop", ".");
  std::filesystem::create_directory_symlink(ds.root(), ds.outside() / "root-link");

  const std::string base = ds.base().string();
  const std::vector<std::string> roots = {ds.root().string(), ds.root().string() + "/", base + "/./root",
                                          base + "/outside/../root", (ds.outside() / "root-link").string()};
  const std::vector<std::string> paths = {".",           "./",          "",
                                          "a",           "a/",          "a//",
                                          "./a/./deep",  "a/..",        "a/deep/more/..",
                                          "b.txt",       "back\\dir",   "bad\xFF" "dir",
                                          "link-to-a",   "closed",      ds.root().string() + "/a",
                                          (ds.outside() / "root-link" / "a").string()};
  for (const auto& root : roots) {
    // After the loops the allow list still holds the last spelling, so the part below sets the
    // root back first.
    ds.allow_list.entries[kDs].root_path = root;
    for (const auto& path : paths) {
      // Depth 5 just reaches a/deep/more/evenmore/z.json, the deepest file made above. Five roots,
      // 16 paths, three depths and two link modes make 480 comparisons.
      for (std::uint64_t depth : {0, 1, 5}) {
        for (bool follow : {false, true}) {
          SCOPED_TRACE(root + " | " + path + " | depth " + std::to_string(depth) + (follow ? " | followed" : ""));
          auto listed = list_directory_blocking(ds.allow_list, kDs, path, depth, follow, std::nullopt, std::nullopt);
          ASSERT_TRUE(listed.ok());
          EXPECT_EQ(lines(listed->entries),
                    lines(listed_one_by_one(ds.allow_list, path, depth, follow), &listed->entries));
        }
      }
    }
  }

  // A folder the walk cannot enter, for a user who cannot read it.
  ds.allow_list.entries[kDs].root_path = ds.root();
  ::chmod(ds.base().c_str(), 0755);
  ::chmod((ds.root() / "closed").c_str(), 0700);
  const int status = test::run_as_nobody([&] {
    auto listed = list_directory_blocking(ds.allow_list, kDs, ".", 5, false, std::nullopt, std::nullopt);
    if (!listed.ok()) return 1;
    auto want = listed_one_by_one(ds.allow_list, ".", 5, false);
    // If the user could enter the folder after all, the comparison would say nothing about folders
    // that cannot be read; status 3 reports that.
    const bool entered = std::any_of(want.begin(), want.end(), [](const auto& r) { return r.uri == "file:./closed/c.txt"; });
    return entered ? 3 : lines(listed->entries) == lines(want, &listed->entries) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace riruza
