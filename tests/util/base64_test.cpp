/*
 * Holds the base64 functions against OpenSSL's encoder, a few fixed pairs, and malformed texts
 * whose error messages must match exactly. Random bytes go through encoding, the size calculation,
 * appending and decoding, so that the four have to agree with each other.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace riruza {
namespace {

std::string openssl_encode(const std::string& bytes) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // adds. The returned length leaves the NUL out, so 4 bytes reserve 9 characters and end up with
  // 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, EncodesAsOpenSslAndDecodesBack) {
  // The fixed seed gives the same bytes in every run, so a failing length can be repeated.
  std::mt19937 rng(7);
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len < 300; ++len) lengths.push_back(len);
  // Around the encoder's block of 1,024 groups.
  for (std::size_t len : {3071, 3072, 3073, 3074, 6143, 6144, 6145, 10000}) lengths.push_back(len);
  for (std::size_t len : lengths) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
    std::string text = base64::encode(bytes);
    ASSERT_EQ(text, openssl_encode(bytes)) << len;
    ASSERT_EQ(base64::encoded_size(len), text.size()) << len;
    std::string appended = "x";
    // Appending must leave what the string already holds in place.
    base64::encode_append(appended, bytes);
    ASSERT_EQ(appended, "x" + text) << len;
    auto back = base64::decode(text);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(*back, bytes);
  }
}

TEST(Base64, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64::encode(plain), text);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // A bad character is reported ahead of a bad length: the row with the line break has nine
  // characters, yet the message names the character. Padding may stand only in the last two
  // places. In "Zh==" the h is 33, binary 100001; only its top two bits belong to the byte, so the
  // low four must be zero, as they are in "Zg==". Accepting both would give one byte two
  // spellings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9vYg", "invalid base64: the length 6 is not a multiple of 4"},
      {"Zm9v\nYmFy", "invalid base64: the character 0x0A at offset 4 is not in the standard alphabet"},
      {"Zm9v YmE", "invalid base64: the character 0x20 at offset 4 is not in the standard alphabet"},
      {"Zm-_", "invalid base64: the character 0x2D '-' at offset 2 is not in the standard alphabet"},
      {"Zg==Zg==", "invalid base64: padding at offset 2 before the end"},
      {"Z===", "invalid base64: padding at offset 1 before the end"},
      {"Zg=a", "invalid base64: the character 0x61 'a' at offset 3 follows padding"},
      {"Zh==", "invalid base64: the character at offset 1 has bits set beyond the last byte"},
      {"Zm9=", "invalid base64: the character at offset 2 has bits set beyond the last byte"},
      {"====", "invalid base64: padding at offset 0 before the end"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

}  // namespace
}  // namespace riruza
