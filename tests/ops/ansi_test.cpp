/*
 * Checks how parse_ansi_line cuts a line with terminal escape sequences into pieces of text with
 * CSS classes, how SgrState spells its colour and styles as a class string, and how
 * effective_class joins a piece's classes with a base. Tables of input and exact output drive the
 * tests, and no row depends on another.
 */
#include "ops/ansi.hpp"

#include <gtest/gtest.h>

namespace riruza {
namespace {

// Compared as whole strings, so the order of the light and dark classes counts.
const std::string kRed = "text-red-600 dark:text-red-400";
const std::string kGreen = "text-green-600 dark:text-green-400";

struct ParseCase {
  std::string line;
  std::vector<AnsiSegment> expected;
};

TEST(Ansi, ParseLine) {
  // Codes go by value: 031 and +31 are red, while 4294967296, too big for 32 bits, is ignored and
  // leaves its neighbours working, so 1;4294967296 is still bold. ESC[m resets, but ESC[;m leaves
  // red as it was. Extended colours are not read as a unit: 38;5;1 turns bold on through its final
  // 1, and the zeros of 38;2;0;0;0 reset. A sequence cut off by the end of the line vanishes,
  // whereas a lone ESC stays as text.
  const ParseCase cases[] = {
      {"", {}},
      {"plain text", {{"plain text", ""}}},
      {"\x1b[31mred\x1b[0m plain", {{"red", kRed}, {" plain", ""}}},
      {"\x1b[1;32mok", {{"ok", kGreen + " font-bold"}}},
      {"\x1b[1;3mx", {{"x", "font-bold italic"}}},
      {"\x1b[31mA\x1b[1mB", {{"A", kRed}, {"B", kRed + " font-bold"}}},
      {"\x1b[1mA\x1b[22mB", {{"A", "font-bold"}, {"B", ""}}},
      {"\x1b[3mA\x1b[23mB", {{"A", "italic"}, {"B", ""}}},
      {"\x1b[31mA\x1b[39mB", {{"A", kRed}, {"B", ""}}},
      {"\x1b[31;1;3mA\x1b[0mB", {{"A", kRed + " font-bold italic"}, {"B", ""}}},
      // Every sequence splits the text, even one that changes nothing.
      {"a\x1b[Kb", {{"a", ""}, {"b", ""}}},
      {"a\x1b[31mb\x1b[31mc", {{"a", ""}, {"b", kRed}, {"c", kRed}}},
      {"abc\x1b[31", {{"abc", ""}}},
      {"abc\x1b[", {{"abc", ""}}},
      {"\x1b[31mA\x1b[mB", {{"A", kRed}, {"B", ""}}},
      {"\x1b[31mA\x1b[;mB", {{"A", kRed}, {"B", kRed}}},
      {"\x1b[+31mx", {{"x", kRed}}},
      {"\x1b[031mx", {{"x", kRed}}},
      {"\x1b[00000000000031mx", {{"x", kRed}}},
      {"\x1b[-31mx", {{"x", ""}}},
      {"\x1b[+mx", {{"x", ""}}},
      {"\x1b[++31mx", {{"x", ""}}},
      {"\x1b[3 1mx", {{"x", ""}}},
      {"\x1b[4294967296mx", {{"x", ""}}},
      {"\x1b[1;4294967296mx", {{"x", "font-bold"}}},
      {"\x1b[31;4mx", {{"x", kRed}}},
      {"\x1b[38;5;1mx", {{"x", "font-bold"}}},
      {"\x1b[31m\x1b[38;2;0;0;0mx", {{"x", ""}}},
      {"\x1b[31Mx", {{"x", ""}}},
      {"\x1b[?25hx", {{"x", ""}}},
      {"\x1b[31\xc3\xa9mx", {{"x", ""}}},
      // A lone ESC is text; the character after it is read afresh.
      {"\x1b\x1b[31mx", {{"\x1b", ""}, {"x", kRed}}},
      {"end\x1b", {{"end\x1b", ""}}},
      {"\x1b]0;title\x07", {{"\x1b]0;title\x07", ""}}},
      {"\x1b[32m\xc3\xa9t\xc3\xa9", {{"\xc3\xa9t\xc3\xa9", kGreen}}},
      {"\x1b[90mg\x1b[97mw", {{"g", "text-gray-500 dark:text-gray-600"}, {"w", "text-gray-900 dark:text-white"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ansi_line(c.line), c.expected) << testing::PrintToString(c.line);
  }
}

TEST(Ansi, EveryColourCode) {
  // The last four rows lie just outside the ranges 30 to 37 and 90 to 97, or name a background:
  // they give no class, but the text must still come through.
  const std::pair<int, std::string> table[] = {
      {30, "text-gray-600 dark:text-gray-500"},     {31, "text-red-600 dark:text-red-400"},
      {32, "text-green-600 dark:text-green-400"},   {33, "text-yellow-600 dark:text-yellow-400"},
      {34, "text-blue-600 dark:text-blue-400"},     {35, "text-purple-600 dark:text-purple-400"},
      {36, "text-cyan-600 dark:text-cyan-400"},     {37, "text-gray-900 dark:text-gray-100"},
      {90, "text-gray-500 dark:text-gray-600"},     {91, "text-red-500 dark:text-red-300"},
      {92, "text-green-500 dark:text-green-300"},   {93, "text-yellow-500 dark:text-yellow-300"},
      {94, "text-blue-500 dark:text-blue-300"},     {95, "text-purple-500 dark:text-purple-300"},
      {96, "text-cyan-500 dark:text-cyan-300"},     {97, "text-gray-900 dark:text-white"},
      {38, ""},                                     {40, ""},
      {89, ""},                                     {98, ""},
  };
  for (const auto& [code, cls] : table) {
    auto line = "\x1b[" + std::to_string(code) + "mx";
    // One segment, because a sequence at the very start leaves no empty piece before it.
    std::vector<AnsiSegment> expected{{"x", cls}};
    EXPECT_EQ(parse_ansi_line(line), expected) << code;
  }
}

TEST(Ansi, ClassString) {
  EXPECT_EQ(SgrState{}.class_string(), "");
  // The order is colour, bold, italic. The extra parentheses keep the commas in the braces from
  // splitting the macro's arguments.
  EXPECT_EQ((SgrState{kRed, true, false}.class_string()), kRed + " font-bold");
  EXPECT_EQ((SgrState{std::nullopt, true, true}.class_string()), "font-bold italic");
  EXPECT_EQ((SgrState{std::nullopt, false, true}.class_string()), "italic");
}

TEST(Ansi, EffectiveClass) {
  // A piece with its own colour drops the base entirely; one with styles alone is appended to it,
  // so "font-bold" gives the base followed by " font-bold".
  const std::string base = "dark:text-green-400 text-green-600";
  const std::pair<std::string, std::string> cases[] = {
      {"", base},
      {kRed, kRed},
      {"font-bold", base + " font-bold"},
      {"font-bold italic", base + " font-bold italic"},
      {kRed + " italic", kRed + " italic"},
  };
  for (const auto& [own, expected] : cases) {
    EXPECT_EQ((AnsiSegment{"x", own}.effective_class(base)), expected) << own;
  }
}

}  // namespace
}  // namespace riruza
