// Content search against ripgrep on the same files: line numbers and byte offsets must agree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <linux/magic.h>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "ops/content_matcher.hpp"
#include "ops/fs_search.hpp"
#include "walk_fixture.hpp"

namespace riruza {

// Failures name the match, not its bytes.
void PrintTo(const NorlContentMatch& m, std::ostream* os) {
  *os << "line " << m.line_number << " [" << m.match_start << ", " << m.match_end << ") "
      << nlohmann::json(m.content).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << " before "
      << nlohmann::json(m.context_before).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << " after "
      << nlohmann::json(m.context_after).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

using test::DataSourceDir;
using test::kDs;

// file, line, start, end
using Hit = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;

void write_content_fixture(const DataSourceDir& ds) {
  ds.file("a.txt", "Needle in a haystack\nno match here\nneedle NEEDLE needle\n");
  ds.file("crlf.txt", "first needle\r\nsecond\r\nneedleneedle\r\n\r\nend needle");
  ds.file("nofinal.txt", "x\nlast needle");
  ds.file("unicode.txt",
          "Gr\xC3\xBC\xC3\x9F" "e needle \xC3\xBCn\xC3\xAF\n\xC5\xBFtar star STAR\nKELVIN \xE2\x84\xAA" "elvin\n");
  ds.file("digits.txt", "v1.2.3 and \xD9\xA3\xD9\xA4 and 42\nnothing\n  trailing 7  \n");
  ds.file("deep/dir/b.md", "## heading\nA.B a.b axb\nthe needle's eye, needles and NeEdLe\n\n\n");
  ds.file("deep/blank.txt", "\n\n\nneedle\n\n");
  ds.file("deep/empty.txt", "");
  ds.file("latin1.txt", "needle \xFF\xFE caf\xE9\n");
  ds.file("long.txt", std::string(200000, 'z') + "needle" + std::string(10, 'z') + "\nneedle\n");
  ds.file("spaces in name.txt", "  needle  \n");
}

std::set<Hit> our_hits(const DataSourceDir& ds, const std::string& pattern, bool regex, bool case_sensitive,
                       std::uint64_t max_per_file = 100000) {
  NorlFindResourceParams p;
  p.content_pattern = pattern;
  p.regex_pattern = regex;
  p.case_sensitive = case_sensitive;
  p.options.max_matches_per_file = max_per_file;
  p.options.context_lines = 0;
  p.options.page_size = 100000;
  auto r = find_resources_blocking(ds.allow_list, kDs, p, false);
  EXPECT_FALSE(r.error_message) << *r.error_message;
  std::set<Hit> out;
  for (const auto& m : r.matches) {
    for (const auto& c : m.content_matches) out.emplace(m.resource_path, c.line_number, c.match_start, c.match_end);
  }
  return out;
}

struct RgHits {
  std::set<Hit> utf8;                    // hits in files whose bytes are valid UTF-8
  std::set<std::string> non_utf8_files;  // files ripgrep reports with raw bytes
};

// ripgrep's matches, at most `max_per_file` per file counted as we count them (submatches, in order).
RgHits rg_hits(const DataSourceDir& ds, const std::string& pattern, bool regex, bool case_sensitive,
               std::uint64_t max_per_file = 100000) {
  std::vector<std::string> argv = {"rg", "--json", "--no-config", "--no-ignore", "--crlf", "-j1", "--sort", "path",
                                   case_sensitive ? "-s" : "-i"};
  if (!regex) argv.push_back("-F");
  argv.insert(argv.end(), {"-e", pattern, ds.root().string()});
  auto run = test::run_process(argv);
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
  RgHits out;
  std::map<std::string, std::uint64_t> per_file;
  std::istringstream lines(run.out);
  std::string line;
  const std::string prefix = ds.root().string() + "/";
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    if (j["type"] != "match") continue;
    const auto& d = j["data"];
    std::string path = d["path"]["text"].get<std::string>().substr(prefix.size());
    if (!d["lines"].contains("text")) {
      out.non_utf8_files.insert(path);
      continue;
    }
    for (const auto& sm : d["submatches"]) {
      if (per_file[path]++ >= max_per_file) break;
      out.utf8.emplace(path, d["line_number"].get<std::uint64_t>(), sm["start"].get<std::uint64_t>(),
                       sm["end"].get<std::uint64_t>());
    }
  }
  return out;
}

struct Pattern {
  std::string text;
  bool regex;
  bool case_sensitive;
};

TEST(ContentSearchOracle, AgreesWithRipgrep) {
  DataSourceDir ds;
  write_content_fixture(ds);
  const std::vector<Pattern> patterns = {
      {"needle", false, true},
      {"needle", false, false},
      {"NEEDLE", false, false},
      {"star", false, false},        // also the long s of "ſtar"
      {"kelvin", false, false},      // also the Kelvin sign
      {"a.b", false, false},
      {"a.b", true, false},
      {"ne+dle", true, false},
      {"^needle", true, true},
      {"\\d+", true, true},          // Unicode digits as well
      {"\\bneedle\\b", true, false},
      {"\\w+e\\b", true, false},
      {"(?P<n>ne)edle", true, true},
      {"caf", false, true},
      {"needle's eye", false, false},
      {"z{5}needle", true, true},
      {"k\\w+n|st[a-z]r", true, false},  // pieces with letters that fold to non-ASCII ones
      {"GR\xC3\x9C\xC3\x9F", true, false},
      {"needle['s]+ eye", true, true},
      {" +$", true, true},  // "$" only where no line ends in "\r\n": ripgrep --crlf puts that "\r" into the match
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.text + (p.regex ? " (regex)" : " (literal)") + (p.case_sensitive ? " -s" : " -i"));
    const RgHits rg = rg_hits(ds, p.text, p.regex, p.case_sensitive);
    const std::set<Hit> ours = our_hits(ds, p.text, p.regex, p.case_sensitive);
    EXPECT_EQ(ours, rg.utf8);
    for (const auto& [file, line, start, end] : ours) EXPECT_EQ(rg.non_utf8_files.count(file), 0u) << file;
  }
  // The fixture does exercise the skip of files that are not UTF-8.
  EXPECT_EQ(rg_hits(ds, "needle", false, true).non_utf8_files, std::set<std::string>{"latin1.txt"});
}

