#include "util/json_wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/no_wait.hpp"
#include "util/utf8.hpp"

namespace riruza::json {

namespace {

std::string library_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null, booleans and integers as the library writes them, without the buffer its serializer
// allocates for every value (a reply's id, a listing's sizes); none for anything else.
std::optional<std::string_view> scalar_text(const nlohmann::json& value, std::array<char, 24>& buffer) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_unsigned: {
      auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get<std::uint64_t>()).ptr;
      return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }
    case nlohmann::json::value_t::number_integer: {
      auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get<std::int64_t>()).ptr;
      return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }
    default: return std::nullopt;
  }
}

// How many bytes a byte takes once escaped.
std::size_t escaped_width(unsigned char c) {
  if (c >= 0x20 && c != '"' && c != '\\') return 1;
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: return 6;
  }
}

// Texts are scanned a block of bytes at a time; bit k of a block's mask answers for its byte k.
// Sixteen bytes everywhere, and the tail of a text scanned in wider blocks.
struct NarrowBlocks {
  static constexpr std::size_t kSize = 16;
#if defined(__SSE2__)
  // The bytes that must be escaped: below 0x20, '"' or '\\'.
  static std::uint64_t escapes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  }
  // The bytes of 0x80 or more.
  static std::uint64_t high_bytes(const char* p) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
#else
  static std::uint64_t escapes(const char* p) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < kSize; ++k) {
      if (escaped_width(static_cast<unsigned char>(p[k])) > 1) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }
  static std::uint64_t high_bytes(const char* p) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < kSize; ++k) {
      if (static_cast<unsigned char>(p[k]) >= 0x80) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }
#endif
};

#if defined(__x86_64__)
#define RIRUZA_WIDE_BLOCKS 1
// Sixty-four bytes as two AVX2 halves, where the CPU has them: a large file's text is scanned in a
// quarter of the steps.
struct WideBlocks {
  static constexpr std::size_t kSize = 64;
  [[gnu::target("avx2")]] static std::uint64_t half_escapes(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
  }
  [[gnu::target("avx2")]] static std::uint64_t escapes(const char* p) {
    return half_escapes(p) | half_escapes(p + 32) << 32;
  }
  [[gnu::target("avx2")]] static std::uint64_t half_high_bytes(const char* p) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  [[gnu::target("avx2")]] static std::uint64_t high_bytes(const char* p) {
    return half_high_bytes(p) | half_high_bytes(p + 32) << 32;
  }
};
#endif

std::size_t lowest(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }

// Writes the escape of `c` at `at`; its length.
std::size_t write_escape(char* at, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      std::memcpy(at, code, sizeof code);
      return sizeof code;
    }
  }
  at[0] = '\\';
  at[1] = short_form;
  return 2;
}

// Where the block of `size` bytes at `i` ends once its bytes of 0x80 or more (`high`, non-zero) are
// each known to start a whole sequence; npos at the first that does not. The last may run on into
// the next block, which then starts where it ends (its bytes are never escaped).
std::size_t after_sequences(std::string_view text, std::size_t i, std::uint64_t high, std::size_t size) {
  const std::size_t end = i + size;
  std::size_t at = i + lowest(high);
  while (true) {
    const std::size_t n = utf8::sequence_length(text, at);
    if (n == 0) return std::string_view::npos;
    at += n;
    if (at >= end) return at;
    const std::uint64_t rest = high >> (at - i);
    if (rest == 0) return end;
    at += lowest(rest);
  }
}

// Checks the text for UTF-8 from `i` in whole blocks, calling `escape_at` for each byte to escape:
// where it stopped, or npos at the first byte that is not UTF-8.
template <class Blocks, class EscapeAt>
std::size_t checked_blocks(std::string_view text, std::size_t i, EscapeAt& escape_at) {
  const char* p = text.data();
  while (i != std::string_view::npos && i + Blocks::kSize <= text.size()) {
    // Only ASCII bytes are ever escaped, so a block's escapes are found whatever else it holds.
    for (std::uint64_t escapes = Blocks::escapes(p + i); escapes != 0; escapes &= escapes - 1) {
      escape_at(i + lowest(escapes));
    }
    const std::uint64_t high = Blocks::high_bytes(p + i);
    i = high == 0 ? i + Blocks::kSize : after_sequences(text, i, high, Blocks::kSize);
  }
  return i;
}

