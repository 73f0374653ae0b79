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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t count_newlines(const char* begin, const char* end) {
  return static_cast<std::size_t>(std::count(begin, end, '\n'));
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

std::vector<std::string> lines_after(std::string_view text, std::size_t end, std::uint64_t count) {
  std::vector<std::string> out;
  std::size_t next = end + 1;
  while (out.size() < count && end < text.size() && next < text.size()) {
    end = line_end(text, next);
    out.emplace_back(line_text(text, next, end));
    next = end + 1;
  }
  return out;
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

std::vector<NorlContentMatch> ContentMatcher::find(std::string_view text, std::uint64_t max_matches,
                                                   std::uint64_t context_lines) const {
  std::vector<NorlContentMatch> out;
  if (max_matches == 0 || !impl_->file_may_match(text)) return out;
  bool checked_utf8 = false;
  std::size_t pos = 0;          // always a line start
  std::size_t counted = 0;      // newlines before this offset are counted in line_number
  std::uint64_t line_number = 1;
  while (pos < text.size()) {
    const std::size_t hit = impl_->next_candidate(text, pos);
    if (hit == npos) break;
    if (!checked_utf8) {
      if (!valid_utf8(text)) return {};
      checked_utf8 = true;
    }
    const std::size_t start = line_start(text, pos, hit);
    const std::size_t end = line_end(text, hit);
    line_number += count_newlines(text.data() + counted, text.data() + start);
    counted = start;
    if (!impl_->match_line(text, start, end, line_number, max_matches, context_lines, out)) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace riruza
