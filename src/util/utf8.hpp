#pragma once
#include <string>
#include <string_view>

namespace riruza::utf8 {

bool is_valid(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid prefix (as most decoders do).
std::string lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t sequence_length(std::string_view s, std::size_t i);

// The length of `bytes` without a sequence at their end that more bytes could still complete: where a
// stream read piece by piece can be cut without splitting a character.
std::size_t complete_prefix_length(std::string_view bytes);

// The character of the valid sequence s[i, i + len) (len from sequence_length).
char32_t decode(std::string_view s, std::size_t i, std::size_t len);

// Appends the one- to four-byte form of `c`; a surrogate gets the three bytes its number gives.
void append(std::string& out, char32_t c);

// Unicode lower case, the same in every process locale (the window's toolkit may change it): invalid
// bytes are replaced first, a capital sigma at the end of a word becomes a final sigma, and a capital
// I with dot becomes "i" and a combining dot.
std::string to_lower(std::string_view text);

}  // namespace riruza::utf8
