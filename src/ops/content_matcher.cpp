#include "ops/content_matcher.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ops/edit_ops.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// How common a byte is in source code and prose, most common first; bytes not listed count as rare.
// Only the order matters: the needle search waits on its least common byte.
constexpr std::string_view kByCommonness =
    " \ne\tatoinsrlcduhpm_f(),;.=gby*\"vwxk01/->{}<[]2:&#'3456789jqz+!|\\%?@$~^`";

std::array<int, 256> make_commonness(bool fold) {
  std::array<int, 256> score{};
  const int n = static_cast<int>(kByCommonness.size());
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(kByCommonness[static_cast<std::size_t>(i)]);
    score[c] = (n - i) * 4;
    if (c >= 'a' && c <= 'z') score[c - 'a' + 'A'] = (n - i);  // capitals are rarer than small letters
  }
  if (fold) {
    for (int c = 'a'; c <= 'z'; ++c) score[c] = score[c - 'a' + 'A'] = score[c] + score[c - 'a' + 'A'];
  }
  return score;
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Whether `c` can only ever be matched, case folded, by itself in the other ASCII case. "i", "k" and
// "s" have non-ASCII relatives under Unicode case rules (U+0130, U+212A, U+017F), and a non-ASCII
// byte may belong to such a relative.
bool folds_within_ascii(unsigned char c) {
  if (c >= 0x80) return false;
  const unsigned char l = ascii_lower(c);
  return l != 'i' && l != 'k' && l != 's';
}

