/*
 * Checks, repairs, decodes, encodes and lowercases UTF-8. One strict test of a single sequence
 * underlies validation, repair and decoding: it rejects overlong forms, surrogates and numbers
 * above U+10FFFF. Repair copies valid sequences and replaces broken ones, so its output can be
 * decoded without further checks, which lowercasing relies on. Lowercasing then works on an array
 * of characters, because the form of a sigma depends on its neighbours.
 */
#include "util/utf8.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace riruza::utf8 {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Copying the bytes allows a load from any address; a cast pointer would need alignment.
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Length of the maximal prefix of an invalid sequence at s[i] that could still have been valid,
// so that one replacement character stands for it.
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // Only the first continuation byte has a narrower range: after 0xE0 it excludes overlong
    // forms, after 0xED surrogates.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The lead byte always counts, so the caller moves on by at least one. E2 82 followed by 'A'
  // gives 2, while ED A0 gives 1 because A0 lies above 0x9F.
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[i + n]);
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n;
}

constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kFinalSigma = 0x03C2;
constexpr gunichar kCapitalIWithDot = 0x0130;

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }
bool is_case_ignorable(gunichar c) {
  const GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_NON_SPACING_MARK || t == G_UNICODE_ENCLOSING_MARK || t == G_UNICODE_FORMAT ||
         t == G_UNICODE_MODIFIER_LETTER || t == G_UNICODE_MODIFIER_SYMBOL || c == '\'' || c == 0x2019 || c == '.' ||
         c == ':' || c == 0x00B7;
}

// A capital sigma ends a word when a cased letter comes before it and none after it (case-ignorable
// characters between are passed over).
bool ends_word(const std::vector<char32_t>& chars, std::size_t i) {
  bool before = false;
  for (std::size_t k = i; k > 0; --k) {
    // Looks back past ignorable characters to the nearest one that decides.
    if (is_case_ignorable(chars[k - 1])) continue;
    before = is_cased(chars[k - 1]);
    break;
  }
  // A sigma with no cased letter before it, such as one standing alone, keeps the ordinary small
  // form.
  if (!before) return false;
  for (std::size_t k = i + 1; k < chars.size(); ++k) {
    if (is_case_ignorable(chars[k])) continue;
    return !is_cased(chars[k]);
  }
  // Nothing but ignorable characters follows, as with a sigma before a closing full stop.
  return true;
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Covers ASCII only; a stray continuation byte falls through to the final branch and gives 0.
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid here; complete_prefix_length() is the
    // one that tells a cut at the end apart.
    if (i + k >= s.size()) return 0;
    auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return need + 1;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: whole files pass through here.
    while (i + 8 <= s.size() && (load_word(s.data() + i) & kHighBits) == 0) i += 8;
    // The word loop may end exactly at the end of the text, where reading s[i] would be out of
    // range.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips only the bytes that the one replacement character stands for; the next byte is
      // examined afresh and may start a valid character.
      i += invalid_prefix(s, i);
    }
  }
  return out;
}

std::size_t complete_prefix_length(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // An unfinished sequence has at most three bytes, so looking back further is pointless. When all
  // three are continuation bytes nothing is held back.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(bytes[size - back]);
    if (b < 0x80) return size;
    if (b >= 0xC0) {
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      // With E2 82 at the end, the lead is 2 back but announces 3 bytes, so both are left out;
      // with E2 82 AC nothing is.
      return length > back ? size - back : size;
    }
  }
  return size;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The mask drops the length bits of the lead byte, leaving 5, 4 or 3 bits for lengths 2, 3 and
  // 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// GLib's tables rather than towlower_l: they carry the general categories the final-sigma rule needs,
// and they leave Roman numerals and circled letters as they are, which path suggestions have always done.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  // Repair must come first: on an invalid byte sequence_length() returns 0 and the loop below
  // would never advance.
  const std::string valid = lossy(text);
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t len = sequence_length(valid, i);
    chars.push_back(decode(valid, i, len));
    i += len;
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Handled apart because g_unichar_tolower() returns a single character and this result needs
    // two.
    if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";  // i and a combining dot above
    } else if (c == kCapitalSigma && ends_word(chars, i)) {
      append(out, kFinalSigma);
    } else {
      append(out, g_unichar_tolower(c));
    }
  }
  return out;
}

}  // namespace riruza::utf8
