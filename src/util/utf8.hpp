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

}  // namespace riruza::utf8
