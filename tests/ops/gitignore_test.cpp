// The rule matcher against git itself: each rule file is written into a real repository and
// `git check-ignore` says which line decides each path.
#include "ops/gitignore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/test_support.hpp"

namespace riruza::gitignore {
namespace {

namespace fs = std::filesystem;

// A path of the tree; a trailing "/" makes it a folder.
using Tree = std::vector<std::string>;

// The empty check must come first, because back() on an empty string is undefined.
bool is_dir_path(const std::string& p) { return !p.empty() && p.back() == '/'; }
// Drops one trailing slash at most: "bar/" gives "bar", while "foo" comes back unchanged.
std::string strip_slash(const std::string& p) { return is_dir_path(p) ? p.substr(0, p.size() - 1) : p; }

// Builds the tree on disk once and then answers for many rule files, as only .gitignore changes
// between calls. Git and our matcher are both asked about the same slash-free paths, and their
// answers share one form, path to line number, so they can be compared directly.
class GitOracle {
 public:
  explicit GitOracle(const Tree& tree) {
    home_ = std::make_unique<test::TempDir>();
    repo_ = std::make_unique<test::TempDir>();
    // The single quotes keep a temporary path with spaces in it one shell word.
    EXPECT_EQ(test::shell("git init -q '" + repo_->path().string() + "'"), 0);
    for (const std::string& p : tree) {
      fs::path full = repo_->path() / strip_slash(p);
      if (is_dir_path(p)) {
        fs::create_directories(full);
      } else {
        test::write_file(full, "x");
      }
      // Stored without the slash, so the question put to git does not say which paths are folders
      // and git has to learn it from the disk. Our matcher is told through dirs_ instead.
      paths_.push_back(strip_slash(p));
      dirs_[strip_slash(p)] = is_dir_path(p);
    }
  }

  // Path -> the deciding line (0: none), as git reports it.
  std::map<std::string, std::uint32_t> git_answers(const std::string& rules) {
    // Takes the place of the rules from the call before, so calls on one oracle have to run one
    // after another.
    test::write_file(repo_->path() / ".gitignore", rules);
    std::string input;
    // Adding the char '\0' appends a real NUL byte. The string literal "\0" would append nothing,
    // and the paths would run together.
    for (const auto& p : paths_) input += p + '\0';
    // With -n git also reports paths that no rule matches, and it needs -v for that. With -z names
    // holding a tab or newline arrive unquoted. The excludesFile setting and the three variables
    // keep the ignore rules and settings of the user and the machine out of the answer.
    auto r = test::run_process(
        {"git", "-C", repo_->path().string(), "-c", "core.excludesFile=/dev/null", "check-ignore", "--no-index",
         "-v", "-n", "-z", "--stdin"},
        {{"HOME", home_->path().string()},
         {"XDG_CONFIG_HOME", home_->path().string()},
         {"GIT_CONFIG_NOSYSTEM", "1"}},
        30000, input);
    // Exit code 1 only means that no path is ignored; real failures use other codes.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
      if (r.out[i] == '\0') {
        fields.push_back(r.out.substr(start, i - start));
        start = i + 1;
      }
    }
    std::map<std::string, std::uint32_t> answers;
    // Each record is four fields: source, line, pattern, path. So ".gitignore", "2", "!foo.txt",
    // "foo.txt" stores 2 for "foo.txt". An unmatched path has an empty line field and becomes 0,
    // which also keeps stoul from throwing on empty text.
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
      answers[fields[i + 3]] = fields[i + 1].empty() ? 0 : static_cast<std::uint32_t>(std::stoul(fields[i + 1]));
    }
    // Equal sizes show that git answered for each path. The map merges equal keys, so a tree must
    // not list a path twice.
    EXPECT_EQ(answers.size(), paths_.size()) << "rules: " << rules;
    return answers;
  }