TEST(ContentSearchOracle, MaxMatchesPerFileCountsMatchesNotLines) {
  DataSourceDir ds;
  write_content_fixture(ds);
  for (std::uint64_t max : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(max);
    EXPECT_EQ(our_hits(ds, "needle", false, false, max), rg_hits(ds, "needle", false, false, max).utf8);
  }
}

// Which lines a match reports around itself, and in which form the text matches carry them.
TEST(ContentSearch, ContextLinesAreClippedAtTheEdgesOfTheFile) {
  DataSourceDir ds;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + (i == 1 || i == 10 ? " hit" : "") + "\r\n";
  ds.file("ten.txt", ten);
  NorlFindResourceParams p;
  p.content_pattern = "hit";
  p.options.context_lines = 2;
  auto r = find_resources_blocking(ds.allow_list, kDs, p, false);
  ASSERT_EQ(r.matches.size(), 1u);
  const auto& cm = r.matches[0].content_matches;
  ASSERT_EQ(cm.size(), 2u);
  EXPECT_EQ(cm[0].line_number, 1u);
  EXPECT_EQ(cm[0].content, "line 1 hit");
  EXPECT_EQ(cm[0].context_before, std::vector<std::string>{});
  EXPECT_EQ(cm[0].context_after, (std::vector<std::string>{"line 2", "line 3"}));
  EXPECT_EQ(cm[1].line_number, 10u);
  EXPECT_EQ(cm[1].context_before, (std::vector<std::string>{"line 8", "line 9"}));
  EXPECT_EQ(cm[1].context_after, std::vector<std::string>{});
  const auto& tm = r.matches[0].matches;
  ASSERT_EQ(tm.size(), 2u);
  EXPECT_EQ(tm[0].context, (NorlTextMatchContext{"", "line 2\nline 3"}));
  EXPECT_EQ(tm[1].context, (NorlTextMatchContext{"line 8\nline 9", ""}));
  EXPECT_EQ(tm[1].character_range, (NorlCharacterRange{8, 11}));
  EXPECT_EQ(tm[1].text, "line 10 hit");
  EXPECT_EQ(tm[1].line_number, 10u);
  EXPECT_EQ(tm[1].resource_uri, "file:./ten.txt");
}