// The longest run of `literal` that a case-folded match of all of it must contain byte for byte
// (up to ASCII case).
std::string_view longest_ascii_folding_run(std::string_view literal) {
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= literal.size(); ++i) {
    if (i == literal.size() || !folds_within_ascii(static_cast<unsigned char>(literal[i]))) {
      if (i - start > best.size()) best = literal.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

// A pure-ASCII atom without letters that have non-ASCII relatives when lowered.
bool atom_searchable(std::string_view atom) {
  return std::all_of(atom.begin(), atom.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != 'i' && b != 'k';
  });
}

// Whether the 16 bytes at `p` are all ASCII.
bool ascii16(const char* p) {
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
}

bool valid_utf8(std::string_view s) {
  const char* data = s.data();
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Runs of ASCII: sixteen bytes, then (source code being mostly ASCII) sixty-four at a time.
    if (i + 16 <= n && ascii16(data + i)) {
      i += 16;
      while (i + 64 <= n) {
        const auto* at = reinterpret_cast<const __m128i*>(data + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                         _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
      }
      continue;
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Sixteen bytes at a time into byte counters, summed before any can overflow.
std::size_t count_newlines(const char* begin, const char* end) {
  std::size_t total = 0;
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - begin >= 16) {
    const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(end - begin) / 16, 255);
    __m128i counts = zero;
    for (std::size_t k = 0; k < blocks; ++k, begin += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  return total + static_cast<std::size_t>(std::count(begin, end, '\n'));
}

// A line [start, end) whose end is a "\n" loses a "\r" just before it.
std::string_view line_text(std::string_view text, std::size_t start, std::size_t end) {
  if (end < text.size() && end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
}

// The start of the line holding `pos`, looking back no further than `floor` (itself a line start).
std::size_t line_start(std::string_view text, std::size_t floor, std::size_t pos) {
  const void* nl = pos > floor ? memrchr(text.data() + floor, '\n', pos - floor) : nullptr;
  return nl == nullptr ? floor : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

std::vector<std::string> lines_before(std::string_view text, std::size_t start, std::uint64_t count) {
  std::vector<std::string> out;
  while (out.size() < count && start > 0) {
    const std::size_t prev_end = start - 1;
    const std::size_t prev_start = line_start(text, 0, prev_end);
    out.emplace_back(line_text(text, prev_start, prev_end));
    start = prev_start;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Up to `count` lines from the line that starts at `start`.
std::vector<std::string> lines_from(std::string_view text, std::size_t start, std::uint64_t count) {
  std::vector<std::string> out;
  while (out.size() < count && start < text.size()) {
    const std::size_t end = line_end(text, start);
    out.emplace_back(line_text(text, start, end));
    start = end + 1;
  }
  return out;
}

// Up to `count` lines after the line that ends at `end`.
std::vector<std::string> lines_after(std::string_view text, std::size_t end, std::uint64_t count) {
  if (end >= text.size()) return {};
  return lines_from(text, end + 1, count);
}

}  // namespace

// ---- NeedleFinder ------------------------------------------------------------------------------

NeedleFinder::NeedleFinder(std::string_view needle, bool ascii_case_insensitive)
    : needle_(needle), fold_(ascii_case_insensitive) {
  static const std::array<int, 256> kExact = make_commonness(false);
  static const std::array<int, 256> kFolded = make_commonness(true);
  const auto& score = fold_ ? kFolded : kExact;
  const auto at = [&](std::size_t i) { return score[static_cast<unsigned char>(needle_[i])]; };
  const auto probe = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(needle_[i]);
    return Probe{i, fold_ ? ascii_lower(c) : c, fold_ ? ascii_upper(c) : c};
  };
  if (needle_.empty()) return;
  std::size_t rarest = 0;
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (at(i) < at(rarest)) rarest = i;
  }
  std::size_t next = rarest == 0 ? 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i != rarest && at(i) < at(next)) next = i;
  }
  first_ = probe(rarest);
  second_ = probe(next < needle_.size() ? next : rarest);
}

bool NeedleFinder::equal_at(const char* at) const {
  if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  for (std::size_t k = 0; k < needle_.size(); ++k) {
    if (ascii_lower(static_cast<unsigned char>(at[k])) != ascii_lower(static_cast<unsigned char>(needle_[k]))) {
      return false;
    }
  }
  return true;
}

std::size_t NeedleFinder::find_one_byte(std::string_view text, std::size_t from) const {
  const char* base = text.data();
  const auto scan = [&](unsigned char byte, std::size_t at) -> std::size_t {
    if (at >= text.size()) return npos;
    const void* p = std::memchr(base + at, byte, text.size() - at);
    return p == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(p) - base);
  };
  const std::size_t lo = scan(first_.lower, from);
  const std::size_t up = first_.upper == first_.lower ? npos : scan(first_.upper, from);
  return std::min(lo, up);
}

std::size_t NeedleFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t m = needle_.size();
  if (m == 0) return from <= text.size() ? from : npos;
  if (text.size() < m || from > text.size() - m) return npos;
  if (m == 1) return find_one_byte(text, from);
  const char* base = text.data();
  const std::size_t last = text.size() - m;  // the last possible start
  std::size_t s = from;
  const __m128i a_lo = _mm_set1_epi8(static_cast<char>(first_.lower));
  const __m128i a_up = _mm_set1_epi8(static_cast<char>(first_.upper));
  const __m128i b_lo = _mm_set1_epi8(static_cast<char>(second_.lower));
  const __m128i b_up = _mm_set1_epi8(static_cast<char>(second_.upper));
  // Sixteen starts s .. s + 15 at a time; every byte loaded lies inside the text.
  while (s + 15 <= last) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + first_.offset));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + second_.offset));
    const __m128i hit_x = _mm_or_si128(_mm_cmpeq_epi8(x, a_lo), _mm_cmpeq_epi8(x, a_up));
    const __m128i hit_y = _mm_or_si128(_mm_cmpeq_epi8(y, b_lo), _mm_cmpeq_epi8(y, b_up));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(hit_x, hit_y)));
    while (mask != 0) {
      const std::size_t candidate = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_at(base + candidate)) return candidate;
      mask &= mask - 1;
    }
    s += 16;
  }
  for (; s <= last; ++s) {
    if (equal_at(base + s)) return s;
  }
  return npos;
}

// ---- ContentMatcher ----------------------------------------------------------------------------

struct ContentMatcher::Impl {
  std::unique_ptr<re2::RE2> re;

  // Literal text: lines holding the needle are the only candidates; without a needle, the
  // expression itself run over the whole text finds them (a literal cannot depend on line ends).
  std::optional<NeedleFinder> needle;
  bool literal = false;

  // An expression: the file must hold the literal pieces the expression needs; then every line is tried.
  std::unique_ptr<re2::FilteredRE2> filter;
  std::vector<std::optional<NeedleFinder>> atoms;  // none: taken as present

