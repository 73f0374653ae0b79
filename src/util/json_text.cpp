/*
 * Reads JSON text into a tree with positions or into a library document, in one forward pass.
 * Parser descends recursively: value() looks at the next character and picks the reader for it,
 * and arrays and objects call value() again for what they hold. They share the cursor i_ and the
 * position pos_, which must move together, since errors and the tree's start and end marks are
 * taken from pos_. The first error ends the pass and is handed up through the open levels. text_of
 * later turns a node's marks back into its piece of the text.
 */
#include "util/json_text.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "util/utf8.hpp"

namespace riruza::json {

// Searches from the back, so the last of several equal keys wins, as it does in a document. The
// pointer leads into `members` and holds only while they stay unchanged; null means the key is
// absent.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string Error::to_string() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// strtod in the C locale (the window's toolkit changes the process locale): what a number too
// large or too small for from_chars rounds to, infinity or (signed) zero.
double c_strtod(const std::string& digits) {
  // Made once and kept for the life of the process. If it cannot be made, HUGE_VAL is returned,
  // which number() refuses as out of range.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale ? strtod_l(digits.c_str(), nullptr, c_locale) : HUGE_VAL;
}

// One grammar for both forms: Out is the tree (Value, positions and repeated keys kept) or a
// document (nlohmann::json, built as it is read, a repeated key keeping its last value).
template <class Out>
class Parser {
  static constexpr bool kTree = std::is_same_v<Out, Value>;

 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Read<Out> run() {
    Out v;
    skip_ws();
    if (auto e = value(v, 0)) return fail(std::move(*e));
    skip_ws();
    if (i_ < s_.size()) {
      // Steps onto the first surplus character, so that the error names its position and not the
      // one before it.
      advance();
      return fail(Error{"trailing characters", pos_});
    }
    return v;
  }