  // The same question put to our matcher. Git first tests each leading folder and stops at one that a
  // plain rule ignores; the walker gets the same effect by not entering such folders.
  std::map<std::string, std::uint32_t> our_answers(const std::string& rules) const {
    Builder b;
    b.add_text(rules);
    Matcher m = std::move(b).build();
    std::map<std::string, std::uint32_t> answers;
    for (const auto& p : paths_) {
      std::uint32_t line = 0;
      // For "a/x/b/c" this asks about "a", "a/x" and "a/x/b" in that order, each as a folder,
      // before the path itself is tried.
      for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        Match parent = m.matched(p.substr(0, slash), true);
        if (parent.kind == MatchKind::Ignore) {
          line = m.rule(parent.rule).line;
          break;
        }
      }
      // Lines count from 1, so 0 can mean "still undecided". A negated match also records its
      // line, since git -v names that rule too.
      if (line == 0) {
        Match own = m.matched(p, dirs_.at(p));
        if (own.kind != MatchKind::None) line = m.rule(own.rule).line;
      }
      answers[p] = line;
    }
    return answers;
  }

  void expect_same(const std::string& rules) {
    auto git = git_answers(rules);
    auto ours = our_answers(rules);
    for (const auto& [path, line] : git) {
      // Indexing yields 0 for a path missing from our map, so such a path would fail wherever git
      // names a line. Comparing lines, not just ignored or not, also catches a right verdict
      // reached through the wrong rule.
      EXPECT_EQ(ours[path], line) << "rules:\n" << rules << "\npath: " << path;
    }
  }

 private:
  // Serves as HOME and XDG_CONFIG_HOME for each git run, so it has to live as long as the oracle.
  std::unique_ptr<test::TempDir> home_;
  std::unique_ptr<test::TempDir> repo_;
  std::vector<std::string> paths_;
  // Keyed by the slash-free path; true for a folder. The matcher needs this because a rule such as
  // "foo/" applies to folders only.
  std::map<std::string, bool> dirs_;
};

const Tree kTree = {
    "foo",          "foo.txt",       "foo.txt.bak",  "bar/",          "bar/foo",      "bar/foo.txt",
    "bar/baz/",     "bar/baz/foo/",  "bar/baz/foo/x", "a/",           "a/b/",         "a/b/c",
    "a/x/",         "a/x/b/",        "a/x/b/c",      "a/x/y/",        "a/x/y/b/",     "a/x/y/b/c",
    "ab/",          "ab/b",          "doc/",         "doc/a.md",      "doc/sub/",     "doc/sub/b.md",
    "abc",          "a.b",           "a[b",          "a]b",           "a*b",          "a?b",
    "a\\b",         "#hash",         "!bang",        "sp ace",        "trail ",       "trail  ",
    "trail",        "tab\t",         "{a,b}",        "ac",            "bc",           "x.tar.gz",
    "x.gz",         "x.o",           "y.O",          "dir.o/",        "dir.o/inner.c", "Ab9",
    "\xC3\xA9.txt", "e\xCC\x81",     "m-n",          "m]n",           "a-b",          "a^b",
    "a!b",          "q/",            "q/r/",         "q/r/s/",        "q/r/s/t",      "q/t",
    "build.log",    "logs/",         "logs/build.log", "logs/deep/",  "logs/deep/x.log", "z/",
    "z/foo/",       "z/foo/bar",     "z/xfoo/",      "z/xfoo/bar",    "abfoo/",       "abfoo/bar",
    "\\#x",          "x\\",
};

// The tests share one repository, which saves a git init and a tree build per test. That works
// because expect_same writes its own rules before asking and leaves the tree alone.
class GitignoreOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oracle_ = new GitOracle(kTree); }
  static void TearDownTestSuite() {
    delete oracle_;
    // Clearing the pointer keeps a freed oracle from being seen if the suite is run again in the
    // same process.
    oracle_ = nullptr;
  }
  static GitOracle* oracle_;
};
GitOracle* GitignoreOracle::oracle_ = nullptr;

