#pragma once
// Standard base64 (RFC 4648 section 4): the "+/" alphabet with "=" padding, and nothing else.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza::base64 {

std::string encode(std::string_view bytes);

// The bytes of text written exactly as encode() writes it: whole groups of four, padding only at
// the end, no white space or line breaks, and no bits set beyond the last byte. The error
// describes the first fault.
Result<std::string, std::string> decode(std::string_view text);

// The number of bytes that text of this length decodes to at most.
constexpr std::size_t decoded_size_bound(std::size_t text_length) { return text_length / 4 * 3 + 3; }

}  // namespace riruza::base64
