#include "util/utf8.hpp"

#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace riruza {
namespace {

// Each character through its encoding and back, at every length boundary.
TEST(Utf8, EncodeAndDecode) {
  const std::vector<std::pair<char32_t, std::string>> table = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [c, bytes] : table) {
    std::string out = "x";
    utf8::append(out, c);
    EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(c);
    ASSERT_EQ(utf8::sequence_length(out, 1), bytes.size()) << static_cast<unsigned>(c);
    EXPECT_EQ(utf8::decode(out, 1, bytes.size()), c);
  }
  // A lone surrogate (as a JSON escape may name one) is written from its number.
  std::string surrogate;
  utf8::append(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
}

// The lower case does not follow the process locale, which the window's toolkit may set.
TEST(Utf8, ToLowerIsTheSameInEveryLocale) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> table = {
      {"README.md", "readme.md"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                                        // ÄRGER
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xa9"},                              // ÉTÉ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ, final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                // ΣΑ: not at a word's end
      {"\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCF\x82."},                              // ΟΣ. : "." is passed over
      {"\xC4\xB0I", "i\xCC\x87i"},                                             // İI
      {"\xC4\xB1", "\xC4\xB1"},                                                // ı stays dotless
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},                                // ß has no lower form
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                            // ẞ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},                // МИР
      {"\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},                // 文件
      {"\xE2\x84\xAA", "k"},                                                   // Kelvin sign
      {"\xE2\x85\xAB", "\xE2\x85\xAB"},                                        // Ⅻ: numerals keep their case
      {"\xE2\x92\xB6", "\xE2\x92\xB6"},                                        // Ⓐ: so do circled letters
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const char* locale : {"C", "C.UTF-8", "tr_TR.UTF-8"}) {
    std::setlocale(LC_ALL, locale);
    for (const auto& c : table) EXPECT_EQ(utf8::to_lower(c.in), c.out) << c.in << " in " << locale;
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace riruza
