/*
 * Turns gitignore text into numbered rules and finds the last one that matches a path.
 * Builder::add_line numbers a rule by its place in rules_ and sorts it by shape: literal names,
 * literal paths and single extensions go into maps, other literal endings and real globs into
 * lists. build() puts those lists in descending order, which Matcher::matched relies on to stop
 * early, so it must follow the last added line. A Glob compiles its pattern once into tokens, then
 * runs them over the text as an automaton.
 */
#include "ops/gitignore.hpp"

#include <algorithm>
#include <vector>

namespace riruza::gitignore {

namespace {

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Git's own character classes (its ctype table), not the C library's: ASCII only, and its "space"
// leaves out \v and \f.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_graph(unsigned char c) { return c > 0x20 && c <= 0x7e; }

// -1: not a class name git knows (the whole pattern then never matches).
int class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return is_alpha(c) || is_digit(c);
  if (name == "alpha") return is_alpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return is_digit(c);
  if (name == "graph") return is_graph(c);
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c <= 0x7e;
  if (name == "punct") return is_graph(c) && !is_alpha(c) && !is_digit(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return -1;
}

// Reads a bracket expression the way git's wildmatch does, starting just after the "["; leaves `p` on
// its closing "]". False when git would give up on the pattern.
bool read_class(std::string_view pat, std::size_t& p, std::bitset<256>& members) {
  // Reads 0 past the end, so a pattern that runs out before its "]" takes the same exits as a NUL
  // byte.
  auto at = [&](std::size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  unsigned char p_ch = at(p);
  if (p_ch == '^') p_ch = '!';
  bool negated = p_ch == '!';
  if (negated) p_ch = at(++p);
  // 0 means no range can start here, so the "-" in "[-a]" is an ordinary member.
  unsigned char prev_ch = 0;
  std::bitset<256> set;
  // The body runs before the test for "]", so a "]" in first place is a member: "[]a]" holds "]"
  // and "a".
  do {
    if (p_ch == 0) return false;
    if (p_ch == '\\') {
      p_ch = at(++p);
      if (p_ch == 0) return false;
      set.set(p_ch);
    } else if (p_ch == '-' && prev_ch != 0 && at(p + 1) != 0 && at(p + 1) != ']') {
      p_ch = at(++p);
      if (p_ch == '\\') {
        p_ch = at(++p);
        if (p_ch == 0) return false;
      }
      // The counter is wider than a byte, since an unsigned char could never pass an end of 255. A
      // reversed range such as "c-a" adds nothing beyond the "c" already set.
      for (unsigned c = prev_ch; c <= p_ch; ++c) set.set(c);
      p_ch = 0;  // a range's end cannot start another range
    } else if (p_ch == '[' && at(p + 1) == ':') {
      std::size_t s = p + 2;
      for (p = s; (p_ch = at(p)) != 0 && p_ch != ']'; ++p) {
      }
      if (p_ch == 0) return false;
      // For "[:alpha:]" the scan stops on "]" with ":" just before it. The p == s test keeps the
      // opening ":" of "[:]" from passing as the closing one, which would make the name's length
      // wrap below zero.
      if (p == s || pat[p - 1] != ':') {
        // No ":]": an ordinary "[" member, and reading goes on after it.
        p = s - 2;
        p_ch = '[';
        set.set('[');
        // In a do-while this jumps to the loop condition, which records "[" as prev_ch and steps
        // on to the ":".
        continue;
      }
      std::string_view name = pat.substr(s, p - s - 1);
      // The probe character does not matter: -1 depends on the name alone.
      if (class_member(name, 'a') < 0) return false;
      for (unsigned c = 1; c < 256; ++c) {
        if (class_member(name, static_cast<unsigned char>(c)) > 0) set.set(c);
      }
      // A class cannot start a range either: in "[[:digit:]-z]" the "-" is a plain member.
      p_ch = 0;
    } else {
      set.set(p_ch);
    }
  } while (prev_ch = p_ch, (p_ch = at(++p)) != ']');
  // The complement also takes in NUL and "/"; Glob's add_set takes out what must not match.
  members = negated ? ~set : set;
  return true;
}

// Scratch space of the automaton, per thread: matching allocates nothing in the steady state.
struct GlobScratch {
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  // A state is already in the list being built when its stamp equals `generation`, so raising the
  // generation empties the whole set at once.
  std::vector<std::uint32_t> seen;
  std::uint32_t generation = 0;
};
thread_local GlobScratch glob_scratch;

std::size_t simple_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !is_glob_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Git trims trailing spaces unless the last one is escaped; tabs stay.
std::string_view trim_trailing_spaces(std::string_view line) {
  // Start of the run of spaces being read, or npos outside one. In "foo\" followed by two spaces
  // the first is escaped and skipped, the run starts at the second, and only that one is cut.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (c == '\\') {
      if (++i == line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

std::string_view basename_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Token i is also state i of the automaton, and the state after the last token means the pattern
// is used up. With `pathname` set, "?", brackets and an ordinary "*" do not match "/".
Glob::Glob(std::string_view pat, bool pathname) {
  auto at = [&](std::size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  std::bitset<256> any;
  any.set();
  any.reset(0);
  std::bitset<256> any_but_slash = any;
  any_but_slash.reset('/');
  auto add_set = [&](std::bitset<256> members) {
    // Done here for every set, so neither "[^a]" nor a range that spans "/" can match a "/" when
    // `pathname` is set.
    members.reset(0);
    if (pathname) members.reset('/');
    sets_.push_back(members);
    tokens_.push_back({Token::Kind::Set, 0, false, static_cast<std::uint32_t>(sets_.size() - 1), 0});
  };
  for (std::size_t p = 0; p < pat.size(); ++p) {
    unsigned char c = at(p);
    switch (c) {
      case '\\':
        if (++p == pat.size()) {
          never_ = true;
          return;
        }
        tokens_.push_back({Token::Kind::Byte, at(p), false, 0, 0});
        break;
      case '?':
        add_set(any);
        break;
      case '[': {
        std::bitset<256> members;
        // read_class starts after the "[" and stops on the "]", which the loop's own step then
        // passes.
        ++p;
        if (!read_class(pat, p, members)) {
          never_ = true;
          return;
        }
        add_set(members);
        break;
      }
      case '*': {
        std::size_t first = p;
        while (at(p + 1) == '*') ++p;
        bool cross_slash = !pathname;
        if (pathname && p > first) {
          unsigned char next = at(p + 1);
          // "**" spans folders only as a whole component (a "/" or either end around it).
          if ((first == 0 || pat[first - 1] == '/') &&
              (next == 0 || next == '/' || (next == '\\' && at(p + 2) == '/'))) {
            // Written as "**\/", the star crosses folders but the "/" stays required, as only a
            // bare "/" builds the split below.
            cross_slash = true;
            if (next == '/') {
              // "**/" matches any folders, or none: then the "/" goes too.
              auto after = static_cast<std::uint32_t>(tokens_.size() + 3);
              tokens_.push_back({Token::Kind::Split, 0, false, 0, after});
              tokens_.push_back({Token::Kind::Star, 0, true, 0, 0});
              tokens_.push_back({Token::Kind::Byte, '/', false, 0, 0});
              ++p;
              break;
            }
          }
        }
        tokens_.push_back({Token::Kind::Star, 0, cross_slash, 0, 0});
        break;
      }
      default:
        tokens_.push_back({Token::Kind::Byte, c, false, 0, 0});
    }
  }
  // Finds the longest run of literal bytes a match must contain, a cheap first test in matches():
  // "foo*.cpp" gives ".cpp". On a tie the earlier run stays.
  std::string run;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    if (t.kind == Token::Kind::Byte) {
      run.push_back(static_cast<char>(t.byte));
      if (run.size() > required_.size()) required_ = run;
      continue;
    }
    run.clear();
    if (t.kind == Token::Kind::Split) i = t.skip_to - 1;  // what a split may skip is not required
  }
}

// Follows all possible states side by side, one text byte at a time, so a pattern with many stars
// never backtracks: the work is bounded by text length times token count.
bool Glob::matches(std::string_view text) const {
  if (never_) return false;
  if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
  const auto n = static_cast<std::uint32_t>(tokens_.size());
  GlobScratch& s = glob_scratch;
  // One more than the tokens, for the final state. Stamps left by another glob are harmless
  // because each step takes a new generation.
  if (s.seen.size() < n + 1) s.seen.assign(n + 1, 0);
  auto start_step = [&] {
    // When the counter wraps to 0, old stamps could look current, so they are cleared and counting
    // restarts at 1.
    if (++s.generation == 0) {
      std::fill(s.seen.begin(), s.seen.end(), 0);
      s.generation = 1;
    }
  };
  // Adds a state and what it reaches without reading a byte (edges only go forward).
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t state) {
    std::size_t from = list.size();
    if (s.seen[state] == s.generation) return;
    s.seen[state] = s.generation;
    list.push_back(state);
    // The list grows while it is walked, so newly reached states are followed too; hence an index
    // and not an iterator.
    for (std::size_t k = from; k < list.size(); ++k) {
      std::uint32_t q = list[k];
      if (q == n) continue;
      const Token& t = tokens_[q];
      bool passes = t.kind == Token::Kind::Star || t.kind == Token::Kind::Split;
      // 0 stands for "no edge", which works because edges only go forward and state 0 is never a
      // target.
      for (std::uint32_t target : {passes ? q + 1 : 0u, t.skip_to}) {
        if (target != 0 && s.seen[target] != s.generation) {
          s.seen[target] = s.generation;
          list.push_back(target);
        }
      }
    }
  };
  s.current.clear();
  start_step();
  add(s.current, 0);
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    s.next.clear();
    start_step();
    for (std::uint32_t q : s.current) {
      // The pattern is used up but text remains, so this state dies: a match must cover the whole
      // text.
      if (q == n) continue;
      const Token& t = tokens_[q];
      switch (t.kind) {
        case Token::Kind::Byte:
          if (t.byte == b) add(s.next, q + 1);
          break;
        case Token::Kind::Set:
          if (sets_[t.set][b]) add(s.next, q + 1);
          break;
        case Token::Kind::Star:
          // The star stays active after taking a byte, and add() also brings in the state after
          // it.
          if (t.cross_slash || b != '/') add(s.next, q);
          break;
        case Token::Kind::Split:
          break;
      }
    }
    if (s.next.empty()) return false;
    std::swap(s.current, s.next);
  }
  return std::find(s.current.begin(), s.current.end(), n) != s.current.end();
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Glob(pattern, pathname).matches(text);
}

// Rules with the same key share a slot that keeps the highest number of each sort. With "build" as
// rule 0 and "build/" as rule 2, a folder gets 2 and a file gets 0.
void Matcher::raise(SlotMap& map, std::string key, std::int32_t rule, bool dir_only) {
  Slot& slot = map[std::move(key)];
  std::int32_t& target = dir_only ? slot.dir_only : slot.any;
  target = std::max(target, rule);
}

std::int32_t Matcher::lookup(const SlotMap& map, std::string_view key, bool is_dir) {
  if (map.empty()) return -1;
  auto it = map.find(key);
  if (it == map.end()) return -1;
  return is_dir ? std::max(it->second.any, it->second.dir_only) : it->second.any;
}

// The highest matching rule number wins. The map lookups come first, because a high `best` lets
// the list walks end sooner. Only the path itself is judged: under the rule "build/", "build/x.o"
// has no match.
Match Matcher::matched(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return {};
  std::string_view base = basename_of(path);
  std::int32_t best = std::max(lookup(basenames_, base, is_dir), lookup(paths_, path, is_dir));
  if (!extensions_.empty()) {
    std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) best = std::max(best, lookup(extensions_, base.substr(dot + 1), is_dir));
  }
  for (const Suffix& s : suffixes_) {
    // The numbers only fall from here on, so no later entry can beat `best`.
    if (s.rule <= best) break;
    if (s.dir_only && !is_dir) continue;
    if (base.size() >= s.text.size() && base.substr(base.size() - s.text.size()) == s.text) {
      best = s.rule;
      break;
    }
  }
  for (const GlobRule& g : globs_) {
    if (g.rule <= best) break;
    if (g.dir_only && !is_dir) continue;
    bool hit;
    if (g.basename) {
      hit = g.glob.matches(base);
    } else {
      // Git compares the literal head first and hands only the rest to wildmatch, which then sees a
      // "**" right after that head as standing at the pattern's start.
      hit = path.size() >= g.literal_prefix.size() && path.substr(0, g.literal_prefix.size()) == g.literal_prefix &&
            g.glob.matches(path.substr(g.literal_prefix.size()));
    }
    if (hit) {
      best = g.rule;
      break;
    }
  }
  if (best < 0) return {};
  auto index = static_cast<std::uint32_t>(best);
  return {rules_[index].negated ? MatchKind::Whitelist : MatchKind::Ignore, index};
}

// A further call goes on with the rule numbers, so its rules override earlier ones, but its line
// numbers start again at 1. Blank and comment lines are counted too.
void Builder::add_text(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::uint32_t line_number = 0;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_line(line, ++line_number);
  }
}

bool Builder::add_line(std::string_view line, std::uint32_t line_number) {
  // Git keeps lines as C strings: a NUL ends the line.
  line = line.substr(0, line.find('\0'));
  if (line.empty() || line.front() == '#') return false;
  line = trim_trailing_spaces(line);
  RuleInfo info{std::string(line), line_number, false, false};
  std::string_view body = line;
  if (!body.empty() && body.front() == '!') {
    info.negated = true;
    body.remove_prefix(1);
  }
  // simple_length() and the "*literal" test look past a trailing "/", as git's do.
  std::size_t literal_head = simple_length(body);
  bool ends_with = !body.empty() && body.front() == '*' && simple_length(body.substr(1)) == body.size() - 1;
  if (!body.empty() && body.back() == '/') {
    info.dir_only = true;
    body.remove_suffix(1);
  }
  // Returning before anything is stored keeps rule numbers equal to positions in rules_.
  if (body.empty()) return false;  // matches nothing in git either
  // For "build/" the head was counted as 6 but the body is now 5 long; without the cut it would
  // not be seen as fully literal.
  literal_head = std::min(literal_head, body.size());

  Matcher& m = matcher_;
  auto rule = static_cast<std::int32_t>(m.rules_.size());
  bool dir_only = info.dir_only;
  // Tested after the trailing "/" is gone, so "build/" still matches by name at any depth, while
  // "/build" and "a/b" are tied to the full path.
  bool basename_rule = body.find('/') == std::string_view::npos;
  if (basename_rule) {
    if (literal_head == body.size()) {
      Matcher::raise(m.basenames_, std::string(body), rule, dir_only);
    } else if (ends_with) {
      std::string_view suffix = body.substr(1);
      // matched() looks up only what follows the last dot, so "*.o" fits as "o" but "*.tar.gz"
      // must be a suffix. A lone "*" also goes there, as an empty suffix that fits every name.
      if (suffix.size() > 1 && suffix.front() == '.' && suffix.find('.', 1) == std::string_view::npos) {
        Matcher::raise(m.extensions_, std::string(suffix.substr(1)), rule, dir_only);
      } else {
        m.suffixes_.push_back({std::string(suffix), rule, dir_only});
      }
    } else {
      m.globs_.push_back({std::string(), Glob(body, false), rule, dir_only, true});
    }
  } else {
    if (body.front() == '/') {
      body.remove_prefix(1);
      --literal_head;
    }
    if (literal_head == body.size()) {
      Matcher::raise(m.paths_, std::string(body), rule, dir_only);
    } else {
      m.globs_.push_back({std::string(body.substr(0, literal_head)), Glob(body.substr(literal_head), true), rule,
                          dir_only, false});
    }
  }
  m.rules_.push_back(std::move(info));
  return true;
}

// Callable only on an rvalue, as it moves the rules out of the builder.
Matcher Builder::build() && {
  // Matching walks these from the last rule back and stops at the first hit.
  std::reverse(matcher_.suffixes_.begin(), matcher_.suffixes_.end());
  std::reverse(matcher_.globs_.begin(), matcher_.globs_.end());
  return std::move(matcher_);
}

}  // namespace riruza::gitignore