 private:
  using Array = nlohmann::json::array_t;
  using Object = nlohmann::json::object_t;

  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_{1, 0};  // position of the last character consumed

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Needs a character left to consume. A newline counts as column 0 of the line it opens, which
  // makes the character after it column 1. Columns count bytes, so a two-byte letter takes two.
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  // Position of the next character, as if it had been consumed.
  Pos peek_pos() const {
    Pos p = pos_;
    if (!eof() && s_[i_] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
    return p;
  }
  // For errors at a character already consumed, or at the end of the text. err_here consumes the
  // offending character first, so that the position falls on it.
  Error err(std::string msg) const { return Error{std::move(msg), pos_}; }
  Error err_here(std::string msg) {
    if (!eof()) advance();
    return Error{std::move(msg), pos_};
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  void mark_end(Out& v) const {
    if constexpr (kTree) v.end = pos_;
  }

  std::optional<Error> value(Out& v, int depth) {
    if (eof()) return err("EOF while parsing a value");
    // The first character is not consumed yet, so pos_ still lies one before the value.
    if constexpr (kTree) v.start = peek_pos();
    char c = peek();
    switch (c) {
      case 'n': return literal(v, "null", Value::Kind::Null, false);
      case 't': return literal(v, "true", Value::Kind::Bool, true);
      case 'f': return literal(v, "false", Value::Kind::Bool, false);
      case '"':
        advance();
        if constexpr (kTree) {
          v.kind = Value::Kind::String;
          if (auto e = string(v.string)) return e;
        } else {
          // The node is made a string first, so that the text is read straight into its storage;
          // get_ref throws on a node of another type.
          v = nlohmann::json::string_t();
          if (auto e = string(v.template get_ref<nlohmann::json::string_t&>())) return e;
        }
        mark_end(v);
        return std::nullopt;
      // Depth counts the open containers: the outermost one is read at 1, so kMaxNesting of them
      // may be open at once. This bounds the recursion, and with it the stack a text can use.
      case '[': return array(v, depth + 1);
      case '{': return object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return err_here("expected value");
    }
  }

  std::optional<Error> literal(Out& v, std::string_view word, Value::Kind kind, bool b) {
    // Stops at the first wrong letter. What follows the word is left to the caller: `truex` at the
    // top level ends in run() as trailing characters.
    for (char w : word) {
      if (eof()) return err("EOF while parsing a value");
      if (peek() != w) return err_here("expected ident");
      advance();
    }
    if constexpr (kTree) {
      v.kind = kind;
      v.boolean = b;
    } else if (kind == Value::Kind::Null) {
      v = nullptr;
    } else {
      v = b;
    }
    mark_end(v);
    return std::nullopt;
  }

  // Walks the grammar first and converts the slice afterwards, because from_chars alone would take
  // forms JSON forbids, such as 01 or a bare "1." with no digit after the point.
  std::optional<Error> number(Out& v) {
    std::size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (eof()) return err("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') return err_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return err_here("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      advance();
      if (eof()) return err("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return err("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = s_.substr(begin, i_ - begin);
    // Set once for all the returns below; storing the number in a tree node leaves `end` alone.
    mark_end(v);
    // An integer that does not fit 64 bits is not an error but falls through to the double below:
    // 18446744073709551616, one above the largest, becomes a Float of about 1.8e19.
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (r.ec == std::errc{}) {
          if constexpr (kTree) {
            v.kind = Value::Kind::Unsigned;
            v.unsigned_value = u;
          } else {
            v = u;
          }
          return std::nullopt;
        }
      } else {
        // The sign picks the type: -9223372036854775808 still fits here, and one less falls
        // through to the double.
        std::int64_t n = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec == std::errc{}) {
          if constexpr (kTree) {
            v.kind = Value::Kind::Signed;
            v.signed_value = n;
          } else {
            v = n;
          }
          return std::nullopt;
        }
      }
    }
    double d = 0;
    // For 1e400 and 1e-400 alike from_chars reports out of range and leaves d untouched. The tree
    // stops there. For a document c_strtod tells them apart: the first becomes infinity, which the
    // isfinite check refuses, the second zero.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // A document takes a number too small for a double as zero; the tree refuses it.
    if (r.ec == std::errc::result_out_of_range && !kTree) d = c_strtod(std::string(digits));
    else if (r.ec != std::errc{}) return err("number out of range");
    if (!std::isfinite(d)) return err("number out of range");
    if constexpr (kTree) {
      v.kind = Value::Kind::Float;
      v.float_value = d;
    } else {
      v = d;
    }
    return std::nullopt;
  }

  // Builds the number digit by digit, so 00e9 gives 233. Each character is consumed before it is
  // judged, which is why err() and not err_here() points at a bad one.
  std::optional<Error> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return err("EOF while parsing a string");
      char c = peek();
      advance();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return err("invalid escape");
      out = out * 16 + d;
    }
    return std::nullopt;
  }

  // After the opening quote; consumes the closing quote.
  std::optional<Error> string(std::string& out) {
    while (true) {
      if (eof()) return err("EOF while parsing a string");
      // Takes the longest stretch of plain bytes in one append. Without the unsigned cast, UTF-8
      // bytes from 0x80 up would be negative where char is signed, and would be refused as control
      // characters.
      std::size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      // A newline is below 0x20 and ends the run, so only the column has to move.
      pos_.column += static_cast<std::uint32_t>(run - i_);
      i_ = run;
      if (eof()) return err("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return std::nullopt;
      }
      if (c != '\\') return err_here("control character (\\u0000-\\u001F) found while parsing a string");
      advance();
      if (eof()) return err("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto x = hex4(cp)) return x;
          // Characters above U+FFFF are written as two escapes, a high half and then a low half,
          // and the second must follow at once.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') return err("lone leading surrogate in hex escape");
            advance();
            if (eof() || peek() != 'u') return err("lone leading surrogate in hex escape");
            advance();
            std::uint32_t lo;
            if (auto x = hex4(lo)) return x;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err("lone leading surrogate in hex escape");
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return err("invalid escape");
      }
    }
  }

  // Lets array() fill both forms with the same code. In a document v must already hold an array,
  // or get_ref throws.
  static auto& items_of(Out& v) {
    if constexpr (kTree) {
      return v.items;
    } else {
      return v.template get_ref<Array&>();
    }
  }

