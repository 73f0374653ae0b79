// The glob automaton against git's own backtracking algorithm (wildmatch's dowild, transcribed), on
// small patterns where backtracking stays cheap; and whole rule files, matched as files and as
// folders, for crashes.
//
// Input: the first line is a pattern (and a rule file's text); every further line a path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ops/gitignore.hpp"

namespace {

// Runs a pattern through the library's Glob and through a recursive reference matcher, with and
// without path rules, and aborts when their verdicts differ. The whole input then becomes rule
// text for a Matcher, where a reported rule index must be in range. The reference has several
// failure codes to cut backtracking short: after kNoMatch a star may take one more character,
// kAbortAll gives up altogether, and kAbortToStarStar gives up every star except one that may
// cross slashes.
enum : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_graph(unsigned char c) { return c > 0x20 && c <= 0x7e; }

// Git's ctype table: ASCII only; its "space" has no \v or \f.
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
  // Unknown is kept apart from "not a member": the caller turns it into kAbortAll, so "[x[:foo:]]"
  // does not match even "x".
  return -1;
}

// Git's dowild(), as git writes it (recursive, backtracking); "\0" ends both texts as in C.
int dowild(const unsigned char* p, const unsigned char* text, bool pathname) {
  unsigned char p_ch;
  const unsigned char* pattern = p;
  for (; (p_ch = *p) != 0; text++, p++) {
    int matched, match_slash, negated;
    unsigned char t_ch, prev_ch;
    // The text has run out with pattern left over. An earlier star taking more would only leave
    // less text, so the whole search ends. A star goes on, since it can match nothing.
    if ((t_ch = *text) == 0 && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // After a final backslash this is the terminator, which differs from the text's character,
        // so the match fails before p can step past the end.
        p_ch = *++p;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*':
        if (*++p == '*') {
          // The character before the first star, or a position before the pattern when the star
          // opens it.
          const unsigned char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if (!pathname) {
            match_slash = 1;
          } else if ((prev_p < pattern || *prev_p == '/') && (*p == 0 || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = 1;
          } else {
            // Two stars that are not a whole component, as in "a**b", act like one star and stop
            // at slashes.
            match_slash = 0;
          }
        } else {
          match_slash = pathname ? 0 : 1;
        }
        if (*p == 0) {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        } else if (!match_slash && *p == '/') {
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          // A single star before a slash can only end at the next slash, so nothing needs trying.
          // The break leaves the switch, and the loop's increments step over the slash in both
          // texts.
          text = reinterpret_cast<const unsigned char*>(slash);
          break;
        }
        while (1) {
          if (t_ch == 0) break;
          // A literal after the star allows a jump to its next occurrence, sparing a recursion at
          // each position. For "*c" on "abcd" only "cd" is tried; it fails, and no further "c" is
          // found.
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != 0 && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          if ((matched = dowild(p, text, pathname)) != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      case '[':
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        negated = p_ch == '!' ? 1 : 0;
        if (negated) p_ch = *++p;
        prev_ch = 0;
        matched = 0;
        // The first member is handled before "]" is looked for, so "[]a]" holds "]" and "a".
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = 1;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
            // Zero becomes prev_ch, so the end of one range cannot start another: "[a-c-e]" holds
            // a to c, "-" and "e".
            p_ch = 0;
          } else if (p_ch == '[' && p[1] == ':') {
            const unsigned char* s;
            for (s = p += 2; (p_ch = *p) && p_ch != ']'; p++) {
            }
            if (!p_ch) return kAbortAll;
            // The name's length without its closing colon: for "[:alpha:]", p - s is 6 and i is 5.
            long i = p - s - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]" closes the name, so the scan returns to the "[" and takes it as a plain
              // member. The continue still runs the loop's condition, which moves on to the next
              // character.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = 1;
              continue;
            }
            int member = class_member(std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(i)), t_ch);
            if (member < 0) return kAbortAll;
            if (member) matched = 1;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = 1;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        // With path rules a slash is refused whatever the set holds, so neither "[/]" nor "[!a]"
        // matches one.
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
    }
  }
  return *text ? kNoMatch : kMatch;
}

// Counts runs of stars, not stars: "a**b*" gives 2. Each run is one place where the reference can
// backtrack.
std::size_t star_groups(std::string_view p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '*' && (i == 0 || p[i - 1] != '*')) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  std::string pattern(input.substr(0, eol));
  std::vector<std::string> paths;
  while (eol != std::string_view::npos) {
    std::size_t next = input.find('\n', eol + 1);
    std::string_view line = input.substr(eol + 1, next == std::string_view::npos ? next : next - eol - 1);
    if (!line.empty() && line.find('\0') == std::string_view::npos) paths.emplace_back(line);
    eol = next;
  }

  // The reference stops at a null byte and Glob gets the full string, so such patterns are
  // skipped. The limits on length and star runs bound the backtracking.
  if (pattern.find('\0') == std::string::npos && pattern.size() <= 64 && star_groups(pattern) <= 6) {
    for (bool pathname : {false, true}) {
      riruza::gitignore::Glob glob(pattern, pathname);
      for (const std::string& path : paths) {
        if (path.size() > 128) continue;
        bool reference = dowild(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                                reinterpret_cast<const unsigned char*>(path.c_str()), pathname) == kMatch;
        if (glob.matches(path) != reference) std::abort();
      }
    }
  }

  // The path lines are rules here as well, so each path is also tested against its own text.
  riruza::gitignore::Builder builder;
  builder.add_text(input);
  riruza::gitignore::Matcher matcher = std::move(builder).build();
  for (const std::string& path : paths) {
    for (bool is_dir : {false, true}) {
      auto m = matcher.matched(path, is_dir);
      if (m.kind != riruza::gitignore::MatchKind::None && m.rule >= matcher.size()) std::abort();
    }
  }
  return 0;
}