TEST(ContentSearch, SeveralMatchesOnOneLineShareItsContext) {
  DataSourceDir ds;
  ds.file("m.txt", "before\nab ab ab\nafter\n");
  NorlFindResourceParams p;
  p.content_pattern = "ab";
  p.options.max_matches_per_file = 2;
  p.options.context_lines = 1;
  auto r = find_resources_blocking(ds.allow_list, kDs, p, false);
  ASSERT_EQ(r.matches.size(), 1u);
  const auto& cm = r.matches[0].content_matches;
  ASSERT_EQ(cm.size(), 2u);
  for (const auto& c : cm) {
    EXPECT_EQ(c.line_number, 2u);
    EXPECT_EQ(c.context_before, std::vector<std::string>{"before"});
    EXPECT_EQ(c.context_after, std::vector<std::string>{"after"});
  }
  EXPECT_EQ(cm[0].match_start, 0u);
  EXPECT_EQ(cm[1].match_start, 3u);
}

TEST(ContentMatcher, EmptyMatchesRightAfterAMatchArePassedOver) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  };
  const std::vector<Case> table = {
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"x*", "", {}},  // an empty file has no line
      {"x*", "\n", {{0, 0}}},
      {"^", "ab\ncd\n", {{0, 0}, {0, 0}}},
      {"\\b", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"", "\xC3\xA9\xC3\xA9", {{0, 0}, {2, 2}, {4, 4}}},  // steps by characters, not bytes
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.pattern + " in " + c.text);
    auto m = ContentMatcher::compile(c.pattern, true, true);
    ASSERT_TRUE(m.ok());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& cm : m->find(c.text, 100, 0)) spans.emplace_back(cm.match_start, cm.match_end);
    EXPECT_EQ(spans, c.spans);
  }
}

TEST(ContentMatcher, LineEndsAndTheLastLine) {
  auto m = ContentMatcher::compile("x", false, true);
  ASSERT_TRUE(m.ok());
  const auto found = m->find("a\r\nx\r\rx\nb\nx\r", 10, 1);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].content, "x\r\rx");  // only the "\r" before "\n" goes
  EXPECT_EQ(found[0].line_number, 2u);
  EXPECT_EQ(found[0].context_before, std::vector<std::string>{"a"});
  EXPECT_EQ(found[2].content, "x\r");  // a last line without "\n" keeps its "\r"
  EXPECT_EQ(found[2].line_number, 4u);
  EXPECT_EQ(found[2].context_before, std::vector<std::string>{"b"});
}

TEST(ContentMatcher, LiteralTextWithALineBreakNeverMatches) {
  auto m = ContentMatcher::compile("a\nb", false, false);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->find("a\nb\na\nb", 10, 0).empty());
}

TEST(ContentMatcher, CaseFoldedLiteralsWithoutAPlainAsciiRun) {
  // Every letter has a non-ASCII relative, so no byte needle can be used.
  auto m = ContentMatcher::compile("sks", false, false);
  ASSERT_TRUE(m.ok());
  const auto found = m->find("x\n\xC5\xBF\xE2\x84\xAAS and SKS\n", 10, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].match_start, 0u);
  EXPECT_EQ(found[0].match_end, 6u);
  EXPECT_EQ(found[1].match_start, 11u);
}

// ---- a file read a window at a time ----

