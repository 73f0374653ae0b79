#pragma once
// Where JSON text from outside becomes a value: one parser, building either of two forms.
//   parse()          a tree with positions and repeated keys kept, for the settings files
//                    (qx-bridge.json, device-policy.json), HTTP bodies from the hub and the activity
//                    log read back: their strict record readers (json_strict.hpp) end their messages
//                    in " at line L column C";
//   parse_document() a JSON document, for hub frames and the window's messages, read once: their
//                    members are read where they lie, leniently (wire/params.hpp) or strictly
//                    (json_strict.hpp).
// Both refuse nesting deeper than kMaxNesting like malformed text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace riruza::json {

inline constexpr int kMaxNesting = 128;

struct Pos {
  std::uint32_t line = 0;  // 1-based; 0 when the value did not come from text
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeated keys kept
  Pos start;                    // the value's first character
  Pos end;                      // its last character

  bool is_null() const { return kind == Kind::Null; }
  // Last member with this key (as a plain JSON object would keep it), or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Pos key_end;
  Value value;
};

struct Error {
  std::string message;
  Pos pos;
  // The message, with " at line L column C" when the position is known.
  std::string to_string() const;
};

template <class T>
using Read = Result<T, Error>;

// Exactly one JSON value, surrounded by nothing but white space.
Read<Value> parse(std::string_view text);

// The text `v` was read from, `text` being what parse() was given.
std::string_view text_of(std::string_view text, const Value& v);

// The same JSON as parse() takes, read by the same parser straight into a document: a repeated key
// keeps its last value. Besides what parse() takes, it takes a leading UTF-8 byte order mark, a
// number too small for a double (as zero) and anything after a NUL byte, which ends the text; text
// that is not valid UTF-8 is refused. The failure's text is for logs only.
Result<nlohmann::json, std::string> parse_document(std::string_view text);

}  // namespace riruza::json
