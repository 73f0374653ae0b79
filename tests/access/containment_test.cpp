/*
 * Pins down how a requested path is judged against a granted root folder, comparing results and
 * exact error sentences with tables of literal cases. The grant tests build a temporary folder
 * tree, wrap one root in an allow-list, and send each request through the resolving calls. Table
 * paths hold "{T}", which must be expanded to the tree's base before use, and "-" marks a path
 * that has no canonical form. The later tests cover the pieces such a decision rests on: splitting
 * paths into components, prefix checks, git folder names, choosing a ceiling root, error texts and
 * datasource entries.
 */
#include "access/containment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "access/allowlist.hpp"
#include "containment_tree.hpp"

namespace riruza {
namespace {

using test::ContainmentTree;

using test::containment_rows;
using test::Verdict;
using test::Ok;
using test::Escapes;

// The sentence is written out here instead of being taken from to_string, so a change of wording
// in the error type makes the comparisons fail.
std::string escape_text(const std::string& requested, const std::string& root) {
  return "Path '" + requested + "' escapes datasource root '" + root + "'";
}

std::string git_text(const std::string& requested) {
  return "'" + requested + "' is part of git's own data (.git), which cannot be changed";
}

// The text of a verdict, or "" for an accepted path.
std::string expected_text(Verdict v, const std::string& requested, const std::string& root) {
  // There is no default label; the return after the switch is reached only by a value outside the
  // three verdicts.
  switch (v) {
    case Verdict::Ok: return "";
    case Verdict::Escapes: return escape_text(requested, root);
    case Verdict::GitData: return git_text(requested);
  }
  return "";
}

// An accepted path gives "", the same as expected_text gives for Ok, so one comparison checks both
// the decision and the wording of a refusal.
std::string outcome_text(const Result<std::filesystem::path, AllowListError>& r) {
  return r ? "" : r.error().to_string();
}

// Only root_path is set, under the id "ds1" that the tests look up; the entry's other fields keep
// their defaults.
AllowList single_grant(const std::filesystem::path& root) {
  AllowList list;
  list.entries["ds1"].root_path = root;
  return list;
}

TEST(Containment, EveryEntryPointAgreesWithTheTable) {
  ContainmentTree tree;
  // The root as the grant writes it: plain, with a trailing separator, and through a link to it.
  for (std::string written : {"{T}/R", "{T}/R/", "{T}/R_link"}) {
    const std::filesystem::path root = tree.expand(written);
    AllowList list = single_grant(root);
    DevicePolicy policy;
    // The policy holds the same root as the grant, and no other, so finding a ceiling can be
    // compared directly with the grant's own verdict.
    policy.root_paths.push_back({root.string(), false, false});
    for (const auto& row : containment_rows()) {
      const std::string requested = tree.expand(row.requested);
      SCOPED_TRACE("root " + root.string() + ", requested '" + requested + "'");
      // The operator drops the root when the request is absolute, and an empty request only adds a
      // trailing separator: "{T}/R" joined with "" is "{T}/R/".
      const auto joined = root / requested;

      auto canonical = containment_path(joined);
      if (row.canonical == "-") {
        EXPECT_FALSE(canonical.has_value()) << canonical->string();
      } else {
        // ASSERT leaves the test at once, so the dereference below never meets an empty result.
        ASSERT_TRUE(canonical.has_value());
        EXPECT_EQ(canonical->string(), tree.expand(row.canonical));
      }

      auto within = list.resolve_within_root("ds1", requested);
      EXPECT_EQ(outcome_text(within), expected_text(row.within, requested, root.string()));
      if (within) {
        // An accepted path comes back as joined, not in canonical form: a relative request under
        // "{T}/R_link" still starts with "{T}/R_link", although the link has another target.
        EXPECT_EQ(within->string(), joined.string());
      }

      auto change = list.resolve_for_change("ds1", requested);
      EXPECT_EQ(outcome_text(change), expected_text(row.change, requested, root.string()));
      if (change) {
        EXPECT_EQ(change->string(), joined.string());
      }

      EXPECT_EQ(ceiling_root_for(policy, joined).has_value(), row.within == Ok);
    }
  }
}

TEST(Containment, MissingRootIsJudgedByItsMissingPartLexically) {
  ContainmentTree tree;
  // The missing root changes how ".." is treated. "../R/file.txt" joins to
  // "{T}/nope/../R/file.txt"; with "nope" absent, the ".." after it has nothing real to step back
  // from, so there is no canonical path and the request is refused. "x/../y" fails likewise, even
  // though plain text folding would keep it inside. "{T}/nope-evil" does have a canonical path but
  // is a sibling that merely shares leading characters.
  const auto root = tree.base() / "nope";
  AllowList list = single_grant(root);
  struct Case {
    std::string requested;
    std::string canonical;
    Verdict within;
  };
  const Case cases[] = {
      {"", "{T}/nope", Ok},
      {"x/y", "{T}/nope/x/y", Ok},
      {"x/../y", "-", Escapes},
      {"../R/file.txt", "-", Escapes},
      {"{T}/nope/z", "{T}/nope/z", Ok},
      {"{T}/nope-evil", "{T}/nope-evil", Escapes},
      {"{T}/outside", "{T}/outside", Escapes},
  };
  for (const auto& c : cases) {
    const std::string requested = tree.expand(c.requested);
    SCOPED_TRACE(requested);
    auto canonical = containment_path(root / requested);
    if (c.canonical == "-") {
      EXPECT_FALSE(canonical.has_value());
    } else {
      ASSERT_TRUE(canonical.has_value());
      EXPECT_EQ(canonical->string(), tree.expand(c.canonical));
    }
    EXPECT_EQ(outcome_text(list.resolve_within_root("ds1", requested)),
              expected_text(c.within, requested, root.string()));
  }
}

TEST(Containment, RootWithInvalidUtf8IsDisplayedWithReplacement) {
  ContainmentTree tree;
  const auto root = tree.root() / test::kNonUtf8Name;
  AllowList list = single_grant(root);
  // Bytes that are not valid UTF-8 in the root do not by themselves cause a refusal; they matter
  // only for the text shown.
  EXPECT_TRUE(list.resolve_within_root("ds1", "x").ok());
  auto r = list.resolve_within_root("ds1", "../file.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), escape_text("../file.txt", tree.root().string() + "/name\xEF\xBF\xBD"));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Comparing the error value as
  // well shows that it already stores the replaced text, rather than replacing it while printing.
  EXPECT_EQ(r.error(), AllowListError(AllowListError::PathEscapesRoot{
                           "../file.txt", tree.root().string() + "/name\xEF\xBF\xBD"}));
}

TEST(Containment, RootBelowGitFolderCanBeChangedBelowIt) {
  ContainmentTree tree;
  // The ".git" component belongs to the grant itself, so it does not block changes; both the root
  // (empty request) and a file below it are accepted.
  AllowList list = single_grant(tree.root() / ".git");
  EXPECT_TRUE(list.resolve_for_change("ds1", "config").ok());
  EXPECT_TRUE(list.resolve_for_change("ds1", "").ok());
}

TEST(Containment, UnknownDatasourceFromEveryLookup) {
  ContainmentTree tree;
  AllowList list = single_grant(tree.root());
  // Ids must match exactly: a different case, a trailing space, an empty id and a mere prefix of
  // "ds1" are all unknown.
  for (std::string id : {"DS1", "ds1 ", "", "ds"}) {
    const std::string text = "Unknown dsConnectionId: " + id;
    EXPECT_EQ(list.get(id).error().to_string(), text);
    EXPECT_EQ(list.resolve_within_root(id, "file.txt").error().to_string(), text);
    // The request names git data, yet the unknown id is what gets reported, so that error takes
    // precedence over the git refusal.
    EXPECT_EQ(list.resolve_for_change(id, ".git/config").error().to_string(), text);
  }
  auto found = list.get("ds1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->root_path, tree.root());
}

TEST(Containment, RelativePathsResolveAgainstTheCurrentFolder) {
  ContainmentTree tree;
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());
  struct Case {
    std::string path;
    std::string canonical;
  };
  // Relative input becomes absolute once some part of it exists: "./in_rel/new" passes through the
  // link to "{T}/R/a", and "new" is appended. With no existing part, "nothing/here" stays
  // relative, and an empty path stays empty but still counts as a result.
  const Case cases[] = {
      {".", "{T}/R"},
      {"a/b.txt", "{T}/R/a/b.txt"},
      {"./in_rel/new", "{T}/R/a/new"},
      {"../outside", "{T}/outside"},
      {"nothing/here", "nothing/here"},
      {"nothing/../here", "-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto canonical = containment_path(c.path);
    if (c.canonical == "-") {
      EXPECT_FALSE(canonical.has_value());
    } else {
      ASSERT_TRUE(canonical.has_value());
      EXPECT_EQ(canonical->string(), tree.expand(c.canonical));
    }
  }
  std::filesystem::current_path(saved);
}

TEST(PathComponents, SplitFollowsTheComponentModel) {
  using K = PathComponent::Kind;
  const PathComponent root{K::Root, ""}, cur{K::CurDir, ""}, up{K::ParentDir, ""};
  auto name = [](std::string n) { return PathComponent{K::Name, std::move(n)}; };
  struct Case {
    std::string path;
    std::vector<PathComponent> components;
  };
  // Repeated and trailing separators vanish, and "." survives only as the first component of a
  // relative path: "./a/." gives CurDir and "a", while "/./a" drops it. ".." is kept and never
  // folded, so "a/../b" has three components. Names that merely contain dots, such as "..." or
  // "..b", are ordinary names.
  const Case cases[] = {
      {"", {}},
      {"/", {root}},
      {"//a", {root, name("a")}},
      {"/a//b/", {root, name("a"), name("b")}},
      {"/./a", {root, name("a")}},
      {".", {cur}},
      {"./.", {cur}},
      {"./a/.", {cur, name("a")}},
      {"a/./b", {name("a"), name("b")}},
      {"../..", {up, up}},
      {"a/../b", {name("a"), up, name("b")}},
      {"a/.../b", {name("a"), name("..."), name("b")}},
      {".a/..b", {name(".a"), name("..b")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_path(std::string_view(c.path)), c.components) << c.path;
  }
}

TEST(PathComponents, StartsWithIsComponentWise) {
  struct Case {
    std::string path, base;
    bool starts;
    std::string below;
  };
  // Whole components are compared, so "/a/bc" is not below "/a/b". The check is purely textual:
  // "/a/../b" starts with "/a" and leaves "../b", so a match alone does not prove containment. An
  // empty base matches a relative path but an absolute path never matches a relative base.
  const Case cases[] = {
      {"/a/bc", "/a/b", false, ""},
      {"/a/b", "/a/./b/", true, ""},
      {"/a/b/c/", "/a/b", true, "c"},
      {"/a/b/c/d", "/a//b", true, "c/d"},
      {"/a", "a", false, ""},
      {"a/b", "", true, "a/b"},
      {"/a", "/", true, "a"},
      {"/a/../b", "/a", true, "../b"},
      {"/a", "/a/b", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " vs " + c.base);
    EXPECT_EQ(path_starts_with(c.path, c.base), c.starts);
    auto below = path_below(c.path, c.base);
    // Equal paths give an empty remainder that is still a value; only a path outside the base
    // gives none.
    EXPECT_EQ(below.has_value(), c.starts);
    if (below) {
      EXPECT_EQ(below->string(), c.below);
    }
  }
  // The root separator counts as a component, which makes "/home/u/" three: root, "home" and "u".
  EXPECT_EQ(component_count("/"), 1u);
  EXPECT_EQ(component_count("/home/u/"), 3u);
  EXPECT_EQ(last_name("a/b/"), "b");
  EXPECT_EQ(last_name("a/."), "a");
  // A name is returned only when the last component is a real one; "..", the root and a lone "."
  // have none, while the "." ending "a/." is dropped and leaves "a".
  EXPECT_EQ(last_name("a/.."), std::nullopt);
  EXPECT_EQ(last_name("/"), std::nullopt);
  EXPECT_EQ(last_name("."), std::nullopt);
}

TEST(GitDirName, SpellingsThatReachGitsFolder) {
  struct Case {
    std::string name;
    bool git;
  };
  // Windows ignores case and trailing dots and spaces, NTFS reads text after a colon as a stream,
  // and "git~1" is a typical short name for ".git". So ".git . ." and ".git:$DATA" both count. The
  // match stays narrow elsewhere: a leading space, an inner space, a stray invalid byte or "git~2"
  // makes it a different name.
  const Case cases[] = {
      {".git", true},         {".GIT", true},        {".Git", true},         {".git.", true},
      {".git...", true},      {".git . .", true},    {".git:", true},        {".git:$DATA", true},
      {".git::$INDEX_ALLOCATION", true},             {"git~1", true},        {"GIT~1", true},
      {"git~1.", true},       {"x.git", false},      {".gitignore", false},  {".github", false},
      {"git", false},         {".git~1", false},     {"", false},            {":", false},
      {"...", false},         {". .", false},        {":.git", false},       {" .git", false},
      {".git\xff", false},    {"\xff.git", false},   {".gi t", false},       {"git~2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_git_dir_name(c.name), c.git) << c.name;
}

TEST(CeilingRoot, MostSpecificThenMostRestrictive) {
  ContainmentTree tree;
  std::filesystem::create_directories(tree.base() / "u/proj");
  std::filesystem::create_directories(tree.base() / "srv");
  // The link lets the table name one folder in two ways; the cases expect a match whether the root
  // or the path is written through it.
  test::make_link("u", tree.base() / "u_link");
  struct Case {
    std::vector<RootPathOption> roots;  // paths with "{T}"
    std::string path;
    std::optional<RootPathOption> ceiling;
  };
  const RootPathOption u{"{T}/u", false, false}, proj{"{T}/u/proj", false, false};
  const RootPathOption proj_ro{"{T}/u/proj", false, true}, proj_follow{"{T}/u/proj", true, false};
  // The deepest root containing the path wins, whatever the list order. For the same folder, an
  // entry with a restricting flag setting beats a looser one: proj_ro beats proj, and proj beats
  // proj_follow. On a full tie the later entry wins, as the "proj" and "proj/" pairs show.
  // "{T}/u/missing/../x" gets no ceiling because it has no canonical form.
  const Case cases[] = {
      {{u, proj}, "{T}/u/proj/app", proj},
      {{proj, u}, "{T}/u/proj/app", proj},
      {{u, proj}, "{T}/u/other", u},
      {{u, proj}, "{T}/srv", std::nullopt},
      {{u, proj}, "{T}/u-evil", std::nullopt},
      {{proj, proj_ro}, "{T}/u/proj/x", proj_ro},
      {{proj_ro, proj}, "{T}/u/proj/x", proj_ro},
      {{proj_follow, proj}, "{T}/u/proj", proj},
      {{proj, proj_follow}, "{T}/u/proj", proj},
      {{{"{T}/u/proj", true, true}, proj_ro}, "{T}/u/proj", proj_ro},
      {{proj, {"{T}/u/proj/", false, false}}, "{T}/u/proj/x", RootPathOption{"{T}/u/proj/", false, false}},
      {{{"{T}/u/proj/", false, false}, proj}, "{T}/u/proj/x", proj},
      {{{"{T}/u_link/", false, false}}, "{T}/u/proj", RootPathOption{"{T}/u_link/", false, false}},
      {{u}, "{T}/u_link/proj", u},
      {{{"{T}/u/ro", false, true}, u}, "{T}/u/ro/x", RootPathOption{"{T}/u/ro", false, true}},
      {{{"{T}/u/ro", false, true}, u}, "{T}/u/ro-x", u},
      {{{"/", false, false}}, "{T}/srv", RootPathOption{"/", false, false}},
      {{u}, "{T}/u/../srv", std::nullopt},
      {{u}, "{T}/u/missing/../x", std::nullopt},
      {{}, "{T}/u", std::nullopt},
  };
  for (const auto& c : cases) {
    DevicePolicy policy;
    // Each option is copied, so expanding its path leaves the table's "{T}" intact.
    for (auto r : c.roots) {
      r.path = tree.expand(r.path);
      policy.root_paths.push_back(r);
    }
    const std::string path = tree.expand(c.path);
    SCOPED_TRACE(path);
    auto got = ceiling_root_for(policy, path);
    std::optional<RootPathOption> want = c.ceiling;
    // The winning option is expected with its path as the policy wrote it, so a trailing separator
    // or link must survive in the result.
    if (want) want->path = tree.expand(want->path);
    EXPECT_EQ(got, want);
  }
}

TEST(AllowListError, SevenSentences) {
  using E = AllowListError;
  struct Case {
    AllowListError error;
    std::string text;
  };
  const Case cases[] = {
      {E::UnknownDatasource{"ds-1"}, "Unknown dsConnectionId: ds-1"},
      {E::PathEscapesRoot{"../x", "/home/u/R"}, "Path '../x' escapes datasource root '/home/u/R'"},
      {E::GitMetadataPath{".git/config"}, "'.git/config' is part of git's own data (.git), which cannot be changed"},
      {E::CommandNotAllowed{"rm", "ds-1"}, "Command 'rm' not allowed for datasource 'ds-1'"},
      {E::CapabilityNotAllowed{"write", "ds-1"}, "Capability 'write' not allowed for datasource 'ds-1'"},
      {E::OutsideCeiling{"ds-1"}, "Datasource 'ds-1' root is outside the device's rootPaths ceiling"},
      {E::Disabled{"ds-1", "disabled"}, "Datasource 'ds-1' is disabled: disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The index refers to the fourth row, so inserting a row above it changes which error is
  // checked.
  EXPECT_TRUE(cases[3].error.is<E::CommandNotAllowed>());
  EXPECT_FALSE(cases[3].error.is<E::Disabled>());
}

TEST(DatasourceEntry, DisplayNameAndResolvedCommand) {
  DatasourceEntry e;
  EXPECT_EQ(e.display_name("fallback"), "fallback");
  e.ds_id = "id";
  EXPECT_EQ(e.display_name("fallback"), "id");
  // Being set is what counts, not being non-empty: an empty ds_name still wins over ds_id and the
  // fallback.
  e.ds_name = "";
  EXPECT_EQ(e.display_name("fallback"), "");
  e.ds_name = "Docs";
  EXPECT_EQ(e.display_name("fallback"), "Docs");

  e.resolved_commands["ls"] = std::filesystem::path("/usr/bin/ls");
  // A command recorded without a path and a command never recorded, such as "cat", read the same
  // to the caller: no path.
  e.resolved_commands["nope"] = std::nullopt;
  EXPECT_EQ(e.resolved_command_path("ls"), std::filesystem::path("/usr/bin/ls"));
  EXPECT_EQ(e.resolved_command_path("nope"), std::nullopt);
  EXPECT_EQ(e.resolved_command_path("cat"), std::nullopt);
}

}  // namespace
}  // namespace riruza
