// The wire writer must give the JSON library's own compact text, byte for byte: replies are
// compared byte-exact by the hub's side, and the library is the reference.
#include "util/json_wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace riruza::json {
namespace {

using Json = nlohmann::json;

std::string reference(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonWireDump, MatchesTheLibrary) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const Json cases[] = {
      nullptr,
      true,
      -12,
      18446744073709551615u,
      0.1,
      1e300,
      -0.0,
      "",
      every_control + "\x7f\"\\/",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "bad \xFF bytes \xC3 cut \xED\xA0\x80 surrogate",
      Json::object(),
      Json::array(),
      Json{{"b", 1}, {"a", {{"z\n", Json::array({1, "x", nullptr, Json::object()})}, {"\xFF", "k"}}}},
      Json::binary({1, 2, 3}),
  };
  for (const auto& value : cases) EXPECT_EQ(dump(value), reference(value)) << reference(value);
}

TEST(JsonWireDump, RandomTextsMatchTheLibrary) {
  std::mt19937 gen(11);
  // Mostly text-like bytes with controls, quotes, backslashes, multi-byte sequences and stray bytes.
  const std::string pieces[] = {"a", "Z", " ", "\n", "\t", "\x01", "\x1f", "\"", "\\", "\xC3\xA9",
                                "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xF5", "\x7f"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int n = length(gen); n > 0; --n) text += pieces[pick(gen)];
    Json value = {{text, text}, {"list", Json::array({text, round})}};
    ASSERT_EQ(dump(value), reference(value)) << reference(value);
  }
}

}  // namespace
}  // namespace riruza::json