  bool file_may_match(std::string_view text) const;
  // The first candidate position at or after `from` (a line start), or npos.
  std::size_t next_candidate(std::string_view text, std::size_t from) const;
  // Matches of one line; false when `max_matches` is reached and the file is done.
  bool match_line(std::string_view text, std::size_t start, std::size_t end, std::uint64_t line_number,
                  std::uint64_t max_matches, std::uint64_t context_lines, std::vector<NorlContentMatch>& out) const;
};

bool ContentMatcher::Impl::file_may_match(std::string_view text) const {
  if (!filter) return true;
  std::vector<int> present;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!atoms[i] || atoms[i]->find(text, 0) != npos) present.push_back(static_cast<int>(i));
  }
  std::vector<int> passed;
  filter->AllPotentials(present, &passed);
  return !passed.empty();
}

std::size_t ContentMatcher::Impl::next_candidate(std::string_view text, std::size_t from) const {
  if (from >= text.size()) return npos;
  if (needle) return needle->find(text, from);
  if (literal) {
    re2::StringPiece m;
    if (!re->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      return npos;
    }
    return static_cast<std::size_t>(m.data() - text.data());
  }
  return from;
}

bool ContentMatcher::Impl::match_line(std::string_view text, std::size_t start, std::size_t end,
                                      std::uint64_t line_number, std::uint64_t max_matches,
                                      std::uint64_t context_lines, std::vector<NorlContentMatch>& out) const {
  const std::string_view line = line_text(text, start, end);
  const re2::StringPiece piece(line.data(), line.size());
  std::size_t at = 0;
  std::optional<std::size_t> last_end;
  std::size_t first_on_line = out.size();
  while (at <= line.size()) {
    re2::StringPiece m;
    if (!re->Match(piece, at, line.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    const auto ms = static_cast<std::size_t>(m.data() - line.data());
    const std::size_t me = ms + m.size();
    if (ms == me && last_end == ms) {
      if (ms >= line.size()) break;
      at = ms + std::max<std::size_t>(1, utf8::sequence_length(line, ms));
      continue;
    }
    if (out.size() >= max_matches) return false;
    NorlContentMatch match;
    match.line_number = line_number;
    match.content = std::string(line);
    if (out.size() == first_on_line) {
      match.context_before = lines_before(text, start, context_lines);
      match.context_after = lines_after(text, end, context_lines);
    } else {
      match.context_before = out[first_on_line].context_before;
      match.context_after = out[first_on_line].context_after;
    }
    match.match_start = ms;
    match.match_end = me;
    out.push_back(std::move(match));
    last_end = me;
    at = me;
  }
  return out.size() < max_matches;
}

ContentMatcher::ContentMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentMatcher::ContentMatcher(ContentMatcher&&) noexcept = default;
ContentMatcher& ContentMatcher::operator=(ContentMatcher&&) noexcept = default;
ContentMatcher::~ContentMatcher() = default;

Result<ContentMatcher, std::string> ContentMatcher::compile(std::string_view pattern, bool regex,
                                                            bool case_sensitive) {
  auto impl = std::make_unique<Impl>();
  if (regex) {
    auto built = build_regex(pattern, !case_sensitive);
    if (!built) return fail(std::move(built).error());
    impl->re = std::move(built).value();

    // Pieces shorter than three bytes would pass nearly every file: not worth a scan.
    constexpr int kMinAtomLength = 3;
    constexpr std::size_t kMostAtoms = 16;
    auto filter = std::make_unique<re2::FilteredRE2>(kMinAtomLength);
    int id = 0;
    if (filter->Add(impl->re->pattern(), impl->re->options(), &id) == re2::RE2::NoError) {
      std::vector<std::string> atoms;
      filter->Compile(&atoms);
      if (!atoms.empty() && atoms.size() <= kMostAtoms) {
        for (const auto& atom : atoms) {
          if (atom_searchable(atom)) {
            impl->atoms.emplace_back(NeedleFinder(atom, true));
          } else {
            impl->atoms.emplace_back(std::nullopt);
          }
        }
        impl->filter = std::move(filter);
      }
    }
  } else {
    re2::RE2::Options options;
    options.set_case_sensitive(case_sensitive);
    options.set_log_errors(false);
    impl->re = std::make_unique<re2::RE2>(re2::RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size())),
                                          options);
    if (!impl->re->ok()) return fail(impl->re->error());
    impl->literal = true;
    const std::string_view run = case_sensitive ? pattern : longest_ascii_folding_run(pattern);
    if (!run.empty()) impl->needle.emplace(run, !case_sensitive);
  }
  return ContentMatcher(std::move(impl));
}

