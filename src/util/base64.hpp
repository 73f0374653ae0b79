#pragma once
// Standard base64 (RFC 4648 section 4): the "+/" alphabet with "=" padding, and nothing else.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza::base64 {

std::string encode(std::string_view bytes);

// The length of encode(bytes) for `count` bytes, and encode(bytes) appended to `out`.
std::size_t encoded_size(std::size_t count);
void encode_append(std::string& out, std::string_view bytes);

// The bytes of text written exactly as encode() writes it: whole groups of four, padding only at
// the end, no white space or line breaks, and no bits set beyond the last byte. The error
// describes the first fault.
Result<std::string, std::string> decode(std::string_view text);

}  // namespace riruza::base64
