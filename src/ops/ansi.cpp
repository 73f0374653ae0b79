/*
 * Reads a line byte by byte, gathering text in a buffer until a control sequence starts. The
 * buffer is then closed as a piece carrying the classes of the current state, and only after that
 * does the sequence change the state. Colours are kept as ready-made class strings, so a piece's
 * classes are just the parts of the state joined together.
 */
#include "ops/ansi.hpp"

#include <cstdint>

namespace riruza {
namespace {

constexpr char kEsc = '\x1b';

// Covers the foreground codes 30 to 37 and 90 to 97; any other code gives none. The views point at
// string literals, so the state may hold them for as long as it likes.
std::optional<std::string_view> color_class_for(std::uint32_t code) {
  switch (code) {
    case 30: return "text-gray-600 dark:text-gray-500";
    case 31: return "text-red-600 dark:text-red-400";
    case 32: return "text-green-600 dark:text-green-400";
    case 33: return "text-yellow-600 dark:text-yellow-400";
    case 34: return "text-blue-600 dark:text-blue-400";
    case 35: return "text-purple-600 dark:text-purple-400";
    case 36: return "text-cyan-600 dark:text-cyan-400";
    case 37: return "text-gray-900 dark:text-gray-100";
    case 90: return "text-gray-500 dark:text-gray-600";
    case 91: return "text-red-500 dark:text-red-300";
    case 92: return "text-green-500 dark:text-green-300";
    case 93: return "text-yellow-500 dark:text-yellow-300";
    case 94: return "text-blue-500 dark:text-blue-300";
    case 95: return "text-purple-500 dark:text-purple-300";
    case 96: return "text-cyan-500 dark:text-cyan-300";
    case 97: return "text-gray-900 dark:text-white";
    default: return std::nullopt;
  }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An optional single "+" and one or more decimal digits, at most 2^32 - 1 (leading zeros allowed).
std::optional<std::uint32_t> parse_sgr_number(std::string_view piece) {
  // Only one sign is dropped: "+31" reads as 31, while "+" and "++31" give none.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot wrap however long the piece is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void apply_sgr_number(SgrState& state, std::uint32_t n) {
  switch (n) {
    case 0: state = SgrState{}; return;
    case 1: state.bold = true; return;
    case 3: state.italic = true; return;
    case 22: state.bold = false; return;
    case 23: state.italic = false; return;
    case 39: state.color_class.reset(); return;
    default:
      // A code without a class here, such as the background code 41, leaves the current colour in
      // place.
      if (auto cls = color_class_for(n)) state.color_class = cls;
      return;
  }
}

void apply_sgr(SgrState& state, std::string_view params) {
  // "ESC[m" has no parameters and resets everything, just as "ESC[0m" does.
  if (params.empty()) {
    state = SgrState{};
    return;
  }
  while (true) {
    auto semi = params.find(';');
    // Codes apply from left to right: "0;1;31" resets, then sets bold, then red. A piece that is
    // not a number, including an empty one as in "1;;31", is skipped and the rest still applies.
    if (auto n = parse_sgr_number(params.substr(0, semi))) apply_sgr_number(state, *n);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
}

}  // namespace

std::string SgrState::class_string() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (color_class) add(*color_class);
  if (bold) add("font-bold");
  if (italic) add("italic");
  return out;
}

std::string AnsiSegment::effective_class(std::string_view base_class) const {
  if (css_class.empty()) return std::string(base_class);
  // "text-" counts only at the start or after a blank, so "dark:text-red-400" alone would not.
  // With the base "text-gray-500", "font-bold" becomes "text-gray-500 font-bold".
  bool has_colour = css_class.starts_with("text-") || css_class.find(" text-") != std::string::npos;
  if (has_colour) return css_class;
  std::string out(base_class);
  out += ' ';
  out += css_class;
  return out;
}

// Works on bytes: ESC, "[" and the final letters are ASCII, and no byte of a multi-byte UTF-8
// character is ASCII, so this reads the same as a walk over characters.
std::vector<AnsiSegment> parse_ansi_line(std::string_view line) {
  std::vector<AnsiSegment> segments;
  SgrState state;
  std::string buffer;
  auto flush = [&] {
    // Keeps empty pieces out when sequences follow each other directly or open the line.
    if (buffer.empty()) return;
    segments.push_back({std::move(buffer), state.class_string()});
    // A moved-from string has unspecified content, so it is cleared before it gathers the next
    // piece.
    buffer.clear();
  };

  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // The length test comes first, so an ESC in last place is kept as text without reading past
    // the end.
    if (c != kEsc || i + 1 >= line.size() || line[i + 1] != '[') {
      buffer += c;
      ++i;
      continue;
    }
    std::size_t params_start = i + 2;
    std::size_t final_pos = params_start;
    while (final_pos < line.size() && !is_ascii_letter(line[final_pos])) ++final_pos;
    // Must run before apply_sgr, or the text already read would take the new style. Any sequence
    // splits the text: "ab", "ESC[K" and "cd" give two pieces with the same classes.
    flush();
    if (final_pos == line.size()) break;  // cut off by the end of the line: dropped
    // Sequences with another final letter are removed without touching the state.
    if (line[final_pos] == 'm') apply_sgr(state, line.substr(params_start, final_pos - params_start));
    i = final_pos + 1;
  }
  flush();
  return segments;
}

}  // namespace riruza