// The whole text checked that way, its tail byte by byte: whether it is UTF-8.
template <class Blocks, class EscapeAt>
bool checked_scan(std::string_view text, EscapeAt&& escape_at) {
  std::size_t i = checked_blocks<Blocks>(text, 0, escape_at);
  if constexpr (Blocks::kSize > NarrowBlocks::kSize) i = checked_blocks<NarrowBlocks>(text, i, escape_at);
  if (i == std::string_view::npos) return false;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (escaped_width(c) > 1) escape_at(i);
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The room the writer starts with beyond the text and its quotes.
constexpr std::size_t kSlack = 6 * NarrowBlocks::kSize;

template <class Blocks>
bool checked_quote_append_in(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Sized for a text without escapes; what escapes add is zero-filled only as it is needed.
  out.resize(start + text.size() + 2 + kSlack);
  char* base = out.data() + start;
  char* at = base;
  *at++ = '"';
  const char* p = text.data();
  std::size_t plain_from = 0;  // the plain run not yet copied starts here
  // The room always holds the rest of the text as if it had no more escapes, and the closing quote:
  // it is looked at before each escape only, for the run before it, the widest escape and that rest.
  auto escape_at = [&](std::size_t k) {
    const std::size_t written = static_cast<std::size_t>(at - base);
    const std::size_t run = k - plain_from;
    const std::size_t need = written + run + 6 + (text.size() - k - 1) + 1;
    if (start + need > out.size()) {
      // A text thick with escapes can be six times its size: where nothing may wait, the bound is
      // on what is written, not on the text.
      if (need > NoWait::kMaxBytes) NoWait::refuse_here();
      // Within the room the caller reserved when it is enough (a small text with a few escapes near
      // its end must not reallocate); beyond it, 64 KiB more than the rest needs without escapes.
      constexpr std::size_t kGrowth = 64 * 1024;
      const std::size_t least = start + need;
      out.resize(least <= out.capacity() ? std::min(least + kGrowth, out.capacity()) : least + kGrowth);
      base = out.data() + start;
      at = base + written;
    }
    // A short run (lines of text) goes as one fixed-size copy, its excess overwritten next: the
    // text has those bytes, and the room holds at least as many for the rest of it.
    constexpr std::size_t kShortRun = 64;
    if (run <= kShortRun && plain_from + kShortRun <= text.size()) {
      std::memcpy(at, p + plain_from, kShortRun);
    } else {
      std::memcpy(at, p + plain_from, run);
    }
    at += run;
    at += write_escape(at, static_cast<unsigned char>(p[k]));
    plain_from = k + 1;
  };
  if (!checked_scan<Blocks>(text, escape_at)) {
    out.resize(start);
    return false;
  }
  std::memcpy(at, p + plain_from, text.size() - plain_from);
  at += text.size() - plain_from;
  *at++ = '"';
  out.resize(start + static_cast<std::size_t>(at - base));
  return true;
}

#if RIRUZA_WIDE_BLOCKS
// Everything it calls is compiled into it for AVX2, and nothing else is.
[[gnu::target("avx2"), gnu::flatten]] bool checked_quote_append_wide(std::string& out, std::string_view text) {
  return checked_quote_append_in<WideBlocks>(out, text);
}
#endif

void write_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ',';
        first = false;
        string_append(out, member.key());
        out += ':';
        write_value(out, member.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      string_append(out, value.get_ref<const std::string&>());
      return;
    default: {
      std::array<char, 24> buffer;
      if (auto text = scalar_text(value, buffer)) {
        out += *text;
      } else {
        out += library_dump(value);
      }
    }
  }
}

