#pragma once
#include <string>
#include <string_view>

namespace riruza::text {

// Double-quoted with escapes: \" \\ \t \r \n \0 and \u{..} for other control characters.
// Invalid UTF-8 is replaced first, so the result is always valid UTF-8 on one line.
std::string quoted(std::string_view s);

// The text itself, with line breaks, escape and other control characters escaped as quoted() does,
// so that text from outside cannot forge or colour a log line.
std::string escape_controls(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);

// Unicode White_Space.
bool is_white_space(char32_t c);
// The text without leading and trailing Unicode white space; a broken UTF-8 sequence stops the trim.
std::string_view trim_white_space(std::string_view s);
// The text without trailing Unicode white space; a broken UTF-8 sequence stops the trim.
std::string_view trim_end_white_space(std::string_view s);

}  // namespace riruza::text
