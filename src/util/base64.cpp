/*
 * Converts bytes to standard padded base64 and back. Encoding works on groups of three bytes, with
 * a shorter tail filled up by padding. Decoding is strict: it accepts only the standard alphabet,
 * full groups of four and padding at the very end, and otherwise returns a message that says what
 * was wrong. Both directions use one alphabet, from which the reverse table is computed at compile
 * time.
 */
#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace riruza::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  // Gives each alphabet character its position, 0 to 63; other bytes keep kInvalid, which lies
  // outside that range.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

// Adds the character itself only when it is visible ASCII: '*' gives "0x2A '*'", a space just
// "0x20".
std::string describe_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
  if (c >= 0x21 && c < 0x7f) {
    out += " '";
    out += static_cast<char>(c);
    out += "'";
  }
  return out;
}

}  // namespace

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t encoded_size(std::size_t count) { return (count + 2) / 3 * 4; }

void encode_append(std::string& out, std::string_view bytes) {
  // Whole groups are encoded a block at a time into a local buffer and appended in one piece.
  constexpr std::size_t kGroupsPerBlock = 1024;
  char block[kGroupsPerBlock * 4];
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t i = 0;
  while (i < whole) {
    char* o = block;
    const std::size_t end = std::min(whole, i + kGroupsPerBlock * 3);
    for (; i < end; i += 3) {
      // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
      // and becomes "TWFu".
      const std::uint32_t n = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
      o[0] = kAlphabet[n >> 18 & 63];
      o[1] = kAlphabet[n >> 12 & 63];
      o[2] = kAlphabet[n >> 6 & 63];
      o[3] = kAlphabet[n & 63];
      o += 4;
    }
    out.append(block, static_cast<std::size_t>(o - block));
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    // Missing bytes count as zero bits. A single "M" gives 0x4D0000, whose first two indexes are
    // 19 and 16, hence "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(in[whole]) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(in[whole + 1]) << 8;
    const char tail[] = {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], rest == 2 ? kAlphabet[n >> 6 & 63] : '=', '='};
    out.append(tail, sizeof tail);
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(encoded_size(bytes.size()));
  encode_append(out, bytes);
  return out;
}

Result<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Name a stray character first: it says more than the length does.
    for (std::size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (kTable[c] == kInvalid && c != '=') {
        return fail("invalid base64: the character " + describe_byte(c) + " at offset " + std::to_string(i) +
                    " is not in the standard alphabet");
      }
    }
    return fail("invalid base64: the length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last_group = group + 4 == text.size();
    std::uint32_t n = 0;
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t offset = group + k;
      unsigned char c = static_cast<unsigned char>(text[offset]);
      if (c == '=') {
        // Padding may fill only the last one or two places of the last group.
        if (!last_group || k < 2) {
          return fail("invalid base64: padding at offset " + std::to_string(offset) + " before the end");
        }
        ++padding;
        // Padding shifts in zeros, so the first byte ends up in bits 16 to 23 however short the
        // group is.
        n <<= 6;
        continue;
      }
      if (padding > 0) {
        return fail("invalid base64: the character " + describe_byte(c) + " at offset " + std::to_string(offset) +
                    " follows padding");
      }
      std::uint8_t v = kTable[c];
      if (v == kInvalid) {
        return fail("invalid base64: the character " + describe_byte(c) + " at offset " + std::to_string(offset) +
                    " is not in the standard alphabet");
      }
      n = n << 6 | v;
    }
    // These low bits belong to no output byte and must be zero, so that each byte string has just
    // one accepted spelling. "TQ==" passes, but "TR==" gives 0x4D1000 and is refused, naming
    // offset 1, the last character before the padding.
    std::uint32_t spare_bits = padding == 2 ? 0xffff : padding == 1 ? 0xff : 0;
    if ((n & spare_bits) != 0) {
      return fail("invalid base64: the character at offset " + std::to_string(group + 3 - padding) +
                  " has bits set beyond the last byte");
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace riruza::base64
