/*
 * Pins down how JSON text is turned into a struct: the exact wording and position of errors,
 * optional and defaulted fields, the bound on nesting, and string escapes. The record tests go
 * through read_sample, which parses first and then maps the fields, so errors from both steps are
 * checked in the same way.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

namespace riruza::json {
namespace {

struct Sample {
  std::string name;
  // A default other than zero shows whether a missing field kept it.
  std::uint64_t count = 7;
  std::optional<std::string> note;
};

Read<Sample> read_sample(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  // The order of the fields also sets their places in the array form: ["b", 9, "n"] fills name,
  // count and note.
  return read_struct<Sample>(*doc, "Sample",
                             {field("name", &Sample::name, Presence::Required),
                              field("count", &Sample::count, Presence::Defaulted),
                              field("note", &Sample::note, Presence::Optional)});
}

TEST(JsonStrict, RecordMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Columns count from 1 and start again on each line. The position is the last character read: in
  // {"name":1} the 1 is the ninth. A defaulted field may be left out but not be null, while an
  // optional one accepts null.
  const Case cases[] = {
      {R"({"name":"a"})", ""},
      {R"(["a", 3, null])", ""},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u64 at line 1 column 24"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["a",1,null,4])", "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\n  \"name\": true\n}", "invalid type: boolean `true`, expected a string at line 2 column 14"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(JsonStrict, OptionalAndDefaults) {
  // A field the struct does not know is skipped along with all that is nested in it.
  auto r = read_sample(R"({"name":"a","note":null,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->note);
  r = read_sample(R"(["b", 9, "n"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "b");
  EXPECT_EQ(r->count, 9u);
  EXPECT_EQ(*r->note, "n");
}

TEST(JsonStrict, NestingIsBounded) {
  // The brackets are balanced, so the depth is the only reason to refuse the text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonStrict, StringEscapes) {
  auto r = parse(R"("a\u00e9\ud83d\ude00\n")");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->string, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_FALSE(parse(R"("\ud83d")").ok());
  EXPECT_FALSE(parse("\"a\x01\"").ok());
}

}  // namespace
}  // namespace riruza::json