// Serves a text in pieces no longer than `piece` (0: as much as asked), as a file read would.
ReadSome reader_of(std::string_view text, std::size_t piece = 0) {
  return [text, piece, at = std::size_t{0}](char* into, std::size_t size) mutable -> ssize_t {
    std::size_t n = std::min(size, text.size() - at);
    if (piece > 0) n = std::min(n, piece);
    std::memcpy(into, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
}

// Windows of every size, reads cut short anywhere: the same matches, line numbers and context as
// the whole text gives, and no match at all when a byte anywhere is not UTF-8.
TEST(ContentMatcher, AFileReadInWindowsGivesWhatItsWholeTextGives) {
  std::mt19937 random(11);
  const std::vector<std::string> pieces = {"needle", "NeEdLe", "a", "b", " ", "  ", "\r", "\n", "\n", "\n",
                                           "\xC3\xA9", "\xC5\xBF", "\xE2\x84\xAA", "\xF0\x9F\x98\x80", "x"};
  const std::vector<Pattern> patterns = {
      {"needle", false, true}, {"needle", false, false}, {"a b", false, false}, {"ne+dle", true, false},
      {"^a", true, true},      {"b$", true, true},       {"\\w+", true, false}, {"x*", true, true},
      {"needle\\s+a", true, false},
  };
  ScanBuffer buffer;  // shared by every search, as by the files of one walk
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t count = random() % 60;
    for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    if (random() % 8 == 0 && !text.empty()) text.insert(random() % text.size(), "\xFF");
    const Pattern& p = patterns[random() % patterns.size()];
    auto matcher = ContentMatcher::compile(p.text, p.regex, p.case_sensitive);
    ASSERT_TRUE(matcher.ok());
    const std::uint64_t max = random() % 3 == 0 ? 1000 : random() % 4;
    const std::uint64_t context = random() % 4;
    const std::vector<NorlContentMatch> whole = matcher->find(text, max, context);
    for (std::size_t chunk : {1, 2, 3, 5, 8, 13, 64}) {
      const std::size_t piece = random() % 3 == 0 ? 1 + random() % 4 : 0;
      const std::size_t hint = random() % 2 == 0 ? text.size() : random() % (text.size() + 1);
      const auto windows = matcher->find_in(reader_of(text, piece), hint, buffer, max, context,
                                            ScanLimits{chunk, std::size_t{1} << 20});
      ASSERT_EQ(windows, whole) << "pattern " << p.text << " chunk " << chunk << " piece " << piece << " max "
                                << max << " context " << context << " text " << nlohmann::json(text).dump(
                                       -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
}

// A line longer than the limit is passed over in bounded memory: it is neither searched nor given
// as context, yet its bytes are still checked and the lines after it keep their numbers.
TEST(ContentMatcher, LinesLongerThanTheLimitArePassedOver) {
  struct Expected {
    std::uint64_t line;
    std::vector<std::string> before, after;
    bool operator==(const Expected&) const = default;
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<Expected> matches;
  };
  const std::string long_line = std::string(20, 'x') + "needle" + std::string(20, 'x');
  std::string characters;
  for (int i = 0; i < 30; ++i) characters += "\xE2\x84\xAA";
  const Case cases[] = {
      {"context stops at the long line",
       "needle one\n" + long_line + "\nneedle two\nthree\n",
       {{1, {}, {}}, {3, {}, {"three"}}}},
      {"several long lines in a row",
       "zero\nneedle one\n" + long_line + "\n" + long_line + "\r\nneedle two\n",
       {{2, {"zero"}, {}}, {5, {}, {}}}},
      {"a long last line without a line end", "needle\n" + long_line, {{1, {}, {}}}},
      {"characters split by the reads", "needle\n" + characters + "\nneedle\n", {{1, {}, {}}, {3, {}, {}}}},
      {"a byte that is not UTF-8 in a long line", "needle\n" + long_line + "\xFF" + long_line + "\n", {}},
      {"a character cut short at the end of a long line", "needle\n" + long_line + "\xE2\x84\n", {}},
  };
  auto matcher = ContentMatcher::compile("needle", false, true);
  ASSERT_TRUE(matcher.ok());
  ScanBuffer buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {1, 4, 7}) {
      std::vector<Expected> got;
      for (const auto& m : matcher->find_in(reader_of(c.text), 0, buffer, 100, 1, ScanLimits{chunk, 16})) {
        got.push_back({m.line_number, m.context_before, m.context_after});
      }
      EXPECT_EQ(got, c.matches) << "chunk " << chunk;
    }
  }
}

// Line numbers far into a file, whole or a window at a time: lines counted in runs of thousands
// must come out as a line-by-line count does.
TEST(ContentMatcher, LineNumbersHoldFarIntoAFile) {
  std::string text;
  std::vector<std::uint64_t> expected;
  std::mt19937 random(5);
  for (std::uint64_t line = 1; line <= 60000; ++line) {
    // Lines of 0 to 40 bytes, so that runs of lines without a match span many thousand bytes.
    std::string body(random() % 41, 'a');
    if (line == 1 || line == 2 || line == 4097 || line % 9973 == 0 || line == 60000) {
      body += "needle";
      expected.push_back(line);
    }
    text += body + (line % 7 == 0 ? "\r\n" : "\n");
  }
  auto matcher = ContentMatcher::compile("needle", false, true);
  ASSERT_TRUE(matcher.ok());
  const auto lines_of = [](const std::vector<NorlContentMatch>& found) {
    std::vector<std::uint64_t> out;
    for (const auto& m : found) out.push_back(m.line_number);
    return out;
  };
  EXPECT_EQ(lines_of(matcher->find(text, 100, 1)), expected);
  ScanBuffer buffer;
  for (std::size_t chunk : {std::size_t{100}, std::size_t{4096}, std::size_t{70000}, std::size_t{1} << 20}) {
    EXPECT_EQ(lines_of(matcher->find_in(reader_of(text), text.size(), buffer, 100, 1,
                                        ScanLimits{chunk, std::size_t{1} << 20})),
              expected)
        << "chunk " << chunk;
  }
}

// One byte that is not UTF-8 anywhere in a file, before or after its match, at every offset around
// the blocks in which plain ASCII is passed over: the file has no match.
TEST(ContentMatcher, ABadByteAnywhereInALongFileMeansNoMatch) {
  const std::string clean = std::string(150, 'a') + "\n" + std::string(60, 'b') + " needle " + std::string(90, 'c') +
                            "\n" + std::string(40, 'd') + "\xC3\xA9" + std::string(50, 'e') + "\n";
  auto matcher = ContentMatcher::compile("needle", false, true);
  ASSERT_TRUE(matcher.ok());
  ASSERT_EQ(matcher->find(clean, 10, 0).size(), 1u);
  ScanBuffer buffer;
  const std::string bad[] = {"\xFF", "\xC3", "\xE2\x84", "\x80", "\xED\xA0\x80"};
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    for (const std::string& b : bad) {
      std::string text = clean;
      text.insert(at, b);
      if (text.find("needle") == std::string::npos) continue;  // the match itself was cut
      SCOPED_TRACE("at " + std::to_string(at) + ", " + std::to_string(b.size()) + " bytes");
      EXPECT_TRUE(matcher->find(text, 10, 0).empty());
      for (std::size_t chunk : {16, 64, 100}) {
        EXPECT_TRUE(matcher->find_in(reader_of(text), text.size(), buffer, 10, 0, ScanLimits{chunk, 1024}).empty())
            << "chunk " << chunk;
      }
    }
  }
}

TEST(ContentMatcher, AFailedReadFindsNothing) {
  auto matcher = ContentMatcher::compile("needle", false, true);
  ASSERT_TRUE(matcher.ok());
  ScanBuffer buffer;
  const std::string text = "needle\n" + std::string(100, 'a') + "\n";
  std::size_t calls = 0;
  auto failing = [&calls, inner = reader_of(text, 10)](char* into, std::size_t size) mutable -> ssize_t {
    return ++calls < 5 ? inner(into, size) : -1;
  };
  EXPECT_TRUE(matcher->find_in(failing, text.size(), buffer, 10, 0, ScanLimits{16, 1024}).empty());
}

// The resident memory of a process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A folder on a memory file system when there is one: the holes of a sparse file are read there
// without being stored, so a huge file costs neither disk nor page cache.
std::filesystem::path scratch_folder() {
  struct statfs fs;
  std::string base = "/dev/shm";
  if (::statfs(base.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) base = std::filesystem::temp_directory_path();
  std::string tmpl = base + "/riruza-search-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A 2 GiB sparse file, one line of zero bytes with a match after it, beside a small file with a
// match: a search in a child process finds both while its memory grows by far less than the file.
TEST(ContentSearch, AHugeFileIsSearchedInBoundedMemory) {
  const std::filesystem::path base = scratch_folder();
  ASSERT_FALSE(base.empty());
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{base};
  const std::filesystem::path root = base / "root";
  std::filesystem::create_directories(root);
  test::write_file(root / "small.txt", "a needle\n");
  {
    const int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t hole = off_t{2} << 30;
    const std::string tail = "\nthe needle at the end\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  AllowList allow_list;
  allow_list.entries[kDs].root_path = root;

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const long resident_before = resident_kib();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    NorlFindResourceParams p;
    p.content_pattern = "needle";
    auto r = find_resources_blocking(allow_list, kDs, p, false);
    std::string summary;
    for (const auto& m : r.matches) {
      for (const auto& c : m.content_matches) summary += m.resource_path + ":" + std::to_string(c.line_number) + "\n";
    }
    const bool written = ::write(pipe_fds[1], summary.data(), summary.size()) == static_cast<ssize_t>(summary.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string summary;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) summary.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> found;
  for (std::istringstream lines(summary); std::getline(lines, summary);) found.push_back(summary);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"big.bin:2", "small.txt:1"}));
  // A child's peak can start below its parent's size (not every mapping is copied); reading the file
  // whole would take it 2 GiB above.
  EXPECT_LT(usage.ru_maxrss, resident_before + 256 * 1024) << "KiB at the peak of a search of a 2 GiB file";
}

TEST(NeedleFinder, FindsEveryOccurrenceInEitherCase) {
  const std::string text = "xxNeEdLe needle NEEDLE nEEDLE-needl";
  NeedleFinder folded("needle", true);
  std::vector<std::size_t> at;
  for (std::size_t p = folded.find(text, 0); p != std::string::npos; p = folded.find(text, p + 1)) at.push_back(p);
  EXPECT_EQ(at, (std::vector<std::size_t>{2, 9, 16, 23}));
  NeedleFinder exact("needle", false);
  EXPECT_EQ(exact.find(text, 0), 9u);
  EXPECT_EQ(exact.find(text, 10), std::string::npos);
  EXPECT_EQ(exact.find("needle", 1), std::string::npos);
  EXPECT_EQ(NeedleFinder("x", true).find("abX", 0), 2u);
}

// Every occurrence, against a plain byte-by-byte search, over texts whose lengths and needle positions
// cross the sixteen-byte blocks of the scan.
TEST(NeedleFinder, AgreesWithAPlainSearch) {
  std::mt19937 random(7);
  const std::string alphabet = "aAbB_ \n";
  const auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text(random() % 70, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    std::string needle(1 + random() % 5, ' ');
    for (auto& c : needle) c = alphabet[random() % 4];
    for (bool fold : {false, true}) {
      const std::string hay = fold ? lower(text) : text;
      const std::string pin = fold ? lower(needle) : needle;
      NeedleFinder finder(needle, fold);
      for (std::size_t from = 0; from <= text.size(); ++from) {
        const std::size_t expected = hay.find(pin, from);
        ASSERT_EQ(finder.find(text, from), expected) << "text " << text << " needle " << needle << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace riruza
