#pragma once
// The content side of a search: one compiled expression, matched line by line against the text of
// one file at a time.
//
// Lines end at "\n" (a "\r" just before it is not part of the line; a final "\n" starts no empty
// line). Matches are found in each line alone, left to right, without overlap, an empty match right
// after the previous one passed over. Most files hold no match at all, so a cheap test comes first:
// literal text is looked for as bytes and only the lines where it occurs go to the expression;
// for an expression, the literal pieces every match must contain are looked for in the file first.
//
// A file is searched in bounded memory: one read when it is small, else a window of whole lines a
// chunk at a time, keeping the lines a match may need as context. A file with a match must be valid
// UTF-8 as a whole, so a large file is checked window by window and given up at its first invalid byte.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/records.hpp"
#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace riruza {

// Where a file's bytes come from, in order: fills up to `size` bytes at `into` and gives how many
// (0 at the end of the file), or -1 on a read error.
using ReadSome = std::function<ssize_t(char* into, std::size_t size)>;

// How much of one file is held at once.
struct ScanLimits {
  // Read at a time once a file is larger than one read; a smaller file is read whole.
  std::size_t chunk_bytes = std::size_t{1} << 20;
  // A line of this many bytes or more (its line end not counted) is passed over: it is never
  // searched and never given as context (the context of a match stops at it, as at the edge of the
  // file). The lines kept as context before a window take no more than this either.
  std::size_t max_line_bytes = std::size_t{16} << 20;
};

// The memory of a search's window, kept from one file to the next so that it is reused.
class ScanBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // At least `capacity` bytes, the first `used` kept.
  void grow(std::size_t capacity, std::size_t used);
  // Gives the memory back when it holds more than `most` bytes (after a file with a very long line).
  void trim(std::size_t most);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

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

  // The same for a file read through `read` (`size_hint`: its expected length), holding a few chunks
  // and at most the longest line allowed. Empty as well when a read fails.
  std::vector<NorlContentMatch> find_in(const ReadSome& read, std::size_t size_hint, ScanBuffer& buffer,
                                        std::uint64_t max_matches, std::uint64_t context_lines,
                                        const ScanLimits& limits = {}) const;

 private:
  struct Impl;
  class Scan;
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
