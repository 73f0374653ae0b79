/*
 * Turns arbitrary bytes into printable one-line text, compares ASCII text regardless of case and
 * trims Unicode white space. Both escaping functions share one loop that runs after invalid UTF-8
 * has been replaced; they differ only in whether quotes and backslashes gain a backslash. The
 * trims decode whole characters and return a view into the caller's buffer, which must outlive the
 * result.
 */
#include "util/text.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace riruza::text {

namespace {

void append_escaped(std::string& out, std::string_view s, bool escape_quote) {
  std::string clean = utf8::lossy(s);
  // Bytes of a multi-byte character are all 0x80 or above, so no case below matches inside one and
  // it is copied unchanged.
  for (char ch : clean) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        break;
      case '\\':
        out += escape_quote ? "\\\\" : "\\";
        break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  append_escaped(out, s, false);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z fold; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = utf8::sequence_length(s, 0);
    if (len == 0 || !is_white_space(utf8::decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return trim_end_white_space(s);
}

std::string_view trim_end_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The sequence must end exactly where the text ends. For a space followed by a stray 0x80,
    // start steps back to the space, whose length 1 differs from the 2 bytes left, so trimming
    // stops.
    if (utf8::sequence_length(s, start) != s.size() - start) break;
    if (!is_white_space(utf8::decode(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace riruza::text
