// The wire writer must give the JSON library's own compact text, byte for byte: replies are
// compared byte-exact by the hub's side, and the library is the reference.
#include "util/json_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/no_wait.hpp"
#include "util/utf8.hpp"

namespace riruza::json {
namespace {

using Json = nlohmann::json;

std::string reference(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Both scans give the same text; the narrow one is what a CPU without the wide one runs.
constexpr Scan kScans[] = {Scan::Widest, Scan::Narrow};

TEST(JsonWireDump, MatchesTheLibrary) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const Json cases[] = {
      nullptr,
      true,
      false,
      0,
      -12,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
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
  for (const auto& value : cases) {
    EXPECT_EQ(dump(value), reference(value)) << reference(value);
    EXPECT_EQ(dumped_size(value), reference(value).size()) << reference(value);
  }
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
    ASSERT_EQ(dumped_size(value), reference(value).size()) << reference(value);
    std::string appended = "x";
    dump_append(appended, value);
    ASSERT_EQ(appended, "x" + reference(value));
  }
}

// Texts are scanned in blocks of bytes: every kind of byte at every place of a block, in texts of
// every length up to two and a half narrow blocks and around one and two wide ones, against the
// library (whose strict mode also says what is UTF-8).
TEST(JsonWireDump, TextsAtEveryBlockOffsetMatchTheLibrary) {
  const std::string specials[] = {"\n", "\"", "\\", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80"};
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
  for (std::size_t length : {60, 61, 62, 63, 64, 65, 66, 124, 125, 126, 127, 128, 129, 130, 160}) lengths.push_back(length);
  for (std::size_t length : lengths) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'a');
        text.insert(at, special);
        const std::string want = reference(Json(text));
        SCOPED_TRACE(want);
        bool strict_valid = true;
        try {
          (void)Json(text).dump();
        } catch (const Json::type_error&) {
          strict_valid = false;
        }
        ASSERT_EQ(utf8::is_valid(text), strict_valid);
        ASSERT_EQ(checked_quoted_size(text), strict_valid ? std::optional(want.size()) : std::nullopt);
        ASSERT_EQ(string_size(text), want.size());
        std::string out = "x";
        string_append(out, text);
        ASSERT_EQ(out, "x" + want);
        for (Scan scan : kScans) {
          out = "x";
          ASSERT_EQ(checked_quote_append(out, text, scan), strict_valid);
          ASSERT_EQ(out, strict_valid ? "x" + want : "x");
        }
        if (!strict_valid) continue;
        ASSERT_EQ(quoted_size(text), want.size());
        out = "x";
        quote_append(out, text);
        ASSERT_EQ(out, "x" + want);
      }
    }
  }
}

// The UTF-8 check and the measure share one pass, which goes on from wherever a multi-byte
// sequence ends, mid-block: a sequence at every place, then an escape or a bad byte at each place
// after it.
TEST(JsonWireDump, MeasuredWithTheCheckAfterASequenceEndingMidBlock) {
  const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string afters[] = {"\"", "\n", "\x01", "\xFF", "\xE2\x82"};
  for (const auto& sequence : sequences) {
    for (std::size_t at = 0; at < 70; ++at) {
      for (std::size_t gap = 0; gap < 20; ++gap) {
        for (const auto& after : afters) {
          std::string text(140, 'a');
          text.insert(at + gap, after);
          text.insert(at, sequence);
          const bool valid = utf8::is_valid(text);
          const std::string want = reference(Json(text));
          SCOPED_TRACE(want);
          ASSERT_EQ(checked_quoted_size(text), valid ? std::optional(want.size()) : std::nullopt);
          ASSERT_EQ(string_size(text), want.size());
          for (Scan scan : kScans) {
            std::string out = "x";
            ASSERT_EQ(checked_quote_append(out, text, scan), valid);
            ASSERT_EQ(out, valid ? "x" + want : "x");
          }
        }
      }
    }
  }
}

