#pragma once
// Gitignore rules matched the way git matches them: the same line syntax, the same glob dialect
// (wildmatch) and the same quirks, so that a rule file means here what it means to git.
//
// One `Matcher` holds the rules of one or more files that share a base folder; paths are given
// relative to that folder, "/"-separated, without a leading "/".
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace riruza::gitignore {

// A glob in git's dialect (wildmatch), compiled to a small automaton and run over the text in one
// pass: whatever the pattern, a match costs at most (pattern length x text length) steps, where git's
// backtracking can take exponential time on patterns like "*a*a*a*a*b".
// With `pathname`, "*", "?" and classes never match "/" and "**" between slashes (or at either end)
// spans folders. Byte-wise and case-sensitive; the whole text must match.
class Glob {
 public:
  Glob(std::string_view pattern, bool pathname);
  bool matches(std::string_view text) const;

 private:
  struct Token {
    // Split reads nothing and goes on either to the next token or to `skip_to` ("**/" matching no folder).
    enum class Kind : std::uint8_t { Byte, Set, Star, Split } kind;
    unsigned char byte = 0;     // Byte
    bool cross_slash = false;   // Star
    std::uint32_t set = 0;      // Set: index into sets_
    std::uint32_t skip_to = 0;  // Split
  };
  bool never_ = false;  // malformed the way git never matches ("[" unclosed, unknown class, trailing "\")
  std::string required_;  // the longest literal run: a text without it cannot match
  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> sets_;
};

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class MatchKind : std::uint8_t {
  None,       // no rule matches
  Ignore,     // the last matching rule is a plain one
  Whitelist,  // the last matching rule begins with "!"
};

struct Match {
  MatchKind kind = MatchKind::None;
  std::uint32_t rule = 0;  // index of the deciding rule, when kind is not None
};

// One rule as it was read.
struct RuleInfo {
  std::string text;  // the line after trimming, "!" and trailing "/" included
  std::uint32_t line = 0;
  bool negated = false;
  bool dir_only = false;
};

class Matcher {
 public:
  // The last rule that matches `path` decides; `is_dir` tells whether "dir/" rules may match.
  Match matched(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }
  const RuleInfo& rule(std::uint32_t index) const { return rules_[index]; }

 private:
  friend class Builder;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Highest rule index for one literal key, for any entry and for folders only; -1 when none.
  struct Slot {
    std::int32_t any = -1;
    std::int32_t dir_only = -1;
  };
  using SlotMap = std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;

  struct Suffix {
    std::string text;
    std::int32_t rule;
    bool dir_only;
  };
  struct GlobRule {
    std::string literal_prefix;  // compared as text before the glob runs (git does the same)
    Glob glob;
    std::int32_t rule;
    bool dir_only;
    bool basename;  // matched against the last component only, without pathname semantics
  };

  static void raise(SlotMap& map, std::string key, std::int32_t rule, bool dir_only);
  static std::int32_t lookup(const SlotMap& map, std::string_view key, bool is_dir);

  std::vector<RuleInfo> rules_;
  SlotMap basenames_;   // "name", "name/"
  SlotMap paths_;       // "a/b", "/a", "a/b/"
  SlotMap extensions_;  // "*.ext": the text after the last "." of the name
  std::vector<Suffix> suffixes_;  // other "*literal" rules, highest index first
  std::vector<GlobRule> globs_;   // everything else, highest index first
};

class Builder {
 public:
  // Adds the lines of one rule file (a leading UTF-8 byte order mark is skipped, "\r\n" ends a line
  // too). Lines are numbered from 1.
  void add_text(std::string_view content);
  // Adds one line without its line end; false when it holds no rule (blank, comment).
  bool add_line(std::string_view line, std::uint32_t line_number = 0);
  bool empty() const { return matcher_.rules_.empty(); }
  Matcher build() &&;

 private:
  Matcher matcher_;
};

}  // namespace riruza::gitignore