// The search of one file, fed its whole lines in order: each window of lines after the lines kept
// from before it for context.
class ContentMatcher::Scan {
 public:
  Scan(const Impl& impl, std::uint64_t max_matches, std::uint64_t context_lines)
      : impl_(impl), max_matches_(max_matches), context_lines_(context_lines), matching_(max_matches > 0) {}

  // The lines [from, text.size()) of `text`; the lines before `from` are those kept for context.
  // Unless `at_end`, the text ends with a line end and more lines may follow. `utf8_checked`: the
  // whole file is known to be valid UTF-8 so far; otherwise `text` is the whole file, checked when
  // something may match. False when the file is not valid UTF-8.
  bool lines(std::string_view text, std::size_t from, bool at_end, bool utf8_checked) {
    give_owed_context(text, from, at_end);
    if (!matching_) return true;
    std::size_t pos = from;  // always a line start
    std::size_t counted = from;  // newlines before this offset are counted in line_number_
    if (impl_.file_may_match(text.substr(from))) {
      while (pos < text.size()) {
        const std::size_t hit = impl_.next_candidate(text, pos);
        if (hit == npos) break;
        if (!utf8_checked) {
          if (!valid_utf8(text)) return false;
          utf8_checked = true;
        }
        const std::size_t start = line_start(text, pos, hit);
        const std::size_t end = line_end(text, hit);
        line_number_ += count_newlines(text.data() + counted, text.data() + start);
        counted = start;
        const std::size_t first_new = out_.size();
        const bool more = impl_.match_line(text, start, end, line_number_, max_matches_, context_lines_, out_);
        if (!at_end) owe_context(first_new);
        if (!more) {
          matching_ = false;
          return true;
        }
        pos = end + 1;
      }
    }
    // The lines of the last window are numbered only up to its last match.
    if (!at_end) line_number_ += count_newlines(text.data() + counted, text.data() + text.size());
    return true;
  }

  // A line too long to hold was passed over: context stops at it.
  void passed_over_line() {
    owed_.clear();
    ++line_number_;
  }

  // Whether the lines of the rest of the file still matter (else only its bytes are checked).
  bool wants_lines() const { return matching_ || !owed_.empty(); }

  // Where the lines to keep before the next window start: the last `context_lines` lines before
  // `end`, as many as fit in `most` bytes.
  std::size_t context_start(std::string_view text, std::size_t end, std::size_t most) const {
    if (!matching_) return end;
    std::size_t keep = end;
    for (std::uint64_t kept = 0; kept < context_lines_ && keep > 0; ++kept) {
      const std::size_t previous = line_start(text, 0, keep - 1);
      if (end - previous > most) break;
      keep = previous;
    }
    return keep;
  }

  std::vector<NorlContentMatch> take() { return std::move(out_); }

 private:
  // Matches near the end of a window still miss lines after them.
  struct Owed {
    std::size_t index;  // in out_
    std::uint64_t lines;
  };

  void owe_context(std::size_t first_new) {
    for (std::size_t i = first_new; i < out_.size(); ++i) {
      const std::size_t got = out_[i].context_after.size();
      if (got < context_lines_) owed_.push_back({i, context_lines_ - got});
    }
  }

  void give_owed_context(std::string_view text, std::size_t from, bool at_end) {
    if (owed_.empty()) return;
    std::uint64_t most = 0;
    for (const Owed& o : owed_) most = std::max(most, o.lines);
    const std::vector<std::string> next = lines_from(text, from, most);
    for (Owed& o : owed_) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(o.lines, next.size()));
      auto& after = out_[o.index].context_after;
      after.insert(after.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(take));
      o.lines -= take;
    }
    std::erase_if(owed_, [at_end](const Owed& o) { return at_end || o.lines == 0; });
  }

  const Impl& impl_;
  const std::uint64_t max_matches_;
  const std::uint64_t context_lines_;
  bool matching_;
  std::uint64_t line_number_ = 1;  // of the first line not yet seen
  std::vector<Owed> owed_;
  std::vector<NorlContentMatch> out_;
};