// Single rules, each alone in the file: the dialect, including where other glob tools differ from git
// (braces are literal, "**" only counts between slashes, classes byte-wise, "\" escapes).
TEST_F(GitignoreOracle, SingleRules) {
  const char* rules[] = {
      "foo", "/foo", "foo/", "/foo/", "foo/*", "foo/**", "foo/**/", "**/foo", "**/foo/", "**/foo/bar",
      "a/**/b", "a/**/b/", "a/**", "**", "/**", "**/", "*", "*/", "/*", "a/*", "a/*/b", "a/*/*/b",
      "*.txt", "*.o", "*.O", "*.gz", "*.tar.gz", "*.txt.bak", "*o", "*foo", "*/foo", "*/foo/*", "**/b/c",
      "bar/foo", "bar/foo/", "/bar/foo", "bar/baz/foo", "baz/foo", "baz", "b", "b/", "c", "x",
      "a?b", "a?", "?", "??", "???", "a*", "*b", "a**", "a**b", "**b", "a/**b", "ab**/b", "a**/b",
      "foo**/bar", "z/**foo/bar", "z/*foo/bar", "**foo/bar", "abfoo**/", "foo**",
      "a[b]", "a[bc]", "a[!b]c", "a[^b]c", "[ab]c", "[a-c]c", "[!a-b]c", "[]]", "a[]]b", "a[!]]b",
      "a[]-]b", "m[]-]n", "a[--0]b", "m[-]n", "[a-]b", "a[b", "a]b", "a[\\]]b", "a[\\b]c", "a\\[b",
      "a[[:alpha:]]", "a[[:digit:]]c", "[[:upper:]]b9", "Ab[[:digit:]]", "a[[:punct:]]b",
      "a[[:space:]]b", "[[:alpha:][:digit:]]b", "a[[:bogus:]]b", "a[[:alpha:]b", "a[[:alpha]]b",
      "a[[:]]b", "a[[.]]b", "a[!/]b", "a[/]b", "q/r[/]s", "a[\\-]b", "a[x-]b", "a[^-]b",
      "\\#hash", "#hash", "\\!bang", "!bang", "\\*", "a\\*b", "a\\?b", "a\\b", "a\\\\b", "a\\", "x\\",
      "\\#x", "a\\/b", "sp ace", "sp\\ ace", "trail\\ ", "trail ", "trail \\ ", "trail\\ \\ ", "trail\t",
      "tab\t", "tab\\\t", "{a,b}", "{a,b}c", "a{b", "*.{txt,md}", "foo.txt/", "dir.o/", "*.o/",
      "logs/", "logs/*.log", "logs/**/*.log", "*.log", "/*.log", "logs", "!*.log", "!foo",
      "\xC3\xA9.txt", "?.txt", "??.txt", "[\xC3\xA9].txt", "e?", "e??", "q/**/t", "q/**/**/t",
      "q/**/s/t", "q/**/r/s/", "q/*/s", "q/*", "q/**/", "/q/**", "**/r/**", "**/t", "**/**/t",
      "q//r", "//q", "q/r/", "./q", "q/./r", "q/../q", "**/x.o", "*/inner.c", "dir.o/*", "/dir.o/",
  };
  for (const char* r : rules) oracle_->expect_same(std::string(r) + "\n");
}

// Whole files: negation with the last match winning, comments, blank lines, line ends.
TEST_F(GitignoreOracle, RuleFiles) {
  const char* files[] = {
      "*.txt\n!foo.txt\n",
      "!foo.txt\n*.txt\n",
      "foo*\n!foo.txt*\nfoo.txt.bak\n",
      "bar/\n!bar/foo\n",
      "bar/*\n!bar/foo\n",
      "logs/**\n!logs/deep/\n",
      "/*\n!/a\n/a/*\n!/a/x\n",
      "# comment\n\n   \nfoo\n# foo.txt\n",
      " # not a comment\n",
      "foo\r\nbar/\r\n",
      "\xEF\xBB\xBF" "foo\n",
      "foo",
      "a\\\nfoo\n",
      "*\n!*/\n!*.md\n",
      "*.o\n*.O\n!x.o\n",
      "foo\n!foo\nfoo\n",
      "!\n!/\n/\nfoo\n",
      "trail   \ntrail \\ \n",
      "q/r/\n!q/r/s/\n",
      "**/foo\n!z/foo\n",
  };
  // These entries are turned into strings up to their first NUL, so the rule with a NUL inside is
  // built apart, with its length of 12 bytes given.
  for (const char* f : files) oracle_->expect_same(f);
  // Git reads a rule up to a NUL byte.
  oracle_->expect_same(std::string("foo\0bar\nabc\n", 12));
}

// Every ASCII byte (and two high ones) against each class name, in file names git can test.
TEST(GitignoreClasses, AsciiMembership) {
  Tree tree;
  // Starts at 1 because a file name cannot hold NUL, and "/" is skipped because it separates
  // folders. The leading "k" makes bytes such as "." part of an ordinary name.
  for (int c = 1; c < 256; ++c) {
    if (c == '/' || (c > 127 && c != 0x80 && c != 0xff)) continue;
    tree.push_back(std::string("k") + static_cast<char>(c));
  }
  GitOracle oracle(tree);
  for (const char* cls : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
                          "space", "upper", "xdigit"}) {
    oracle.expect_same(std::string("k[[:") + cls + ":]]\n");
  }
  oracle.expect_same("k[!a-y]\n");
  oracle.expect_same("k[\x01-\x1f]\n");
  // This range holds only if bytes compare as unsigned. As signed chars 0xff would be -1, below
  // 0x7f, and the range would be empty.
  oracle.expect_same("k[\x7f-\xff]\n");
  oracle.expect_same("k?\n");
}

