#pragma once
// Terminal colour codes (SGR sequences) of a log line turned into pieces with display classes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riruza {

// The rendition in force while one line is read; every line starts from the default state.
struct SgrState {
  std::optional<std::string_view> color_class;
  bool bold = false;
  bool italic = false;

  // Colour class, "font-bold", "italic": those that apply, joined with one blank.
  std::string class_string() const;
};

struct AnsiSegment {
  std::string text;  // never empty
  std::string css_class;

  // The class a view puts on the piece: a piece never shows two colours, so a coloured piece drops the
  // view's base colour while bold or italic text without a colour of its own keeps it.
  std::string effective_class(std::string_view base_class) const;

  bool operator==(const AnsiSegment&) const = default;
};

// Splits one line into pieces in line order (neighbours are never merged). Control sequences are
// removed; SGR sequences change the state for the text after them. A lone ESC stays in the text.
std::vector<AnsiSegment> parse_ansi_line(std::string_view line);

}  // namespace riruza
