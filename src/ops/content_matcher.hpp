#pragma once
// The content side of a search: one compiled expression, matched line by line against the text of
// one file at a time.
//
// Lines end at "\n" (a "\r" just before it is not part of the line; a final "\n" starts no empty
// line). Matches are found in each line alone, left to right, without overlap, an empty match right
// after the previous one passed over. Most files hold no match at all, so a cheap test comes first:
// literal text is looked for as bytes and only the lines where it occurs go to the expression;
// for an expression, the literal pieces every match must contain are looked for in the file first.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace riruza {

class ContentMatcher {
 public:
  // `pattern` is literal text unless `regex`; the error is the expression engine's text.
  static Result<ContentMatcher, std::string> compile(std::string_view pattern, bool regex, bool case_sensitive);

  ContentMatcher(ContentMatcher&&) noexcept;
  ContentMatcher& operator=(ContentMatcher&&) noexcept;
  ~ContentMatcher();

  // The first `max_matches` matches of `text`, with `context_lines` lines on each side. Empty when
  // nothing matches or `text` is not valid UTF-8 (which is only checked when something may match).
  std::vector<NorlContentMatch> find(std::string_view text, std::uint64_t max_matches,
                                     std::uint64_t context_lines) const;

 private:
  struct Impl;
  explicit ContentMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A byte search for a needle, ASCII letters matched in either case when asked; the building block
// of the literal tests above, exposed for its tests. Candidates are the places where the needle's
// two least common bytes both sit, sixteen places at a time; a one-byte needle is looked for by memchr.
class NeedleFinder {
 public:
  NeedleFinder(std::string_view needle, bool ascii_case_insensitive);
  // The position of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;
  const std::string& needle() const { return needle_; }

 private:
  bool equal_at(const char* at) const;
  std::size_t find_one_byte(std::string_view text, std::size_t from) const;

  struct Probe {
    std::size_t offset = 0;  // in the needle
    unsigned char lower = 0, upper = 0;  // the byte in both cases (the same byte twice when not folding)
  };
  std::string needle_;
  bool fold_;
  Probe first_, second_;  // the least common byte and the next least common at another offset
};

}  // namespace riruza