void ScanBuffer::grow(std::size_t capacity, std::size_t used) {
  if (capacity <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (used > 0) std::memcpy(bigger.get(), data_.get(), used);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void ScanBuffer::trim(std::size_t most) {
  if (capacity_ <= most) return;
  data_.reset();
  capacity_ = 0;
}

std::vector<NorlContentMatch> ContentMatcher::find(std::string_view text, std::uint64_t max_matches,
                                                   std::uint64_t context_lines) const {
  Scan scan(*impl_, max_matches, context_lines);
  if (!scan.lines(text, 0, true, false)) return {};
  return scan.take();
}

std::vector<NorlContentMatch> ContentMatcher::find_in(const ReadSome& read, std::size_t size_hint, ScanBuffer& buffer,
                                                      std::uint64_t max_matches, std::uint64_t context_lines,
                                                      const ScanLimits& limits) const {
  if (max_matches == 0) return {};
  const std::size_t max_line = std::max<std::size_t>(limits.max_line_bytes, 1);
  const std::size_t chunk = std::clamp<std::size_t>(limits.chunk_bytes, 1, max_line);
  // Kept context lines, a line not yet ended and the chunk being read.
  const std::size_t most_held = 2 * max_line + 2 * chunk;
  buffer.trim(4 * chunk);  // what a file with long lines took goes back before the next file
  // A file that fits in one chunk is read whole, in one window.
  buffer.grow(size_hint < chunk ? size_hint + 1 : chunk, 0);

  Scan scan(*impl_, max_matches, context_lines);
  std::size_t held = 0;  // bytes in the buffer
  std::size_t from = 0;  // the first line not yet searched; the lines before it are kept for context
  bool at_end = false;
  bool windowed = false;  // the file did not come in one read: each window is checked for UTF-8 as it comes
  // Lines not yet searched never take more than max_line bytes, so that a line is passed over
  // exactly when it is longer, whatever the reads bring.
  const auto fill = [&] {
    const std::size_t target = std::min(buffer.capacity(), from + max_line);
    while (held < target && !at_end) {
      const ssize_t n = read(buffer.data() + held, target - held);
      if (n < 0) return false;
      if (n == 0) at_end = true;
      held += static_cast<std::size_t>(n);
    }
    return true;
  };
  const auto make_room = [&] {
    if (buffer.capacity() - held >= chunk / 2 + 1) return;
    buffer.grow(std::min(std::max(2 * buffer.capacity(), held + chunk), std::max(most_held, held + chunk)), held);
  };
  const auto drop_front = [&](std::size_t count) {
    std::memmove(buffer.data(), buffer.data() + count, held - count);
    held -= count;
  };
  // Passes over the line that starts at `from` and is too long to hold, checking its bytes; false
  // when they are not UTF-8 or cannot be read.
  const auto pass_over_line = [&] {
    scan.passed_over_line();
    drop_front(from);
    from = 0;
    while (true) {
      const char* data = buffer.data();
      const void* nl = std::memchr(data, '\n', held);
      const std::size_t cut = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1
                              : at_end      ? held
                                            : utf8::complete_prefix_length(std::string_view(data, held));
      if (!valid_utf8(std::string_view(data, cut))) return false;
      drop_front(cut);
      if (nl != nullptr || at_end) return true;
      if (!fill()) return false;
    }
  };

  while (true) {
    if (!fill()) return {};
    windowed = windowed || !at_end;
    std::string_view text(buffer.data(), held);
    if (!at_end) {
      const void* nl = memrchr(buffer.data() + from, '\n', held - from);
      if (nl == nullptr) {
        if (held - from >= max_line) {
          if (!pass_over_line()) return {};
        } else {
          make_room();
        }
        continue;
      }
      text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1);
    }
    if (windowed && !valid_utf8(text.substr(from))) return {};
    if (scan.wants_lines() && !scan.lines(text, from, at_end, windowed)) return {};
    if (at_end) break;
    const std::size_t keep = scan.wants_lines() ? scan.context_start(text, text.size(), max_line) : text.size();
    drop_front(keep);
    from = text.size() - keep;
    make_room();
  }
  return scan.take();
}

}  // namespace riruza
