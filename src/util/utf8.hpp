#pragma once
#include <string>
#include <string_view>

namespace riruza::utf8 {

bool is_valid(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid prefix (as most decoders do).
std::string lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t sequence_length(std::string_view s, std::size_t i);

}  // namespace riruza::utf8