// Text checked as it is written starts with room for no escapes: texts with escapes grow the buffer
// as they go, up to six bytes for each byte and over several steps, and a bad byte found after that
// still leaves the buffer as it was.
TEST(JsonWireDump, TextCheckedAsItIsWrittenOutgrowsItsRoom) {
  std::string controls(30000, '\x01');
  std::string quotes;
  for (int i = 0; i < 700; ++i) quotes += "\"\xE2\x82\xAC\\";
  for (const std::string& text : {controls, quotes, controls + "\xFF", quotes + "\xE2\x82", std::string(3000, 'a') + controls}) {
    const bool valid = utf8::is_valid(text);
    for (Scan scan : kScans) {
      std::string out = "prefix";
      ASSERT_EQ(checked_quote_append(out, text, scan), valid);
      EXPECT_EQ(out, valid ? "prefix" + reference(Json(text)) : "prefix");
    }
  }
}

// Where nothing may wait, what is written is bounded, not the text: a text of control characters
// within the bound on files would take six times as much.
TEST(JsonWireDump, UnderNoWaitATextWrittenPastTheBoundRefuses) {
  const std::string plain(NoWait::kMaxBytes - 100, 'a');
  const std::string controls(NoWait::kMaxBytes / 2, '\x01');
  for (Scan scan : kScans) {
    NoWait scope;
    std::string out;
    EXPECT_TRUE(checked_quote_append(out, plain, scan));
    EXPECT_EQ(out.size(), plain.size() + 2);
    out.clear();
    EXPECT_THROW(checked_quote_append(out, controls, scan), WouldBlock);
  }
  std::string out;
  EXPECT_TRUE(checked_quote_append(out, controls, Scan::Widest));
  EXPECT_EQ(out.size(), controls.size() * 6 + 2);
}

// The room a reply reserves for a text (one escape in eight bytes) is enough for the text as written:
// the reply is never moved to a larger buffer, however near the end its escapes fall.
TEST(JsonWireDump, TextCheckedAsItIsWrittenStaysInTheRoomReserved) {
  for (std::size_t length : {1, 2, 15, 16, 17, 31, 63, 64, 65, 100, 727, 4096, 70000}) {
    for (std::size_t escapes : {std::size_t{0}, std::size_t{1}, length / 8}) {
      for (Scan scan : kScans) {
        std::string text(length, 'a');
        for (std::size_t k = 0; k < escapes; ++k) text[length - 1 - 2 * k % length] = '\n';
        std::string out = "head";
        out.reserve(out.size() + checked_quote_room(text.size()));
        const char* reserved = out.data();
        ASSERT_TRUE(checked_quote_append(out, text, scan));
        EXPECT_EQ(out, "head" + reference(Json(text))) << length << " " << escapes;
        EXPECT_EQ(out.data(), reserved) << length << " bytes, " << escapes << " escapes at the end";
      }
    }
  }
}

// Long texts of every kind of byte, escapes and sequences across block ends and across the points
// where the writer grows its buffer, against the library; one in three carries a bad byte somewhere.
TEST(JsonWireDump, LongMixedTextsCheckedAsTheyAreWrittenMatchTheLibrary) {
  std::mt19937 random(12);
  const std::string pieces[] = {"\n", "\"", "\\", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string bad[] = {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF"};
  for (int round = 0; round < 60; ++round) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 150'000)(random);
    const int escape_share = std::uniform_int_distribution<int>(0, 60)(random);  // percent
    std::string text;
    while (text.size() < length) {
      if (std::uniform_int_distribution<int>(0, 99)(random) < escape_share) {
        text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
      } else {
        text.append(std::uniform_int_distribution<std::size_t>(1, 40)(random), 'a');
      }
    }
    if (round % 3 == 0) {
      text.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random),
                  bad[std::uniform_int_distribution<std::size_t>(0, std::size(bad) - 1)(random)]);
    }
    const bool valid = utf8::is_valid(text);
    const std::string want = valid ? "x" + reference(Json(text)) : "x";
    for (Scan scan : kScans) {
      std::string out = "x";
      out.reserve(1 + checked_quote_room(text.size()));
      ASSERT_EQ(checked_quote_append(out, text, scan), valid) << "round " << round;
      ASSERT_EQ(out, want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace riruza::json