std::size_t value_size(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::size_t size = value.empty() ? 2 : 1 + value.size();  // braces and separators
      for (auto member = value.begin(); member != value.end(); ++member) {
        size += string_size(member.key()) + 1 + value_size(member.value());
      }
      return size;
    }
    case nlohmann::json::value_t::array: {
      std::size_t size = value.empty() ? 2 : 1 + value.size();
      for (const auto& element : value) size += value_size(element);
      return size;
    }
    case nlohmann::json::value_t::string:
      return string_size(value.get_ref<const std::string&>());
    default: {
      std::array<char, 24> buffer;
      if (auto text = scalar_text(value, buffer)) return text->size();
      return library_dump(value).size();
    }
  }
}

}  // namespace

// The library's escaping, byte for byte, without its per-byte UTF-8 decoding: replies carry whole
// files, and this is most of the time spent on a large one. Invalid text goes through the library,
// which knows how to replace bad bytes.
void string_append(std::string& out, std::string_view text) {
  auto quoted = checked_quoted_size(text);
  if (!quoted) {
    out += library_dump(nlohmann::json(std::string(text)));
    return;
  }
  quote_append(out, text, *quoted);
}

std::size_t string_size(std::string_view text) {
  if (auto quoted = checked_quoted_size(text)) return *quoted;
  return library_dump(nlohmann::json(std::string(text))).size();
}

std::optional<std::size_t> checked_quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  const char* p = text.data();
  auto escape_at = [&](std::size_t k) { size += escaped_width(static_cast<unsigned char>(p[k])) - 1; };
  if (!checked_scan<NarrowBlocks>(text, escape_at)) return std::nullopt;
  return size;
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  const char* p = text.data();
  std::size_t i = 0;
  for (; i + NarrowBlocks::kSize <= text.size(); i += NarrowBlocks::kSize) {
    for (std::uint64_t escapes = NarrowBlocks::escapes(p + i); escapes != 0; escapes &= escapes - 1) {
      size += escaped_width(static_cast<unsigned char>(p[i + lowest(escapes)])) - 1;
    }
  }
  for (; i < text.size(); ++i) size += escaped_width(static_cast<unsigned char>(p[i])) - 1;
  return size;
}

char* quote_into(char* at, std::string_view text) {
  *at++ = '"';
  const char* p = text.data();
  std::size_t plain_from = 0;
  // Plain runs go out whole, one copy up to each escape.
  auto escape_at = [&](std::size_t k) {
    std::memcpy(at, p + plain_from, k - plain_from);
    at += k - plain_from;
    at += write_escape(at, static_cast<unsigned char>(p[k]));
    plain_from = k + 1;
  };
  std::size_t i = 0;
  for (; i + NarrowBlocks::kSize <= text.size(); i += NarrowBlocks::kSize) {
    for (std::uint64_t escapes = NarrowBlocks::escapes(p + i); escapes != 0; escapes &= escapes - 1) {
      escape_at(i + lowest(escapes));
    }
  }
  for (; i < text.size(); ++i) {
    if (escaped_width(static_cast<unsigned char>(p[i])) > 1) escape_at(i);
  }
  std::memcpy(at, p + plain_from, text.size() - plain_from);
  at += text.size() - plain_from;
  *at++ = '"';
  return at;
}

std::size_t checked_quote_room(std::size_t text_size) { return text_size + text_size / 8 + 2 + kSlack; }

bool checked_quote_append(std::string& out, std::string_view text, Scan scan) {
#if RIRUZA_WIDE_BLOCKS
  static const bool wide_here = __builtin_cpu_supports("avx2");
  if (scan == Scan::Widest && wide_here) return checked_quote_append_wide(out, text);
#endif
  (void)scan;
  return checked_quote_append_in<NarrowBlocks>(out, text);
}

void quote_append(std::string& out, std::string_view text, std::size_t quoted) {
  const std::size_t start = out.size();
  out.resize(start + quoted);
  quote_into(out.data() + start, text);
}

void quote_append(std::string& out, std::string_view text) { quote_append(out, text, quoted_size(text)); }

std::string dump(const nlohmann::json& doc) {
  std::string out;
  write_value(out, doc);
  return out;
}

std::size_t dumped_size(const nlohmann::json& doc) { return value_size(doc); }

void dump_append(std::string& out, const nlohmann::json& doc) { write_value(out, doc); }

std::string dump_pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace riruza::json