  std::optional<Error> array(Out& v, int depth) {
    // Tested before the bracket is consumed, so err_here points at the bracket that goes one level
    // too deep.
    if (depth > kMaxNesting) return err_here("recursion limit exceeded");
    if constexpr (kTree) {
      v.kind = Value::Kind::Array;
    } else {
      v = Array();
    }
    auto& items = items_of(v);
    advance();
    skip_ws();
    if (eof()) return err("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      mark_end(v);
      return std::nullopt;
    }
    while (true) {
      // Read in place: filling the element does not touch this array.
      items.emplace_back();
      if (auto e = value(items.back(), depth)) return e;
      skip_ws();
      if (eof()) return err("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        mark_end(v);
        return std::nullopt;
      }
      if (peek() != ',') return err_here("expected `,` or `]`");
      advance();
      skip_ws();
      // Without this check `[1,]` would reach value() and be refused with the vaguer "expected
      // value".
      if (!eof() && peek() == ']') return err_here("trailing comma");
    }
  }

  std::optional<Error> object(Out& v, int depth) {
    if (depth > kMaxNesting) return err_here("recursion limit exceeded");
    if constexpr (kTree) {
      v.kind = Value::Kind::Object;
    } else {
      v = Object();
    }
    advance();
    skip_ws();
    if (eof()) return err("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      mark_end(v);
      return std::nullopt;
    }
    while (true) {
      if (eof()) return err("EOF while parsing an object");
      if (peek() != '"') return err_here("key must be a string");
      advance();
      std::string key;
      if (auto e = string(key)) return e;
      // pos_ lies on the closing quote only until the white space is skipped. walk_struct reports
      // a duplicate field here.
      const Pos key_end = pos_;
      skip_ws();
      if (eof()) return err("EOF while parsing an object");
      if (peek() != ':') return err_here("expected `:`");
      advance();
      skip_ws();
      // Read in place; in a document a repeated key's value is read over the earlier one.
      Out* member = nullptr;
      if constexpr (kTree) {
        // The pointer holds until the next emplace_back on this list, which comes only after the
        // value is read; nested members go into lists of their own.
        member = &v.members.emplace_back(Member{std::move(key), key_end, Value{}}).value;
      } else {
        // A new key starts as null. For a repeated one, value() assigns the node afresh whatever
        // its kind, so nothing of the earlier value is left in it.
        member = &v.template get_ref<Object&>()[std::move(key)];
      }
      if (auto e = value(*member, depth)) return e;
      skip_ws();
      if (eof()) return err("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        mark_end(v);
        return std::nullopt;
      }
      if (peek() != ',') return err_here("expected `,` or `}`");
      advance();
      skip_ws();
      if (!eof() && peek() == '}') return err_here("trailing comma");
    }
  }
};

// Where a position (line and byte within it, both from 1) lies in `text`.
std::size_t offset_of(std::string_view text, Pos p) {
  std::size_t at = 0;
  for (std::uint32_t line = 1; line < p.line; ++line) at = text.find('\n', at) + 1;
  return at + p.column - 1;
}

}  // namespace

Read<Value> parse(std::string_view text) { return Parser<Value>(text).run(); }

std::string_view text_of(std::string_view text, const Value& v) {
  const std::size_t begin = offset_of(text, v.start);
  // `end` lies on the value's last character, not past it, hence the + 1. The result is a view
  // into `text`, which must be the text v was parsed from.
  return text.substr(begin, offset_of(text, v.end) + 1 - begin);
}

Result<nlohmann::json, std::string> parse_document(std::string_view text) {
  // A NUL ends the text: a sender writing C strings may pass the terminator along (inside a string
  // it is refused all the same, as a bare control character). Strings must be UTF-8, and a frame
  // may begin with a byte order mark.
  text = text.substr(0, text.find('\0'));
  // Checked ahead of the parser, whose string() copies bytes from 0x80 up as they come.
  if (!utf8::is_valid(text)) return fail(std::string("invalid UTF-8"));
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // Taken off because value() would refuse it as no start of a value. Columns in messages count
  // from the byte after it.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  auto doc = Parser<nlohmann::json>(text).run();
  if (!doc) return fail(doc.error().to_string());
  return std::move(doc).value();
}

}  // namespace riruza::json