// Random rules over a random tree, built from the characters where glob dialects differ.
TEST(GitignoreRandom, AgreesWithGit) {
  // The fixed seed gives the same tree and rules on each run, so a failure can be repeated. Taking
  // rng() modulo the size keeps that true across standard libraries, whose distributions may
  // differ. Adding or moving a draw changes all that follow.
  std::mt19937 rng(20240501);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> name_parts = {"a", "b", "c", "ab", ".", "-", "[", "]", "*", "?", " ", "1", "{",
                                               ","};
  std::set<std::string> paths;
  std::set<std::string> files;
  for (int i = 0; i < 70; ++i) {
    std::string path;
    int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) {
      std::string name;
      int len = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < len; ++k) name += pick(name_parts);
      // A part named "." or ".." would point at a folder that already exists instead of making a
      // new entry.
      if (name == "." || name == ".." || name.rfind(".git", 0) == 0) name = "n" + name;
      path += (d ? "/" : "") + name;
      // The path "a/b/c" adds the folders "a/" and "a/b/" here and the file "a/b/c" below. The
      // sets drop repeats, as git_answers needs.
      if (d + 1 < depth) paths.insert(path + "/");
    }
    files.insert(path);
  }
  Tree tree;
  // A name drawn both as file and folder is dropped in both roles. If "a" and "a/b" come up, this
  // loop skips "a/" and the next one skips "a", while "a/b" stays in the tree.
  for (const auto& p : paths) {
    if (!files.count(strip_slash(p))) tree.push_back(p);
  }
  for (const auto& f : files) {
    if (!paths.count(f + "/")) tree.push_back(f);
  }
  GitOracle oracle(tree);
  // "*" and "/" are listed twice to be drawn twice as often. Unclosed brackets are welcome, since
  // the test asks only for agreement with git, whatever the answer.
  const std::vector<std::string> tokens = {"a", "b", "c", "ab", ".", "*", "*", "**", "?", "/", "/", "[ab]",
                                           "[!a]", "[^b]", "[a-c]", "[[:alpha:]]", "[]]", "\\*", "\\[", "[",
                                           "]", "-", " ", "{a,b}", "1", "[*]", "[?]"};
  for (int i = 0; i < 300; ++i) {
    std::string rule = rng() % 6 == 0 ? "!" : "";
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) rule += pick(tokens);
    if (rng() % 5 == 0) rule += "/";
    oracle.expect_same(rule + "\n");
  }
}

TEST(Wildmatch, PathologicalPatternsFinish) {
  std::string text(4000, 'a');
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  EXPECT_FALSE(wildmatch(stars + "b", text, true));
  EXPECT_FALSE(wildmatch(stars + "b", text, false));
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "**/a/";
  std::string path;
  for (int i = 0; i < 200; ++i) path += "a/";
  EXPECT_FALSE(wildmatch(deep + "b", path + "c", true));
  // Thousands of stars: no recursion to exhaust the stack, no exponential search.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "*x";
  EXPECT_FALSE(wildmatch(many + "y", std::string(4000, 'x'), true));
  // 2000 copies of "*x" need at least 2000 letters. Here each star matches nothing and the text
  // just fits; with 1999 letters it is one short.
  EXPECT_TRUE(wildmatch(many, std::string(2000, 'x'), true));
  EXPECT_FALSE(wildmatch(many, std::string(1999, 'x'), true));
}

// Rules ending in a slash must match only when the second argument says folder. "build/" has no
// other slash and so matches at any depth, as in "x/build", while the leading slash ties "/out" to
// the top.
TEST(Matcher, LookupsAgreeWithGlobsOnFolders) {
  Builder b;
  b.add_text("build/\n*.tmp/\n/out\nsrc/gen/\n!keep.tmp\n");
  Matcher m = std::move(b).build();
  EXPECT_EQ(m.matched("build", true).kind, MatchKind::Ignore);
  EXPECT_EQ(m.matched("build", false).kind, MatchKind::None);
  EXPECT_EQ(m.matched("x/build", true).kind, MatchKind::Ignore);
  EXPECT_EQ(m.matched("a.tmp", true).kind, MatchKind::Ignore);
  EXPECT_EQ(m.matched("a.tmp", false).kind, MatchKind::None);
  EXPECT_EQ(m.matched("keep.tmp", true).kind, MatchKind::Whitelist);
  EXPECT_EQ(m.matched("out", false).kind, MatchKind::Ignore);
  EXPECT_EQ(m.matched("x/out", false).kind, MatchKind::None);
  EXPECT_EQ(m.matched("src/gen", true).kind, MatchKind::Ignore);
  EXPECT_EQ(m.matched("src/gen", false).kind, MatchKind::None);
  EXPECT_EQ(m.rule(m.matched("keep.tmp", true).rule).line, 5u);
}

}  // namespace
}  // namespace riruza::gitignore
