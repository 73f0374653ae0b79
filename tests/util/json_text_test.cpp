/*
 * Checks how JSON text is read. One test runs a table of inputs through parse_document and
 * compares what dump writes back, or expects a refusal. The other looks at the tree from parse,
 * which keeps more than the document does and refuses a leading byte order mark.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/json_text.hpp"
#include "util/json_wire.hpp"

namespace riruza::json {
namespace {

// The innermost pair counts as a level too: nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a hub frame becomes: the document as compact text, or none where the frame is refused.
TEST(ParseDocument, FramesFromTheHub) {
  struct Case {
    std::string text;
    std::optional<std::string> document;
  };
  // Lengths 13 and 4 count the NUL; without them the string would end there. 18446744073709551616
  // is one past the largest unsigned 64-bit integer, so it becomes a double. The object around
  // nested(kMaxNesting) is itself a level, which takes that case one over the limit.
  const Case cases[] = {
      {R"({"b":[1,-2,3.5,true,null],"a":"x"})", R"({"a":"x","b":[1,-2,3.5,true,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"\xEF\xBB\xBF{}", "{}"},
      {std::string("{\"a\":1}\0junk\xff", 13), R"({"a":1})"},
      {std::string("\"a\0\"", 4), std::nullopt},
      {"1e-400", "0.0"},
      {"1e400", std::nullopt},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", std::nullopt},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {"\"\xFF\"", std::nullopt},
      {"\xEF\xBB{}", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n{\"a\" : [ ] }\n", R"({"a":[]})"},
      {"-0", "0"},
      {"[1E2,-2.5e-1,1.0]", "[100.0,-0.25,1.0]"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {R"("\u0000\/")", R"("\u0000/")"},
      {"[01]", std::nullopt},
      {"[.5]", std::nullopt},
      {"NaN", std::nullopt},
      {R"("\udc00")", std::nullopt},
      {"\"\xC0\x80\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"[1,2", std::nullopt},
      {nested(kMaxNesting), nested(kMaxNesting)},
      {nested(kMaxNesting + 1), std::nullopt},
      {"{\"a\":" + nested(kMaxNesting) + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_document(c.text);
    if (c.document) {
      ASSERT_TRUE(doc) << doc.error();
      EXPECT_EQ(dump(*doc), *c.document);
    } else {
      EXPECT_FALSE(doc);
    }
  }
}

// The tree keeps what the document drops: every repeated key, and where each value stood.
TEST(Parse, TreeKeepsRepeatedKeysAndPositions) {
  auto tree = parse("{\"a\":1,\n \"a\":[true]}");
  ASSERT_TRUE(tree) << tree.error().to_string();
  ASSERT_EQ(tree->members.size(), 2u);
  EXPECT_EQ(tree->find("a")->kind, Value::Kind::Array);
  // Lines and columns count from 1: after the newline come a space, three characters of key and a
  // colon, so the bracket stands at column 6.
  EXPECT_EQ(tree->members[1].value.start.line, 2u);
  EXPECT_EQ(tree->members[1].value.start.column, 6u);
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));  // settings files take no byte order mark
}

}  // namespace
}  // namespace riruza::json
